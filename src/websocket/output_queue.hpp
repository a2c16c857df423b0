#pragma once
// The frames a connection has to send, in the order they were queued, with at most one
// gathered write of them under way. It knows nothing of sockets: the connection fills a
// slot, asks for the bytes of the next write, and reports when that write has finished.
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

  // Takes every queued frame that no write carries yet into a new write: their bytes go to
  // `out` (room for `slots`) in order, and their slots stay taken until written(). Returns
  // how many.
  std::size_t startWrite(std::span<asio::const_buffer> out);

  // The write that startWrite() began is on the wire: its slots are free again.
  void written();

  // Gives back the buffers of free slots larger than keptFrameCapacity. Slot buffers are
  // kept for the next message while messages keep coming; a sender calls this once its
  // output has gone quiet, so a burst of large messages leaves no memory behind.
  void release();

  // Frame buffers up to this size are always kept: every message of a plain session fits.
  static constexpr std::size_t keptFrameCapacity = 8 * 1024;

  // A write failed: every frame, written or waiting, is given up.
  void clear();

  // The frames no write has started on are given up; those of the write under way stay.
  void dropWaiting() { queued_ = inFlight_; }

 private:
  std::array<Frame, slots> frames_;
  std::size_t head_ = 0;      // the oldest frame still queued
  std::size_t queued_ = 0;    // frames from head_ on, those in the write included
  std::size_t inFlight_ = 0;  // of those, the first ones carried by the write under way
};

}  // namespace wsc::websocket
