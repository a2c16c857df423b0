#include "scenarios.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common.hpp"
#include "pty_ref.hpp"
#include "ws_client.hpp"

namespace wsc::bench {
namespace {

constexpr int kLowWater = 128 * 1024;  // wake the client only for big batches of output
constexpr std::size_t kReadSize = 1 << 20;
// The window a streaming client asks for under wsconsole.v2: far more than one wake-up's
// worth of output (kLowWater, even compressed), so acknowledging each read keeps the server
// reading without ever waiting for the client.
constexpr std::uint64_t kStreamWindow = 4 << 20;

// One client connection as it moves from connect to streaming.
struct Conn {
  enum class Phase { Connecting, Handshake, Open, Done } phase = Phase::Connecting;
  int fd = -1;
  std::string head;
  bool deflate;
  Protocol protocol;
  FrameReader frames;
  std::uint64_t acked = 0;  // v2: the last acknowledgement sent
  bool closeAnswered = false;
  Conn(bool deflate, Protocol protocol) : deflate(deflate), protocol(protocol), frames(deflate, protocol) {}
};

class Epoll {
 public:
  Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) fail("epoll_create1", true);
  }
  ~Epoll() { ::close(fd_); }
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void watchFd(int epfd, int op, int fd, std::uint32_t events, std::size_t i) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = i;
  if (::epoll_ctl(epfd, op, fd, &ev) < 0) fail("epoll_ctl", true);
}

void checkConnected(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    errno = err;
    fail("connect", true);
  }
}

// Reads the handshake response; true once it is complete, with what followed it fed to the
// frame reader.
bool readHandshake(Conn& c) {
  char buf[4096];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n == 0) fail("connection closed during the handshake");
  if (n < 0) {
    if (errno == EAGAIN) return false;
    fail("recv", true);
  }
  c.head.append(buf, static_cast<std::size_t>(n));
  std::size_t len = handshakeResponseLength(c.head, c.deflate, c.protocol);
  if (len == 0) return false;
  if (!c.frames.feed(reinterpret_cast<const std::uint8_t*>(c.head.data()) + len, c.head.size() - len)) {
    fail("bad frames: " + c.frames.fault());
  }
  c.head.clear();
  c.head.shrink_to_fit();
  return true;
}

// Under wsconsole.v2, after reading: acknowledges all the output read so far (cumulatively),
// or, once the server's close frame has come, answers it so that the server ends the
// connection at once instead of waiting for the answer.
void acknowledge(Conn& c) {
  if (c.protocol != Protocol::v2) return;
  if (c.frames.closed()) {
    if (c.closeAnswered) return;
    c.closeAnswered = true;
    // The server may already be gone; the stream's end shows that anyway.
    const std::string close = testclient::closeFrame(1000);
    (void)::send(c.fd, close.data(), close.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  if (c.frames.terminalBytes() == c.acked) return;
  c.acked = c.frames.terminalBytes();
  const std::string ack = testclient::ackFrame(c.acked);
  sendAll(c.fd, ack.data(), ack.size());
}

// A v2 stream ends with the end message and a close frame 1000, and every command the bench
// streams ends with status 0.
void checkEnding(const Conn& c) {
  if (c.protocol != Protocol::v2) return;
  const auto& ending = c.frames.ending();
  if (!ending) fail("the v2 stream ended without its end message");
  if (*ending != "exit 0") fail("the v2 stream ended with \"" + *ending + "\", not \"exit 0\"");
  if (c.frames.closeCode() != 1000) fail("the v2 stream ended with close code " + std::to_string(c.frames.closeCode()));
}

}  // namespace

StreamFigures streamOutput(std::uint16_t port, int sessions, bool deflate, Protocol protocol, bool hints) {
  Epoll ep;
  std::vector<Conn> conns;
  conns.reserve(static_cast<std::size_t>(sessions));
  std::vector<std::uint8_t> buf(kReadSize);
  const std::string request = handshakeRequest(port, deflate, protocol);
  std::string window = testclient::windowFrame(kStreamWindow);
  if (hints) window += testclient::v2Frame('h', "et");
  double start = now();
  for (int i = 0; i < sessions; ++i) {
    conns.emplace_back(deflate, protocol);
    conns.back().fd = connectLoopback(port, true);
    watchFd(ep.fd(), EPOLL_CTL_ADD, conns.back().fd, EPOLLOUT, conns.size() - 1);
  }
  int open = sessions;
  // Reads what has come; at the end of the stream closes the connection.
  auto readOpen = [&](Conn& c) {
    ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (got > 0) {
      if (!c.frames.feed(buf.data(), static_cast<std::size_t>(got))) fail("bad frames: " + c.frames.fault());
      acknowledge(c);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      // The command ended and the server closed the connection.
      checkEnding(c);
      ::close(c.fd);
      c.phase = Conn::Phase::Done;
      --open;
    }
  };
  // The low-water mark wakes the client only for a big batch or the connection's end. A v2
  // stream's last messages (the end message and the close frame) are a small batch, and the
  // server waits for the answer to its close before it ends the connection, so while v2
  // streams are open the client also looks every 2 ms for what lies below the mark.
  const int waitMs = protocol == Protocol::v2 ? 2 : 1000;
  double deadline = start + 600;
  epoll_event events[64];
  while (open > 0) {
    if (now() > deadline) fail("output did not end within 600 s");
    int n = ::epoll_wait(ep.fd(), events, 64, waitMs);
    if (n < 0 && errno != EINTR) fail("epoll_wait", true);
    if (n == 0 && protocol == Protocol::v2) {
      for (Conn& c : conns) {
        if (c.phase == Conn::Phase::Open) readOpen(c);
      }
    }
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[e].data.u64];
      if (c.phase == Conn::Phase::Connecting) {
        checkConnected(c.fd);
        sendAll(c.fd, request.data(), request.size());
        c.phase = Conn::Phase::Handshake;
        watchFd(ep.fd(), EPOLL_CTL_MOD, c.fd, EPOLLIN, events[e].data.u64);
      } else if (c.phase == Conn::Phase::Handshake) {
        if (!readHandshake(c)) continue;
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVLOWAT, &kLowWater, sizeof kLowWater);
        c.phase = Conn::Phase::Open;
        if (protocol == Protocol::v2) sendAll(c.fd, window.data(), window.size());
        acknowledge(c);
      } else if (c.phase == Conn::Phase::Open) {
        readOpen(c);
      }
    }
  }
  StreamFigures f;
  f.seconds = now() - start;
  for (const Conn& c : conns) {
    f.terminalBytes += c.frames.terminalBytes();
    f.messages += c.frames.messages();
  }
  return f;
}

