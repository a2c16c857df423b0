#pragma once
// One accepted connection, served by one coroutine on one event loop.
#include <asio/awaitable.hpp>

#include "http/router.hpp"
#include "http/unique_fd.hpp"

namespace wsc::http {

// Serves the connected socket `fd` (of address family `family`) until the client leaves, a
// response ends the connection, or a handler takes the connection over. Must be started on
// the event loop that is to own the connection; never throws.
asio::awaitable<void> serveConnection(UniqueFd fd, int family, const Router& router);

}  // namespace wsc::http
