#include "net/address_text.hpp"

#include <sys/socket.h>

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
  if (::getpeername(fd, e.data(), &len) != 0 || len > e.capacity()) return "unknown address";
  e.resize(len);
  return endpointText(e);
}

}  // namespace wsc::net
