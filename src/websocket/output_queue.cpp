#include "websocket/output_queue.hpp"

namespace wsc::websocket {

std::size_t OutputQueue::gather(std::span<asio::const_buffer> out) const {
  for (std::size_t i = 0; i < queued_; ++i) {
    std::string_view wire = frames_[(head_ + i) % slots].wire();
    if (i == 0) wire.remove_prefix(headDone_);
    out[i] = asio::const_buffer(wire.data(), wire.size());
  }
  return queued_;
}

void OutputQueue::written(std::size_t n) {
  while (n > 0 && queued_ > 0) {
    const std::size_t left = frames_[head_].wire().size() - headDone_;
    if (n < left) {
      headDone_ += n;
      return;
    }
    n -= left;
    headDone_ = 0;
    head_ = (head_ + 1) % slots;
    --queued_;
  }
}

void OutputQueue::release() {
  for (std::size_t i = queued_; i < slots; ++i) {
    Frame& f = frames_[(head_ + i) % slots];
    if (f.bytes.capacity() > keptFrameCapacity) std::string().swap(f.bytes);
  }
}

void OutputQueue::clear() {
  queued_ = 0;
  headDone_ = 0;
}

}  // namespace wsc::websocket
