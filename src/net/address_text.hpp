#pragma once
// How an address and port read in log lines and failure texts.
#include <asio/ip/tcp.hpp>

#include <string>

namespace wsc::net {

// "127.0.0.1:8080", "[::1]:8080"; an IPv4 address mapped into IPv6 (an IPv4 peer on the
// dual-stack listener) is shown as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& e);

// The text of the peer's address on the connected socket `fd`, or "unknown address" when
// the system cannot tell.
std::string peerAddressText(int fd);

}  // namespace wsc::net
