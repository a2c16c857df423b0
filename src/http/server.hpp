#pragma once
// The HTTP/1.x server: listens on ":port", accepts on the calling thread and serves every
// connection as a coroutine on one of the event loops (one per core).
#include <string>

namespace wsc::http {

class Router;

// Listens on `addr` (":" followed by a port number or service name) and serves requests
// through `router` until accepting fails for good. Returns the failure's text, for example
// "listen tcp :8080: bind: address already in use". Never returns while serving.
std::string listenAndServe(const std::string& addr, const Router& router);

}  // namespace wsc::http
