#pragma once
// One accepted connection, served by one coroutine on one event loop.
#include <asio/io_context.hpp>

#include "base/unique_fd.hpp"
#include "http/router.hpp"

namespace wsc::http {

// Serves the connected socket `fd` (of address family `family`) on `loop`, which owns it from
// now on, until the client leaves, a response ends the connection, or a handler takes the
// connection over. May be called from any thread; never throws.
void serveConnection(asio::io_context& loop, base::UniqueFd fd, int family, const Router& router);

}  // namespace wsc::http
