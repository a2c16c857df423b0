#pragma once
// The console server: the route for /ws, the sessions behind it and the idle exit.
// Failures in server/: Start returns the failure's text; inside a session each failure is one
// log line and ends its direction.
#include <string>

namespace wsc::server {

// Serves the console endpoint on `addr` (":" followed by the port) until the HTTP server
// fails; returns that failure's text. Exits the process with status 0 when no request for
// /ws arrives within the idle limit.
std::string Start(const std::string& addr, const std::string& cmdline);

}  // namespace wsc::server
