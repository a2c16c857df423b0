#pragma once
// The opening handshake as text: the tests on the request, the key and accept values, the
// extension offer, and the 101 response. No I/O here.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "http/request.hpp"
#include "websocket/upgrader.hpp"

namespace wsc::websocket::handshake {

// Whether `key` is the standard Base64 (with its closing = signs) of exactly 16 bytes.
bool validKey(std::string_view key);

// The Sec-WebSocket-Accept value for `key`.
std::string acceptKey(std::string_view key);

std::string base64(std::string_view bytes);

// What the client's Sec-WebSocket-Extensions lines offer us.
struct Offer {
  bool deflate = false;  // an extension named exactly "permessage-deflate"
  int windowBits = 15;   // the smallest server_max_window_bits among those offers, at least 9
};
Offer parseExtensions(const std::vector<std::string_view>& lines);

// The first of `ours` that the client's Sec-WebSocket-Protocol lines offer (comma-separated
// tokens, compared byte for byte), or "" when it offers none of them.
std::string_view selectSubprotocol(const std::vector<std::string_view>& lines, std::span<const std::string_view> ours);

// A refused handshake: the status it is answered with, and the text for the log (the
// response body is the status's reason phrase).
struct Refusal : base::Failure {
  int status = 400;
};

// The request tests in their order, up to and including the key; nothing when all pass.
[[nodiscard]] std::optional<Refusal> check(const http::Request& req, const Upgrader& settings);

// The complete 101 response; `subprotocol` is named when not empty.
std::string response(std::string_view accept, bool compression, std::string_view subprotocol = {});

}  // namespace wsc::websocket::handshake
