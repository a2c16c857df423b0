#pragma once
#include <string>

namespace wsc::server {

// Serves the console endpoint on `addr` (":" followed by the port) until the HTTP server
// fails; returns that failure's text. Exits the process with status 0 when no request for
// /ws arrives within the idle limit.
std::string Start(const std::string& addr, const std::string& cmdline);

}  // namespace wsc::server
