#include "pty/pty.hpp"
#include "pty/white_space.hpp"

namespace wsc::pty {

std::size_t whiteSpaceAt(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  switch (b(0)) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        unsigned c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::vector<std::string> splitWords(std::string_view text) {
  // Without a byte above 0x7F only the ASCII white space can occur, so one scan serves both
  // readings of the text; a byte of a character that is not white space (valid UTF-8 or not)
  // belongs to the word around it.
  constexpr auto none = std::string_view::npos;
  std::vector<std::string> words;
  std::size_t start = none;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t ws = whiteSpaceAt(text.substr(i));
    if (ws == 0) {
      if (start == none) start = i;
      ++i;
      continue;
    }
    if (start != none) {
      words.emplace_back(text.substr(start, i - start));
      start = none;
    }
    i += ws;
  }
  if (start != none) words.emplace_back(text.substr(start));
  return words;
}

}  // namespace wsc::pty
