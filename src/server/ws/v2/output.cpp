#include "server/ws/v2/output.hpp"

#include <algorithm>
#include <cstring>

namespace wsc::server::ws::v2 {

std::span<char> OutputMessage::space(std::size_t limit) {
  if (!large_ && size_ == smallCapacity) {
    large_ = std::make_unique_for_overwrite<char[]>(1 + maxOutputPerMessage);
    std::memcpy(large_.get(), small_.data(), 1 + size_);
  }
  const std::size_t capacity = large_ ? maxOutputPerMessage : smallCapacity;
  return {data() + 1 + size_, std::min(limit, capacity - size_)};
}

void OutputMessage::keepLast(std::size_t n) {
  std::memmove(data() + 1, data() + 1 + size_ - n, n);
  size_ = n;
}

void OutputMessage::release() {
  if (!large_ || size_ > smallCapacity) return;
  std::memcpy(small_.data(), large_.get(), 1 + size_);
  large_.reset();
}

}  // namespace wsc::server::ws::v2
