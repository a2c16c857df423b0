/*
 * Builds the address and error texts for connections. networkErrorText puts an operation name,
 * both endpoints and a reason into one line, using endpointText for each endpoint, as
 * peerAddressText does for a bare descriptor.
 */
#include "net/address_text.hpp"

#include <sys/socket.h>

#include "base/errno_text.hpp"

namespace wsc::net {

std::string endpointText(const asio::ip::tcp::endpoint& e) {
  auto address = e.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string port = std::to_string(e.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

std::string peerAddressText(int fd) {
  asio::ip::tcp::endpoint e;
  socklen_t len = static_cast<socklen_t>(e.capacity());
  // getpeername reports the full address length even when it had to cut the address, so a length
  // beyond the capacity is refused before resize.
  if (::getpeername(fd, e.data(), &len) != 0 || len > e.capacity()) return "unknown address";
  e.resize(len);
  return endpointText(e);
}

std::string networkErrorText(std::string_view op, const asio::ip::tcp::endpoint& local,
                             const asio::ip::tcp::endpoint& remote, const std::error_code& ec, bool closedHere) {
  std::string out(op);
  out.append(" tcp ");
  out.append(net::endpointText(local));
  out.append("->");
  out.append(net::endpointText(remote));
  out.append(": ");
  if (closedHere || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    out.append("use of closed network connection");
  } else if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    // Only the system categories carry errno values; numbers from other categories mean something
    // else, so those use their own message.
    out.append(base::errnoText(ec.value()));
  } else {
    out.append(ec.message());
  }
  return out;
}

}  // namespace wsc::net
