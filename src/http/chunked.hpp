#pragma once
// A chunked request body that nobody reads, passed over so the next request can be parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wsc::http {

// Streams over a chunked body, throwing its data away. Chunk lines must end in CRLF;
// chunk extensions and trailer fields are checked for control bytes and then skipped.
class ChunkedDiscarder {
 public:
  enum class Result : std::uint8_t { NeedMore, Done, Malformed };

  // Consumes what it can of `bytes`; `consumed` says how much. Done once the last chunk and
  // the trailer section are through; bytes after that are left unconsumed.
  Result feed(std::string_view bytes, std::size_t& consumed);

  // Data bytes skipped so far.
  std::uint64_t dataBytes() const { return total_; }

 private:
  enum class State : std::uint8_t { Size, SizeSpace, Ext, SizeLF, Data, DataCR, DataLF, TrailerStart,
                                    Trailer, TrailerLF, FinalLF, Done };
  Result step(char c);

  State state_ = State::Size;
  std::uint64_t size_ = 0;
  std::uint64_t total_ = 0;
  int digits_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace wsc::http
