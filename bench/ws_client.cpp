#include "ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common.hpp"

namespace wsc::bench {

int connectLoopback(std::uint16_t port, bool nonblocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) fail("socket", true);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    errno = err;
    fail("connect to 127.0.0.1:" + std::to_string(port), true);
  }
  return fd;
}

std::size_t handshakeResponseLength(std::string_view received, bool deflate, Protocol protocol) {
  std::size_t len = testclient::responseHeadLength(received);
  if (len == 0) {
    if (received.size() > 4096) fail("handshake response too long");
    return 0;
  }
  std::string fault = testclient::handshakeFault(received.substr(0, len), deflate, protocol);
  if (!fault.empty()) fail(fault);
  return len;
}

std::string maskedTextFrame(std::string_view payload) {
  if (payload.size() > 125) fail("the client only sends small messages");
  return testclient::frameBytes(0x81, payload);
}

}  // namespace wsc::bench
