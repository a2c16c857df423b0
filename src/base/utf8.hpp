#pragma once
// UTF-8 validity, decided in one place: the output text messages (valid, whole characters
// without delay) and the log's escaping both walk this decoder.
#include <cstddef>
#include <string>
#include <string_view>

namespace wsc::base::utf8 {

// The length of `bytes` without a trailing incomplete sequence that more bytes could still
// complete (at most 3 bytes are held back). A trailing sequence that can never become valid
// is not held back.
std::size_t completePrefix(std::string_view bytes);

// The length of the valid character at the start of `bytes` (1 to 4), or 0 when `bytes` is
// empty or starts with a byte that begins no valid character: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, or a sequence cut short.
std::size_t characterLength(std::string_view bytes);

// True when `bytes` is entirely valid UTF-8.
bool valid(std::string_view bytes);

// Appends `bytes` to `out`, each maximal invalid subpart replaced by U+FFFD (EF BF BD).
void appendSanitized(std::string_view bytes, std::string& out);

}  // namespace wsc::base::utf8