namespace {

// Blocking reads until the watched byte has come back, at most 10 s per read.
void awaitWatched(int fd, FrameReader& frames) {
  std::uint8_t buf[4096];
  while (frames.hits() == 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) fail("no echo from the session", n < 0);
    if (!frames.feed(buf, static_cast<std::size_t>(n))) fail("bad frames: " + frames.fault());
  }
}

}  // namespace

namespace {

class SessionEcho final : public EchoPath {
 public:
  SessionEcho(std::uint16_t port, bool deflate, Protocol protocol, bool hints) : c_(deflate, protocol) {
    c_.fd = connectLoopback(port, false);
    try {
      timeval limit{10, 0};
      ::setsockopt(c_.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string req = handshakeRequest(port, deflate, protocol);
      sendAll(c_.fd, req.data(), req.size());
      c_.frames.watch('R');
      while (!readHandshake(c_)) {
      }
      if (hints) {
        const std::string ask = testclient::v2Frame('h', "et", deflate);
        sendAll(c_.fd, ask.data(), ask.size());
      }
      awaitWatched(c_.fd, c_.frames);
      echoed();
    } catch (...) {
      ::close(c_.fd);
      throw;
    }
  }
  ~SessionEcho() override { ::close(c_.fd); }

  double roundTrip(char key) override {
    const std::string_view typed(&key, 1);
    // A browser compresses every message it sends once compression is agreed, a keystroke too.
    std::string frame;
    if (c_.protocol == Protocol::v2) {
      frame = testclient::v2Frame('i', typed, c_.deflate);
    } else {
      frame = c_.deflate ? testclient::frameBytes(0xC1, testclient::deflateRaw(typed)) : maskedTextFrame(typed);
    }
    // The page's timer would have sent an acknowledgement this old already: it leaves before
    // the trip is timed.
    if (ackDue_ && now() - echoAt_ >= kLazyAckSeconds) {
      const std::string ack = takeAck();
      sendAll(c_.fd, ack.data(), ack.size());
    }
    frame.insert(0, takeAck());
    c_.frames.watch(key);
    const double t0 = now();
    sendAll(c_.fd, frame.data(), frame.size());
    awaitWatched(c_.fd, c_.frames);
    const double seconds = now() - t0;
    echoed();
    return seconds;
  }

 private:
  // Under v2 the page acknowledges an echo lazily: with the next message it sends (the next
  // key, right in front of it in the same write), or 50 ms after its terminal parsed the echo.
  static constexpr double kLazyAckSeconds = 0.05;

  void echoed() {
    if (c_.protocol != Protocol::v2) return;
    ackDue_ = c_.frames.terminalBytes() > c_.acked;
    echoAt_ = now();
  }

  // The acknowledgement frame put off, or nothing.
  std::string takeAck() {
    if (!ackDue_) return {};
    ackDue_ = false;
    c_.acked = c_.frames.terminalBytes();
    return testclient::ackFrame(c_.acked, c_.deflate);
  }

  Conn c_;
  bool ackDue_ = false;
  double echoAt_ = 0;
};

}  // namespace

double interruptFlood(std::uint16_t port, Protocol protocol) {
  Conn c(false, protocol);
  c.fd = connectLoopback(port, false);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{c.fd};
  timeval limit{10, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = handshakeRequest(port, false, protocol);
  sendAll(c.fd, req.data(), req.size());
  while (!readHandshake(c)) {
  }
  if (protocol == Protocol::v2) {
    const std::string window = testclient::windowFrame(4 << 20);
    sendAll(c.fd, window.data(), window.size());
  }
  c.frames.watch('Z');
  std::vector<std::uint8_t> buf(1 << 20);
  auto readSome = [&] {
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n <= 0) fail("the flood ended", n < 0);
    if (!c.frames.feed(buf.data(), static_cast<std::size_t>(n))) fail("bad frames: " + c.frames.fault());
    if (protocol == Protocol::v2 && c.frames.terminalBytes() > c.acked) {
      c.acked = c.frames.terminalBytes();
      const std::string ack = testclient::ackFrame(c.acked);
      sendAll(c.fd, ack.data(), ack.size());
    }
  };
  while (c.frames.terminalBytes() < (1u << 20)) readSome();
  const std::string ctrlC = protocol == Protocol::v2 ? testclient::v2Frame('i', "\x03") : maskedTextFrame("\x03");
  const double t0 = now();
  sendAll(c.fd, ctrlC.data(), ctrlC.size());
  while (c.frames.hits() == 0) readSome();
  return now() - t0;
}

std::unique_ptr<EchoPath> sessionEcho(std::uint16_t port, bool deflate, Protocol protocol, bool hints) {
  return std::make_unique<SessionEcho>(port, deflate, protocol, hints);
}

namespace {

// "p" and a line end: the terminal echoes it at once, and `cat` writes it back once it runs,
// so the second "p" proves the command is up.
constexpr char kProbe[] = "p\n";

class ServerSessions : public SessionKind {
 public:
  ServerSessions(std::uint16_t port, Protocol protocol)
      : port_(port), protocol_(protocol), request_(handshakeRequest(port, false, protocol)),
        probe_(protocol == Protocol::v2 ? testclient::v2Frame('i', kProbe) : maskedTextFrame(kProbe)) {}
  ~ServerSessions() override { endAll(); }

