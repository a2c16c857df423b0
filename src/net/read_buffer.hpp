#pragma once
// A connection's read buffer: memory only while bytes wait in it. The HTTP connection and the
// WebSocket connection both read through one, so that a quiet connection holds none.
#include <asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace wsc::net {

class ReadBuffer {
 public:
  // The bytes read and not yet consumed.
  std::string_view data() const { return {mem_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // Whether memory is held: from the first prepare() until release().
  bool allocated() const { return mem_ != nullptr; }

  // Drops `n` bytes from the front; the memory stays for the next read.
  void consume(std::size_t n) { begin_ += n; }

  // Gives the memory back, and with it whatever it still holds.
  void release() {
    mem_.reset();
    cap_ = begin_ = end_ = 0;
  }

  // Room for `n` more bytes after the data: made on first use, then found by moving the data
  // to the front, or else by growing to twice the size (or to what is needed).
  asio::mutable_buffer prepare(std::size_t n);

  // `n` bytes were read into the room prepare() gave.
  void commit(std::size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> mem_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace wsc::net
