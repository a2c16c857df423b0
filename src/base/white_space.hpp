#pragma once
// The white-space characters that separate command words and pad the resize message.
#include <cstddef>
#include <string_view>

namespace wsc::base {

// The length in bytes of the white-space character that `text` starts with, or 0 when it
// starts with anything else. White space is tab, line feed, vertical tab, form feed,
// carriage return, space, and the UTF-8 encodings of U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A byte that is not part of a valid
// UTF-8 sequence is never white space. Every multi-byte white-space character begins with
// a lead byte, which never occurs inside another character, so a caller may look for white
// space at every byte offset.
std::size_t whiteSpaceAt(std::string_view text);

}  // namespace wsc::base
