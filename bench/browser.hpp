#pragma once
// The browser row: headless Chromium reading one session's output (bench/browser_stream.mjs).
#include <cstdint>
#include <functional>
#include <optional>

namespace wsc::bench {

struct BrowserFigures {
  std::uint64_t bytes = 0;  // terminal bytes counted in the page
  double seconds = 0;       // from creating the WebSocket to its close, in the page
};

// Runs node on browser_stream.mjs and, once Chromium is up, calls `startServer` for the port
// of a server to read from; waits for the run to end (at most five minutes in all). Empty
// when node, Chromium or playwright-core is missing here; a run that fails in any other way is
// a failure of the bench.
std::optional<BrowserFigures> browserStream(const std::function<std::uint16_t()>& startServer);

}  // namespace wsc::bench
