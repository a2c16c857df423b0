#pragma once
// The browser row: headless Chromium reading one session's output (bench/browser_stream.mjs).
#include <cstdint>
#include <optional>

namespace wsc::bench {

struct BrowserFigures {
  std::uint64_t bytes = 0;  // terminal bytes counted in the page
  double seconds = 0;       // from creating the WebSocket to its close, in the page
};

// Runs node on browser_stream.mjs against 127.0.0.1:`port` and waits for it to end (at most
// five minutes). Empty when node, Chromium or playwright-core is missing here; a run that
// fails in any other way is a failure of the bench.
std::optional<BrowserFigures> browserStream(std::uint16_t port);

}  // namespace wsc::bench
