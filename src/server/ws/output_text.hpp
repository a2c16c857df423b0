#pragma once
// Terminal output as text messages: whole characters only, each message valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace wsc::server::ws {

struct OutputText {
  std::string_view send;  // whole characters, each invalid byte sequence replaced by U+FFFD; may be empty
  std::size_t carried;    // the length of the trailing start of a character whose last bytes are still to come
};

// Splits `bytes` (the bytes carried over from the last read, then the bytes just read) into
// the text to send now and the start of a character to keep for the next read. `send` views
// `bytes`, or `repaired` when invalid bytes had to be replaced.
OutputText completeCharacters(std::string_view bytes, std::string& repaired);

}  // namespace wsc::server::ws
