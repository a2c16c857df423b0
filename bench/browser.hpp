#pragma once
// The browser row: headless Chromium reading sessions' output (bench/browser_stream.mjs).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ws_test_client.hpp"

namespace wsc::bench {

struct BrowserFigures {
  std::uint64_t bytes = 0;  // terminal bytes counted in the page
  double seconds = 0;       // from creating the WebSocket to its close, in the page
};

// One session for the page to read: the protocol it asks for, and the server to read from,
// started just before (a fresh server waits only so long for its first connection).
struct BrowserRun {
  testclient::Protocol protocol;
  std::function<std::uint16_t()> startServer;
};

// Runs node on browser_stream.mjs and, once Chromium is up, reads each run's session in the
// same page, one after the other; returns their figures in the order of `runs` (at most five
// minutes in all). Empty when node, Chromium or playwright-core is missing here; a run that
// fails in any other way is a failure of the bench.
std::optional<std::vector<BrowserFigures>> browserStreams(const std::vector<BrowserRun>& runs);

}  // namespace wsc::bench
