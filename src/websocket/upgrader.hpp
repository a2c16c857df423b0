#pragma once
// What an endpoint accepts in the opening handshake. Apart from the connection interface
// (websocket.hpp), so that the handshake's text functions need no Asio.
#include <span>
#include <string_view>

#include "http/request.hpp"

namespace wsc::websocket {

struct Upgrader {
  bool (*checkOrigin)(const http::Request&) = nullptr;  // nullptr: same-origin check
  bool enableCompression = false;
  // The subprotocols this endpoint speaks, in order of preference: the first of them that the
  // client offers is selected. Empty: none is ever selected and the offer is ignored.
  std::span<const std::string_view> subprotocols = {};
};

}  // namespace wsc::websocket
