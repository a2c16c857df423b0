#pragma once
// How each event loop thread runs its loop.
#include <asio/io_context.hpp>

#include <chrono>

namespace wsc::http {

// Runs `loop` on the calling thread until it is stopped or runs out of work.
//
// When events have been arriving close together (the last sleep in the kernel was shorter
// than `poll`), the loop keeps checking for new events for up to `poll` before it sleeps
// again. An exchange of small messages (a keystroke and its echo) then finds the thread
// awake instead of paying a wake-up from idle on each hop. While polling the thread yields
// the core to anything else runnable there, so it only uses time the core would spend idle;
// after a quiet spell it sleeps at once. A zero `poll` never polls.
void runLoop(asio::io_context& loop, std::chrono::microseconds poll);

// The polling window the server's loops use.
inline constexpr std::chrono::microseconds kLoopPoll{50};

}  // namespace wsc::http
