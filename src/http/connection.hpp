#pragma once
// One accepted connection, served by one coroutine on one event loop.
#include <asio/io_context.hpp>

#include "http/router.hpp"
#include "net/unique_fd.hpp"

namespace wsc::http {

// Serves the connected socket `fd` (of address family `family`) on `loop`, which owns it from
// now on, until the client leaves, a response ends the connection, or a handler takes the
// connection over. May be called from any thread; never throws.
void serveConnection(asio::io_context& loop, net::UniqueFd fd, int family, const Router& router);

}  // namespace wsc::http
