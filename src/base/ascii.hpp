#pragma once
// ASCII letter case, for the protocol texts that ignore it (header names, tokens) and the log.
#include <string_view>

namespace wsc::base {

inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// `c` in lower case when it is an ASCII capital; every other byte as it is.
inline char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace wsc::base
