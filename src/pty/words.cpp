#include "pty/pty.hpp"

#include "base/white_space.hpp"

namespace wsc::pty {

std::vector<std::string> splitWords(std::string_view text) {
  // Without a byte above 0x7F only the ASCII white space can occur, so one scan serves both
  // readings of the text; a byte of a character that is not white space (valid UTF-8 or not)
  // belongs to the word around it.
  constexpr auto none = std::string_view::npos;
  std::vector<std::string> words;
  std::size_t start = none;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t ws = base::whiteSpaceAt(text.substr(i));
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
