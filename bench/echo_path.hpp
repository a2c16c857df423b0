#pragma once
// The ways a typed byte can travel out and back: straight to a terminal, through the cheapest
// relay, through a session of a server. Each stays connected between round trips, so that the
// keystroke scenario can let them take turns in short blocks and every path meets the same
// minutes of a shared machine.
#include <memory>
#include <vector>

namespace wsc::bench {

class EchoPath {
 public:
  virtual ~EchoPath() = default;
  // Sends `key` and waits until it has come back; returns the seconds that took.
  virtual double roundTrip(char key) = 0;
};

// `count` round trips through each of `paths`, `block` at a time in turn. Returns each path's
// round trips in seconds, in the order of `paths`.
std::vector<std::vector<double>> interleavedRoundTrips(const std::vector<EchoPath*>& paths, int count, int block);

}  // namespace wsc::bench
