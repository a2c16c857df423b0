// Whether a connection has ended, over real loopback TCP connections.
#include "net/hung_up.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

namespace wsc::net {
namespace {

struct Connection {
  base::UniqueFd client, server;
};

Connection connectOverLoopback() {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  Connection c;
  c.client = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  c.server = base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c;
}

TEST(HungUp, SeesTheEndEvenBehindUnreadBytes) {
  {
    auto c = connectOverLoopback();
    ASSERT_GE(c.server.get(), 0);
    EXPECT_FALSE(hungUp(c.server.get()));
    ASSERT_EQ(::write(c.client.get(), "abc", 3), 3);
    EXPECT_FALSE(hungUp(c.server.get())) << "bytes to read are no end";
    ::shutdown(c.client.get(), SHUT_WR);
    EXPECT_TRUE(hungUp(c.server.get())) << "shut down, with 3 bytes unread";
  }
  {
    auto c = connectOverLoopback();
    linger reset{1, 0};  // closing with a zero linger time resets the connection
    ::setsockopt(c.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    c.client = base::UniqueFd();
    EXPECT_TRUE(hungUp(c.server.get())) << "reset";
  }
  {
    auto c = connectOverLoopback();
    const int fd = c.server.get();
    c.server = base::UniqueFd();
    EXPECT_TRUE(hungUp(fd)) << "no descriptor any more";
  }
}

}  // namespace
}  // namespace wsc::net
