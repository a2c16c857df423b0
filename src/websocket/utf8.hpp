#pragma once
// Keeping output text messages valid UTF-8 without delaying a complete character.
#include <cstddef>
#include <string>
#include <string_view>

namespace wsc::websocket::utf8 {

// The length of `bytes` without a trailing incomplete sequence that more bytes could still
// complete (at most 3 bytes are held back). A trailing sequence that can never become valid
// is not held back.
std::size_t completePrefix(std::string_view bytes);

// True when `bytes` is entirely valid UTF-8.
bool valid(std::string_view bytes);

// Appends `bytes` to `out`, each maximal invalid subpart replaced by U+FFFD (EF BF BD).
void appendSanitized(std::string_view bytes, std::string& out);

}  // namespace wsc::websocket::utf8