  void begin(std::size_t i, int epfd) override {
    if (conns_.size() <= i) conns_.resize(i + 1);
    conns_[i] = std::make_unique<Conn>(false, protocol_);
    conns_[i]->fd = connectLoopback(port_, true);
    conns_[i]->frames.watch('p');
    watchFd(epfd, EPOLL_CTL_ADD, conns_[i]->fd, EPOLLOUT, i);
  }

  bool advance(std::size_t i, std::uint32_t, int epfd) override {
    Conn& c = *conns_[i];
    if (c.phase == Conn::Phase::Connecting) {
      checkConnected(c.fd);
      sendAll(c.fd, request_.data(), request_.size());
      c.phase = Conn::Phase::Handshake;
      watchFd(epfd, EPOLL_CTL_MOD, c.fd, EPOLLIN, i);
      return false;
    }
    if (c.phase == Conn::Phase::Handshake) {
      if (!readHandshake(c)) return false;
      sendAll(c.fd, probe_.data(), probe_.size());
      c.phase = Conn::Phase::Open;
    } else {
      std::uint8_t buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) fail("session ended before its probe came back");
      if (n < 0) {
        if (errno == EAGAIN) return false;
        fail("recv", true);
      }
      if (!c.frames.feed(buf, static_cast<std::size_t>(n))) fail("bad frames: " + c.frames.fault());
    }
    if (c.frames.hits() < 2) return false;
    // Idle from here on; under v2 with all its output acknowledged, as the page leaves it.
    acknowledge(c);
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.phase = Conn::Phase::Done;
    return true;
  }

  void endAll() override {
    for (auto& c : conns_) {
      if (c) ::close(c->fd);
    }
    conns_.clear();
  }

 private:
  std::uint16_t port_;
  Protocol protocol_;
  std::string request_;
  std::string probe_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

class BareSessions : public SessionKind {
 public:
  ~BareSessions() override { endAll(); }

