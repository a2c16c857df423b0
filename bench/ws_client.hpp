#pragma once
// The load client: a socket to the server, and the shared client protocol pieces with a
// failed step ending the scenario.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ws_test_client.hpp"

namespace wsc::bench {

using testclient::FrameReader;
using testclient::handshakeRequest;
using testclient::Protocol;

// A TCP connection to 127.0.0.1:port; with `nonblocking` the connect may still be under way.
int connectLoopback(std::uint16_t port, bool nonblocking);

// Length of a complete 101 response at the front of `received`, or 0 while incomplete.
// Fails on any other response, when compression was asked for and not granted, or when the
// protocol asked for was not the one selected.
std::size_t handshakeResponseLength(std::string_view received, bool deflate, Protocol protocol);

// One masked text frame carrying `payload` (the client's sends are few and small).
std::string maskedTextFrame(std::string_view payload);

}  // namespace wsc::bench
