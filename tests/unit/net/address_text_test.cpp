// Address texts: the one form for log lines and failure texts, from an endpoint or a socket's peer.
#include "net/address_text.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <unistd.h>

#include <string>
#include <utility>

namespace wsc::net {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

TEST(AddressText, Endpoints) {
  const std::pair<tcp::endpoint, std::string> cases[] = {
      {{make_address("127.0.0.1"), 8080}, "127.0.0.1:8080"},
      {{make_address("::1"), 8080}, "[::1]:8080"},
      {{make_address("2001:db8::7"), 0}, "[2001:db8::7]:0"},
      // An IPv4 peer on the dual-stack listener reads as the IPv4 address it is.
      {{make_address("::ffff:192.0.2.1"), 65535}, "192.0.2.1:65535"},
  };
  for (const auto& [endpoint, text] : cases) EXPECT_EQ(endpointText(endpoint), text);
}

TEST(AddressText, PeerOfAConnectedSocket) {
  asio::io_context io;
  const std::pair<const char*, std::string> hosts[] = {{"127.0.0.1", "127.0.0.1:"}, {"::1", "[::1]:"}};
  for (const auto& [host, prefix] : hosts) {
    tcp::acceptor acceptor(io, {make_address(host), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const int fd = server.native_handle();
    EXPECT_EQ(peerAddressText(fd), prefix + std::to_string(client.local_endpoint().port()));
  }
}

TEST(AddressText, NotASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(peerAddressText(fds[0]), "unknown address");
  EXPECT_EQ(peerAddressText(-1), "unknown address");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace wsc::net
