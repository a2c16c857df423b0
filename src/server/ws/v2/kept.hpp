#pragma once
// The output of a wsconsole.v2 session that the client has not acknowledged: what a client
// that comes back after its connection dropped gets again. The output is a stream of bytes
// numbered from 0, as acknowledgements count them; what is kept runs from the highest
// acknowledgement to the output sent. Nothing is held once everything is acknowledged, but
// the emptied chunks are kept for the next output while output keeps coming (fresh heap, and
// fresh pages, for every message cost a stream dearly), until release(): never more than the
// most that was kept at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wsc::server::ws::v2 {

class KeptOutput {
 public:
  // Output the client may show first thing in a chunk of this size; more goes to large ones.
  static constexpr std::size_t smallChunk = 1024;
  static constexpr std::size_t largeChunk = 64 * 1024;

  // The number of the first byte kept, and of the byte after the last.
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }

  // Keeps output just sent: one copy, into the last chunk and new ones as needed.
  void append(std::string_view bytes);

  // Drops the bytes before `total`; one not above begin() changes nothing. At most end().
  void acknowledge(std::uint64_t total);

  // Appends to `out` the kept bytes from number `from` on (begin() <= from <= end()), at most
  // `max` of them; returns how many.
  std::size_t copy(std::uint64_t from, std::size_t max, std::string& out) const;

  // Gives back the emptied chunks kept for reuse.
  void release() { std::vector<std::unique_ptr<char[]>>().swap(spares_); }
  bool holdsSpare() const { return !spares_.empty(); }
  // The bytes of memory held for output, spare included.
  std::size_t memory() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
  };
  void retire(Chunk& c);

  std::vector<Chunk> chunks_;  // in order; the first one's bytes from skip_ on are kept
  std::size_t skip_ = 0;
  std::uint64_t begin_ = 0, end_ = 0;
  std::vector<std::unique_ptr<char[]>> spares_;  // emptied large chunks, for the next ones
};

}  // namespace wsc::server::ws::v2
