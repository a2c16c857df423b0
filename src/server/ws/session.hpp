#pragma once
// The console session: one WebSocket, one pseudo-terminal, two pumps between them.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "server/ws/v2/registry.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws {

// Upgrades the request, starts the command (`words`, the command line cut into words) on a
// new terminal and relays between the two until both directions have ended. A wsconsole.v2
// session is listed in `sessions`, where a connection that resumes it finds it.
asio::awaitable<void> handleConnection(http::ResponseWriter& w, const http::Request& req,
                                       const std::vector<std::string>& words,
                                       const std::shared_ptr<v2::Registry>& sessions);

}  // namespace wsc::server::ws
