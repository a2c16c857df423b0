/*
 * Makes room for the next read by reusing consumed space before it allocates.
 */
#include "net/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace wsc::net {

asio::mutable_buffer ReadBuffer::prepare(std::size_t n) {
  if (cap_ - end_ < n && begin_ > 0) {
    std::memmove(mem_.get(), mem_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < n) {
    // Any consumed front is gone by now, so end_ counts the unread bytes and the copy can start at
    // 0.
    const std::size_t cap = std::max(cap_ * 2, end_ + n);
    auto mem = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(mem.get(), mem_.get(), end_);
    mem_ = std::move(mem);
    cap_ = cap;
  }
  return asio::buffer(mem_.get() + end_, n);
}

}  // namespace wsc::net
