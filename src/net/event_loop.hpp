#pragma once
// How each event loop thread runs its loop.
#include <asio/io_context.hpp>

#include <chrono>

namespace wsc::net {

// How long a loop checks for events without sleeping after client input was handed to a
// command: first for the command's answer, then for the client's next message.
struct PollWindows {
  std::chrono::microseconds answer;
  std::chrono::microseconds next;
};

// Runs `loop` on the calling thread until it is stopped or runs out of work.
//
// Sleeping in the kernel and being woken again costs more on most machines than the work
// of passing one keystroke on. So when a handler has said that an answer is due at once
// (expectQuickReply), the loop checks for new events before it sleeps, for the next two
// rounds of events: for up to `poll.answer` in the first, where a keystroke's echo comes,
// and for up to `poll.next` in the second, where the client's next keystroke comes; both
// then find the thread awake. While polling the thread yields the core to anything else
// runnable there. Bulk output never asks for it, so a busy stream leaves the core to the
// command and the kernel. A zero window never polls.
void runLoop(asio::io_context& loop, PollWindows poll);

// Tells the loop running on the calling thread that an answer is likely within
// microseconds: client input has just been handed to a command.
void expectQuickReply();

// The polling windows the server's loops use. The first has to outlast the command's answer:
// writing a byte to the terminal wakes the command, which reads it and writes its echo, and
// on a virtual machine waking a process on an idle CPU alone takes tens of microseconds (a
// bare terminal round trip, two such wake-ups, measured 90-100 us on the 15-core machine of
// bench/README.md). A window shorter than the echo sent the loop to sleep just before the
// echo came, and the echo and the client's next keystroke then each paid a wake-up of the
// loop too. Where the answer comes sooner the polling ends sooner; the window is what a key
// whose answer never comes (a password prompt) costs at most. The client's next message
// comes across the network, from a remote client milliseconds later, where no polling can
// help: its window stays short, since a typist pays it for every key.
inline constexpr PollWindows kLoopPoll{.answer = std::chrono::microseconds(200),
                                       .next = std::chrono::microseconds(50)};

}  // namespace wsc::net
