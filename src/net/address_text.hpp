#pragma once
// How an address and port, and a failed operation on a connection, read in log lines and
// failure texts.
#include <asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <system_error>

namespace wsc::net {

// "127.0.0.1:8080", "[::1]:8080"; an IPv4 address mapped into IPv6 (an IPv4 peer on the
// dual-stack listener) is shown as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& e);

// The text of the peer's address on the connected socket `fd`, or "unknown address" when
// the system cannot tell.
std::string peerAddressText(int fd);

// The text of a failed network operation, e.g.
// "read tcp 127.0.0.1:8080->127.0.0.1:5555: connection reset by peer". `closedHere`: this
// side closed the socket, which the text calls "use of closed network connection".
std::string networkErrorText(std::string_view op, const asio::ip::tcp::endpoint& local,
                             const asio::ip::tcp::endpoint& remote, const std::error_code& ec, bool closedHere);

}  // namespace wsc::net
