#pragma once
// How each event loop thread runs its loop.
#include <asio/io_context.hpp>

#include <chrono>

namespace wsc::net {

// Runs `loop` on the calling thread until it is stopped or runs out of work.
//
// Sleeping in the kernel and being woken again costs more on most machines than the work
// of passing one keystroke on. So when a handler has said that an answer is due at once
// (expectQuickReply), the loop checks for new events for up to `poll` before it sleeps, for
// the next two rounds of events: a keystroke's echo and the next keystroke then find the
// thread awake. While polling the thread yields the core to anything else runnable there.
// Bulk output never asks for it, so a busy stream leaves the core to the command and the
// kernel. A zero `poll` never polls.
void runLoop(asio::io_context& loop, std::chrono::microseconds poll);

// Tells the loop running on the calling thread that an answer is likely within
// microseconds: client input has just been handed to a command.
void expectQuickReply();

// The polling window the server's loops use.
inline constexpr std::chrono::microseconds kLoopPoll{50};

}  // namespace wsc::net
