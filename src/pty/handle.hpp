#pragma once
// The controller side of a session's terminal as an Asio handle, and how its failures read.
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <system_error>

#include "base/failure.hpp"

namespace wsc::pty {

using Handle = asio::posix::stream_descriptor;

// Whether a read failed because the far side of the terminal has closed (EIO).
bool farSideClosed(const std::error_code& ec);

// Linux can fail a read with EIO, the far side closed, while the last output the command
// wrote before it closed is still on its way to this side: on a busy machine a read made
// tens of milliseconds later gets it. A pump whose read failed so reads again, further apart
// each time (nine looks, about half a second in all), before it believes the end; output
// meanwhile starts the count again.
class EndWatch {
 public:
  // Waits before the next look and is true; false once the looks are used up.
  asio::awaitable<bool> lookAgain();
  void sawOutput() { looks_ = 0; }

 private:
  static constexpr int maxLooks = 9;
  int looks_ = 0;
};

// Whether a terminal operation failed because the session closed the handle.
bool closedHere(const std::error_code& ec);

// A failed terminal operation, as the log shows it: "read /dev/ptmx: input/output error".
base::Failure ptyError(const char* op, const std::error_code& ec);

}  // namespace wsc::pty
