#pragma once
// The console session: one WebSocket, one pseudo-terminal, two pumps between them.
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws {

// Upgrades the request, starts the command (`words`, the command line cut into words) on a
// new terminal and relays between the two until both directions have ended.
asio::awaitable<void> handleConnection(http::ResponseWriter& w, const http::Request& req,
                                       const std::vector<std::string>& words);

}  // namespace wsc::server::ws
