#pragma once
// The frames a connection has to send, in the order they were queued. It knows nothing of
// sockets: the connection fills a slot, asks for the bytes of the next write, and reports how
// many of them the socket took; a frame the socket took only part of stays at the head, the
// rest of it first in the next write.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <asio/buffer.hpp>

namespace wsc::websocket {

// One outgoing frame: header and payload together at bytes[start..], the buffer kept for reuse.
struct Frame {
  std::string bytes;
  std::size_t start = 0;
  std::string_view wire() const { return std::string_view(bytes).substr(start); }
};

class OutputQueue {
 public:
  // Sends queued while the network is busy leave together in one gathered write; a full queue
  // holds the sender, which is the flow control that stops a command whose client stops
  // reading. A streaming command fills the queue while one write is reported, and the writes
  // then alternate between all but one slot and one slot: sixteen slots carry about seven
  // messages per write where eight carried four, for 16 KiB held at most.
  static constexpr std::size_t slots = 16;

  bool full() const { return queued_ == slots; }
  // Nothing waits and nothing is being written.
  bool empty() const { return queued_ == 0; }

  // The free slot that the next push() queues; only while not full().
  Frame& next() { return frames_[(head_ + queued_) % slots]; }
  void push() { ++queued_; }

  // The bytes of every queued frame, in order, into `out` (room for `slots`), the head's from
  // where the last write left it. Returns how many buffers. They stay valid until the next
  // call that changes the queue.
  std::size_t gather(std::span<asio::const_buffer> out) const;

  // The socket took `n` bytes of what gather() gave: the frames it took whole are freed.
  void written(std::size_t n);

  // Whether the socket has taken part of the head frame: the rest of it must go before
  // anything else.
  bool headStarted() const { return headDone_ > 0; }

  // Gives back the buffers of free slots larger than keptFrameCapacity. Slot buffers are
  // kept for the next message while messages keep coming; a sender calls this once its
  // output has gone quiet, so a burst of large messages leaves no memory behind.
  void release();

  // Frame buffers up to this size are always kept: every message of a plain session fits.
  static constexpr std::size_t keptFrameCapacity = 8 * 1024;

  // A write failed: every frame is given up.
  void clear();

  // The frames the socket has taken nothing of are given up; a head it took part of stays.
  void dropWaiting() { queued_ = headStarted() ? 1 : 0; }

 private:
  std::array<Frame, slots> frames_;
  std::size_t head_ = 0;      // the oldest frame still queued
  std::size_t queued_ = 0;    // frames from head_ on
  std::size_t headDone_ = 0;  // the bytes of the head frame the socket has taken
};

}  // namespace wsc::websocket
