#pragma once
// The controller side of a session's terminal as an Asio handle, and how its failures read.
#include <asio/posix/stream_descriptor.hpp>
#include <system_error>

#include "base/failure.hpp"

namespace wsc::pty {

using Handle = asio::posix::stream_descriptor;

// Whether a terminal operation failed because the session closed the handle.
bool closedHere(const std::error_code& ec);

// A failed terminal operation, as the log shows it: "read /dev/ptmx: input/output error".
base::Failure ptyError(const char* op, const std::error_code& ec);

}  // namespace wsc::pty
