#pragma once
// The console server: the route for /ws, the sessions behind it and the idle exit.
// Failures in server/: Start returns std::optional<base::Failure> (base/failure.hpp); inside
// a session each failure is one log line and ends its direction.
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace wsc::server {

// Serves the console endpoint on `addr` (":" followed by the port) until the HTTP server
// fails; returns that failure. Exits the process with status 0 when no request for /ws
// arrives within the idle limit.
[[nodiscard]] std::optional<base::Failure> Start(const std::string& addr, const std::string& cmdline);

}  // namespace wsc::server
