/*
 * Keeps the ring's counters: startWrite() marks queued frames as in flight and written() frees
 * just those, so frames pushed meanwhile wait for the next write.
 */
#include "websocket/output_queue.hpp"

namespace wsc::websocket {

std::size_t OutputQueue::startWrite(std::span<asio::const_buffer> out) {
  std::size_t n = 0;
  for (std::size_t i = inFlight_; i < queued_; ++i) {
    std::string_view wire = frames_[(head_ + i) % slots].wire();
    out[n++] = asio::const_buffer(wire.data(), wire.size());
  }
  inFlight_ = queued_;
  return n;
}

void OutputQueue::written() {
  head_ = (head_ + inFlight_) % slots;
  queued_ -= inFlight_;
  inFlight_ = 0;
  if (queued_ > 0) return;
  for (Frame& f : frames_) {
    // Swapping with an empty string releases the memory, which clear() need not do.
    if (f.bytes.capacity() > keptFrameCapacity) std::string().swap(f.bytes);
  }
}

void OutputQueue::clear() {
  queued_ = 0;
  inFlight_ = 0;
}

}  // namespace wsc::websocket
