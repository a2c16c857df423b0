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

// The polling window the server's loops use. It has to outlast the command's answer: writing
// a byte to the terminal wakes the command, which reads it and writes its echo, and on a
// virtual machine waking a process on an idle CPU alone takes tens of microseconds (a bare
// terminal round trip, two such wake-ups, measured 90-100 us on the 15-core machine of
// bench/README.md). A window shorter than the echo sends the loop to sleep just before the
// echo comes, and the echo and the client's next keystroke then each pay a wake-up of the
// loop too. Where the answer comes sooner the polling ends sooner; the window is what a key
// whose answer never comes (a password prompt) costs at most, twice over: 0.4 ms of CPU.
inline constexpr std::chrono::microseconds kLoopPoll{200};

}  // namespace wsc::net