  void begin(std::size_t i, int epfd) override {
    PtyChild child = spawnOnPty({"cat"});
    if (children_.size() <= i) children_.resize(i + 1), hits_.resize(i + 1);
    children_[i] = child;
    hits_[i] = 0;
    ::fcntl(child.controller, F_SETFL, O_NONBLOCK | O_RDWR);
    if (::write(child.controller, kProbe, 2) != 2) fail("write to the terminal", true);
    watchFd(epfd, EPOLL_CTL_ADD, child.controller, EPOLLIN, i);
  }

  bool advance(std::size_t i, std::uint32_t, int epfd) override {
    char buf[256];
    ssize_t n = ::read(children_[i].controller, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) fail("the terminal ended before its probe came back");
    for (ssize_t k = 0; k < n; ++k) hits_[i] += buf[k] == 'p';
    if (hits_[i] < 2) return false;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, children_[i].controller, nullptr);
    return true;
  }

  void endAll() override {
    std::vector<pid_t> pids;
    for (PtyChild& c : children_) {
      if (c.controller < 0) continue;
      ::close(c.controller);  // hangs up the terminal: cat ends
      pids.push_back(c.pid);
    }
    children_.clear();
    reapPids(std::move(pids), 20.0);
  }

 private:
  std::vector<PtyChild> children_;
  std::vector<int> hits_;
};

}  // namespace

std::unique_ptr<SessionKind> serverSessions(std::uint16_t port, Protocol protocol) {
  return std::make_unique<ServerSessions>(port, protocol);
}
std::unique_ptr<SessionKind> bareSessions() { return std::make_unique<BareSessions>(); }

std::vector<double> pileUp(SessionKind& kind, const std::vector<std::size_t>& levels,
                           std::size_t inFlight, const std::function<void(std::size_t)>& atLevel) {
  Epoll ep;
  std::size_t begun = 0, ready = 0;
  epoll_event events[256];
  auto runTo = [&](std::size_t target) {
    double deadline = now() + 120;
    while (ready < target) {
      while (begun < target && begun - ready < inFlight) kind.begin(begun++, ep.fd());
      if (now() > deadline) fail("sessions not set up within 120 s: " + std::to_string(ready) + " of " + std::to_string(target));
      int n = ::epoll_wait(ep.fd(), events, 256, 1000);
      if (n < 0 && errno != EINTR) fail("epoll_wait", true);
      for (int e = 0; e < n; ++e) ready += kind.advance(events[e].data.u64, events[e].events, ep.fd());
    }
  };
  std::vector<double> rates;
  for (std::size_t level : levels) {
    std::size_t timed = std::min(inFlight, level - ready);
    runTo(level - timed);
    double t0 = now();
    runTo(level);
    rates.push_back(static_cast<double>(timed) / (now() - t0));
    atLevel(level);
  }
  return rates;
}

std::vector<int> fillWindows(std::uint16_t port, std::size_t count) {
  constexpr std::uint64_t defaultWindow = 256 * 1024;
  const std::string request = handshakeRequest(port, false, Protocol::v2);
  std::vector<int> fds;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      Conn c(false, Protocol::v2);
      c.fd = connectLoopback(port, false);
      fds.push_back(c.fd);
      sendAll(c.fd, request.data(), request.size());
      timeval limit{30, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      while (!readHandshake(c)) {
      }
      std::uint8_t buf[65536];
      while (c.frames.terminalBytes() < defaultWindow) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) fail("the window did not fill: " + std::to_string(c.frames.terminalBytes()) + " bytes", n < 0);
        if (!c.frames.feed(buf, static_cast<std::size_t>(n))) fail("bad frames: " + c.frames.fault());
      }
    }
  } catch (...) {
    for (int fd : fds) ::close(fd);
    throw;
  }
  return fds;
}

std::function<void()> openSilentConnections(std::uint16_t port, std::size_t count, pid_t pid) {
  std::size_t before = openDescriptors(pid);
  auto fds = std::make_shared<std::vector<int>>();
  auto closeAll = [fds] {
    for (int fd : *fds) ::close(fd);
    fds->clear();
  };
  try {
    for (std::size_t i = 0; i < count; ++i) fds->push_back(connectLoopback(port, true));
    double deadline = now() + 30;
    while (openDescriptors(pid) < before + count) {
      if (now() > deadline) fail("the server did not accept " + std::to_string(count) + " connections within 30 s");
      sleepFor(0.02);
    }
  } catch (...) {
    closeAll();
    throw;
  }
  return closeAll;
}

}  // namespace wsc::bench
