#include "relay_ref.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "common.hpp"
#include "net/event_loop.hpp"
#include "pty_ref.hpp"
#include "ws_client.hpp"

namespace wsc::bench {
namespace {

// It waits as the server's loops do (net/event_loop.hpp): the first round after client
// input for the terminal's answer, the second for the client's next message.
constexpr int quickRounds = 2;
constexpr double pollWindow(int roundsLeft) {
  return std::chrono::duration<double>(roundsLeft == quickRounds ? net::kLoopPoll.answer : net::kLoopPoll.next)
      .count();
}

// A connected pair of loopback TCP sockets: the client's end and the relay's.
std::pair<int, int> loopbackPair() {
  std::uint16_t port = 0;
  int listener = bindLoopback(port);
  if (::listen(listener, 1) < 0) fail("listen", true);
  int client = connectLoopback(port, false);  // with TCP_NODELAY, as the session client
  int relay = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (relay < 0) fail("accept", true);
  ::close(listener);
  int one = 1;
  ::setsockopt(relay, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, relay};
}

// Passes bytes both ways until the client closes its end.
void relay(int sock, int pty) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, sock, &ev);
  ev.data.fd = pty;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, pty, &ev);
  int quickLeft = 0;
  char buf[1024];
  for (;;) {
    epoll_event events[2];
    int n = 0;
    if (quickLeft > 0) {
      const double until = now() + pollWindow(quickLeft);
      --quickLeft;
      do {
        n = ::epoll_wait(ep, events, 2, 0);
        if (n == 0) ::sched_yield();
      } while (n == 0 && now() < until);
    }
    if (n == 0) {
      quickLeft = 0;
      n = ::epoll_wait(ep, events, 2, -1);
    }
    for (int i = 0; i < n; ++i) {
      const int from = events[i].data.fd;
      const ssize_t got = ::read(from, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::close(ep);
        return;  // the client left (or the terminal ended)
      }
      const int to = from == sock ? pty : sock;
      for (ssize_t off = 0; off < got;) {
        const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(got - off));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          ::close(ep);
          return;
        }
        if (w > 0) off += w;
      }
      if (from == sock) quickLeft = quickRounds;
    }
  }
}

// Reads from the client socket until `want` has arrived, as the session client does: blocking
// receives, each given up after 10 s.
void awaitByte(int fd, char want) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) fail("no echo through the relay", n < 0);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == want) return;
    }
  }
}

}  // namespace

namespace {

class RelayEcho final : public EchoPath {
 public:
  explicit RelayEcho(const std::vector<std::string>& argv) : child_(spawnOnPty(argv)) {
    try {
      start();
    } catch (...) {
      end();
      throw;
    }
  }
  ~RelayEcho() override { end(); }

  double roundTrip(char key) override {
    const double t0 = now();
    sendAll(client_, &key, 1);
    awaitByte(client_, key);
    return now() - t0;
  }

 private:
  void start() {
    ::fcntl(child_.controller, F_SETFL, ::fcntl(child_.controller, F_GETFL) | O_NONBLOCK);
    auto [client, relayEnd] = loopbackPair();
    client_ = client;
    timeval limit{10, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A process of its own, as the server is: waking a thread of another process costs more
    // than waking one of the same.
    relayPid_ = ::fork();
    if (relayPid_ < 0) {
      ::close(relayEnd);
      fail("fork", true);
    }
    if (relayPid_ == 0) {
      ::close(client_);
      relay(relayEnd, child_.controller);
      ::_exit(0);
    }
    ::close(relayEnd);
    awaitByte(client_, 'R');
  }

  void end() {
    if (client_ >= 0) ::close(client_);  // the relay sees the end and returns
    if (relayPid_ > 0) reapPids({relayPid_}, 5.0);
    ::close(child_.controller);
    reapPids({child_.pid}, 5.0);
  }

  PtyChild child_;
  int client_ = -1;
  pid_t relayPid_ = -1;
};

}  // namespace

std::unique_ptr<EchoPath> relayEcho(const std::vector<std::string>& argv) {
  return std::make_unique<RelayEcho>(argv);
}

}  // namespace wsc::bench
