// Soak test: runs wsconsole under hundreds of concurrent sessions with a mix of well- and
// ill-behaved clients for a bounded time, then checks that the server is still whole:
// alive and serving, every reader that stayed got its output complete and in order,
// descriptors back at the baseline, no finished or orphaned child, memory near the baseline.
//
//   wsc_soak --server PATH [--seconds S] [--concurrency C] [--lines N] [--seed X] [--rss-slack-mib M]
//   wsc_soak --generate N   (the command the server runs: prints 1..N, one per line)
//
// Everything goes to 127.0.0.1 only. Exit status 0 when every check held.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ws_test_client.hpp"

namespace {

using namespace wsc::testclient;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the command the server runs ------------------------------------------------------

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Input is neither echoed nor read, so the output stays exactly the numbers; a client that
// sends a lot fills the terminal's input buffer and then waits.
int generate(long lines) {
  termios t{};
  if (::tcgetattr(0, &t) == 0) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    ::tcsetattr(0, TCSANOW, &t);
  }
  std::string buf;
  for (long i = 1; i <= lines; ++i) {
    buf += std::to_string(i);
    buf += '\n';
    if (buf.size() >= 16384) {
      writeAll(1, buf);
      buf.clear();
    }
  }
  writeAll(1, buf);
  return 0;
}

// ---- a small blocking WebSocket client -------------------------------------------------

struct Frame {
  std::uint8_t opcode = 0;
  bool rsv1 = false;
  std::string payload;
};

class Client {
 public:
  ~Client() { close(); }

  bool connect(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{30, 0};  // nothing a session does legitimately waits this long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    port_ = static_cast<std::uint16_t>(port);
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  std::string request(bool deflate, Protocol protocol = Protocol::plain, std::string_view target = "/ws") const {
    return handshakeRequest(port_, deflate, protocol, target);
  }

  bool handshake(bool deflate, Protocol protocol = Protocol::plain, std::string_view target = "/ws") {
    if (!send(request(deflate, protocol, target))) return false;
    std::size_t end;
    while ((end = responseHeadLength(buf_)) == 0) {
      if (!fill()) return false;
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return handshakeFault(head, deflate, protocol).empty();
  }

  // How long a read waits before it gives up (see timedOut()).
  void readTimeout(std::chrono::milliseconds limit) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next frame; nothing at the end of the stream or on an error (see ended()).
  std::optional<Frame> read() {
    for (;;) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(buf_.data());
      if (auto h = readHeader(data, buf_.size()); h && buf_.size() - h->size >= h->length) {
        Frame f{static_cast<std::uint8_t>(h->first & 0x0F), (h->first & 0x40) != 0, buf_.substr(h->size, h->length)};
        buf_.erase(0, h->size + h->length);
        if (f.rsv1) f.payload = inflateRaw(f.payload).value_or("");  // a refused message leaves no text, which the checks catch
        return f;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Drains to the end of the stream; true when it ended (not a time-out).
  bool drain() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

  bool timedOut() const { return timedOut_; }
  void reset() {  // leave with a RST instead of a FIN
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return false;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string buf_;
  bool timedOut_ = false;
};

// ---- the server under test -------------------------------------------------------------

struct ProcStats {
  int fds = 0;
  long rssKiB = 0;
  int children = 0;  // alive, not yet finished
  int zombies = 0;   // finished and not collected
};

long rssOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int countFds(int pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// What a file of /proc holds, or what could be read of it: a process that exits meanwhile
// fails the read (ESRCH), which a file stream reports by throwing.
std::string procText(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Calls f(pid, state, ppid, cmdline) for every process.
template <class F>
void forEachProcess(F f) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string s = procText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t rp = s.rfind(')');
    if (rp == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream(s.substr(rp + 2)) >> state >> ppid;
    f(pid, state, ppid, procText("/proc/" + std::to_string(pid) + "/cmdline"));
  }
  ::closedir(d);
}

// What the open descriptors are ("socket", "/dev/ptmx", "anon_inode:[eventfd]" ...), counted.
std::string fdKinds(int pid) {
  std::map<std::string, int> kinds;
  const std::string base = "/proc/" + std::to_string(pid) + "/fd/";
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const ssize_t n = ::readlink((base + e->d_name).c_str(), target, sizeof target - 1);
      std::string kind = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
      kind = kind.substr(0, kind.find(":["));
      ++kinds[kind];
    }
    ::closedir(d);
  }
  std::string out;
  for (const auto& [kind, count] : kinds) out += " " + kind + " x" + std::to_string(count);
  return out;
}

// The names of the server's finished, uncollected children.
std::string zombieNames(int serverPid) {
  std::map<std::string, int> names;
  forEachProcess([&](int pid, char state, int ppid, const std::string&) {
    if (ppid != serverPid || state != 'Z') return;
    const std::string s = procText("/proc/" + std::to_string(pid) + "/stat");
    const auto l = s.find('('), r = s.rfind(')');
    ++names[l != std::string::npos && r > l ? s.substr(l + 1, r - l - 1) : "?"];
  });
  std::string out;
  for (const auto& [name, count] : names) out += " " + name + " x" + std::to_string(count);
  return out;
}

ProcStats statsOf(int pid) {
  ProcStats s;
  s.fds = countFds(pid);
  s.rssKiB = rssOf(pid);
  forEachProcess([&](int, char state, int ppid, const std::string&) {
    if (ppid != pid) return;
    if (state == 'Z') {
      ++s.zombies;
    } else {
      ++s.children;
    }
  });
  return s;
}

// Commands of this run that are no longer the server's children.
int orphans(int serverPid, const std::string& tag) {
  int n = 0;
  forEachProcess([&](int pid, char state, int ppid, const std::string& cmdline) {
    if (pid != serverPid && ppid != serverPid && state != 'Z' && cmdline.find(tag) != std::string::npos) ++n;
  });
  return n;
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// ---- the client behaviours -------------------------------------------------------------

struct Config {
  int port = 0;
  long lines = 0;
  std::string expected;  // the whole output as the terminal delivers it
  std::string inflateBomb;  // a compressed message that inflates past any sane limit
};

// What a client puts after a line feed in a close reason; the log must never show it at the
// start of a line.
constexpr std::string_view forgedLine = "2030/01/01 00:00:00 FORGED";

// The lines the server itself writes on standard output start with one of these.
bool serverLogLine(std::string_view line) {
  for (std::string_view start : {"Listening on ", "Error ", "Resizing pty to "}) {
    if (line.starts_with(start)) return true;
  }
  return line.find(" log lines lost: ") != std::string_view::npos;
}

enum Kind {
  FullReader, FullReaderDeflate, Pinger, SlowReader, CompressibleSender, Oversized, InflateBomb,
  CloseFrame, AbruptMidFrame, LeaveEarly, Malformed, HalfHandshake, V2Reader, V2Stalled, V2Fault, KindCount
};

struct Outcome {
  bool ok = true;
  std::string why;
  std::uint64_t bytes = 0;
};

Outcome fail(std::string why) { return Outcome{false, std::move(why), 0}; }

// Reads output messages to the end of the stream and compares them with the expected output.
// `between` runs after every text message (pings, a pause); pongs go to `pongs`.
template <class F>
Outcome readAll(Client& c, const Config& cfg, F between, std::vector<std::string>* pongs = nullptr) {
  std::string got;
  while (auto f = c.read()) {
    if (f->opcode == 1) {
      if (f->payload.size() > 1024) return fail("output message over 1024 bytes");
      got += f->payload;
      between(got.size());  // a send may fail once the server has closed after the output
    } else if (f->opcode == 10 && pongs != nullptr) {
      pongs->push_back(f->payload);
    } else if (f->opcode == 8) {
      return fail("unexpected close frame from the server");
    }
  }
  if (c.timedOut()) return fail("timed out after " + std::to_string(got.size()) + " bytes");
  if (got != cfg.expected) {
    std::size_t at = 0;
    while (at < got.size() && at < cfg.expected.size() && got[at] == cfg.expected[at]) ++at;
    return fail("output differs at byte " + std::to_string(at) + " of " + std::to_string(got.size()) +
                " (expected " + std::to_string(cfg.expected.size()) + ")");
  }
  return Outcome{true, {}, got.size()};
}

// Waits for the first output message, so the command has set its terminal up; `output`,
// when given, counts its terminal bytes.
bool firstOutput(Client& c, std::size_t* output = nullptr) {
  while (auto f = c.read()) {
    if (f->opcode == 1) {
      if (output) *output += f->payload.size();
      return true;
    }
  }
  return false;
}

// Reads until the server's close frame; returns its payload, or nothing when none came.
// `output`, when given, counts the terminal bytes of the text messages on the way.
std::optional<std::string> closeReply(Client& c, std::size_t* output = nullptr) {
  while (auto f = c.read()) {
    if (f->opcode == 8) return f->payload;
    if (output && f->opcode == 1) *output += f->payload.size();
  }
  return std::nullopt;
}

std::string code(int c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

// ---- wsconsole.v2 ----------------------------------------------------------------------------

// The smallest window a client may ask for: far below the output of one session, so the
// window holds the command until the client acknowledges.
constexpr std::uint64_t smallWindow = 16384;
// The window until the server has read the client's first "w", which it may read after it
// has sent output; the output of one session stays below it.
constexpr std::uint64_t defaultWindow = 262144;

// "close 1000" and so on, for failure texts.
std::string closeText(const std::optional<Frame>& close) {
  if (!close) return "no close frame";
  if (close->payload.size() < 2) return "close without a code";
  return "close " + std::to_string(static_cast<unsigned char>(close->payload[0]) << 8 |
                                   static_cast<unsigned char>(close->payload[1])) + " \"" + close->payload.substr(2) + "\"";
}

std::string mismatch(const std::string& got, const Config& cfg) {
  std::size_t at = 0;
  while (at < got.size() && at < cfg.expected.size() && got[at] == cfg.expected[at]) ++at;
  return "output differs at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (expected " +
         std::to_string(cfg.expected.size()) + ")";
}

// Reads v2 messages, appending output to `got`, until the close frame (returned), the end of
// the stream or a read's time-out (nothing). Every message must be a binary one with a type
// byte, output 1 to v2MaxOutput bytes, nothing after the end message, and never more output
// unacknowledged than the window allows (the client's `window`, or the default one for what
// was sent before the server read it); `onOutput` runs after each output message.
template <class F>
std::optional<Frame> readV2(Client& c, std::string& got, std::optional<std::string>& ending,
                            const std::uint64_t& acked, std::uint64_t window, std::string& fault, F onOutput) {
  while (auto f = c.read()) {
    if (f->opcode == 8) return f;
    if (f->opcode != 2) return fault = "a v2 message of opcode " + std::to_string(f->opcode), std::nullopt;
    if (f->payload.empty()) return fault = "a v2 message without a type byte", std::nullopt;
    if (ending) return fault = "a message after the end message", std::nullopt;
    if (f->payload[0] == 'x') ending = f->payload.substr(1);
    if (f->payload[0] != 'o') continue;
    if (f->payload.size() < 2 || f->payload.size() > v2MaxOutput + 1) {
      return fault = "an output message of " + std::to_string(f->payload.size() - 1) + " bytes", std::nullopt;
    }
    got.append(f->payload, 1);
    if (got.size() - acked > std::max(window, defaultWindow) + 3) {
      return fault = std::to_string(got.size() - acked) + " bytes unacknowledged with a window of " +
                     std::to_string(window), std::nullopt;
    }
    onOutput();
  }
  return std::nullopt;
}

// How a v2 reader fails when the end message does not say how the command ended; the report
// counts these on a line of their own.
constexpr std::string_view emptyEnding = "an empty end message";

// A v2 session read to its end: a window of its choice, acknowledgements in batches of up to
// half the window, now and then a message that changes nothing (a keepalive, an empty
// message, a resize, a malformed resize, a late acknowledgement); the whole output, then
// "exit 0", then close 1000, which it answers.
Outcome v2Reader(Client& c, const Config& cfg, bool deflate, std::mt19937& rng) {
  static const std::array<std::uint64_t, 4> windows = {smallWindow, 65536, 262144, 1 << 20};
  const std::uint64_t window = windows[rng() % windows.size()];
  const std::uint64_t batch = window >> (1 + rng() % 4);
  if (!c.send(windowFrame(window, deflate))) return fail("could not send the window");
  std::string got, fault;
  std::optional<std::string> ending;
  std::uint64_t acked = 0;
  auto onOutput = [&] {
    if (got.size() - acked >= batch) {
      acked = got.size();
      c.send(ackFrame(acked, deflate));
    }
    switch (rng() % 64) {
      case 0: c.send(v2Frame('k', "", deflate)); break;
      case 1: c.send(frameBytes(0x82, "")); break;
      case 2: c.send(v2Frame('r', "80,24", deflate)); break;
      case 3: c.send(v2Frame('r', "80x24", deflate)); break;
      case 4: c.send(ackFrame(acked / 2, deflate)); break;
      default: break;
    }
  };
  const auto close = readV2(c, got, ending, acked, window, fault, onOutput);
  if (!fault.empty()) return fail(fault);
  if (!close) return fail(c.timedOut() ? "timed out after " + std::to_string(got.size()) + " bytes"
                                       : "the connection ended without a close frame");
  if (!ending) return fail("a close frame before the end message");
  if (ending->empty()) return fail(std::string(emptyEnding));
  if (*ending != "exit 0") return fail("the end message \"" + *ending + "\"");
  if (close->payload.substr(0, 2) != code(1000)) return fail("the session's close frame is not 1000");
  c.send(closeFrame(1000));
  if (!c.drain()) return fail("the connection did not end after the close");
  if (got != cfg.expected) return fail(mismatch(got, cfg));
  return Outcome{true, {}, got.size()};
}

// A v2 client that asks for the smallest window and never acknowledges: the output stops
// short of its end (the command waits on its terminal; the whole would fit the default
// window), and then the client leaves, with a close frame or without, which must end the held
// command as any departure does: it asks for no grace period, so a dropped session is not
// kept for a resume.
Outcome v2Stalled(Client& c, const Config& cfg, bool deflate, std::mt19937& rng) {
  if (!c.send(windowFrame(smallWindow, deflate))) return fail("could not send the window");
  if (!c.send(v2Frame('g', "0", deflate))) return fail("could not send the grace period");
  std::string got, fault;
  std::optional<std::string> ending;
  const std::uint64_t acked = 0;
  c.readTimeout(300ms);  // output that has stopped for this long is held by the window
  const auto close = readV2(c, got, ending, acked, smallWindow, fault, [] {});
  if (!fault.empty()) return fail(fault);
  const std::string seen = " after " + std::to_string(got.size()) + " bytes" + (ending ? " and the end message" : "");
  if (close) return fail("a " + closeText(close) + " while the client held the window" + seen);
  if (!c.timedOut()) return fail("the connection ended while the client held the window" + seen);
  if (ending || got.size() >= cfg.expected.size()) return fail("the window did not hold the command" + seen);
  c.readTimeout(30s);
  switch (rng() % 3) {
    case 0: {
      c.send(frameBytes(0x88, code(1000)));
      std::string more;
      const auto reply = readV2(c, more, ending, acked, smallWindow, fault, [] {});
      if (!reply || reply->payload.substr(0, 2) != code(1000)) {
        return fail("a held session answered close 1000 with " + closeText(reply) + (fault.empty() ? "" : " (" + fault + ")"));
      }
      if (!c.drain()) return fail("the connection did not end after the close");
      return {};
    }
    case 1:
      c.reset();
      return {};
    default:
      c.close();
      return {};
  }
}

// A v2 client that breaks the protocol while its window holds the command: the server closes
// with 1008 and a reason that names the fault.
Outcome v2Fault(Client& c, const Config& cfg, bool deflate, std::mt19937& rng) {
  struct Bad {
    char type;
    const char* payload;
    const char* reason;  // after "wsconsole.v2: "
  };
  static const std::array<Bad, 14> table = {{
      {'z', "", "unknown message type 0x7a"},
      {'o', "ls\r", "unknown message type 0x6f"},  // the server's output type, from the client
      {'x', "exit 0", "unknown message type 0x78"},
      {'I', "ls\r", "unknown message type 0x49"},
      {'\0', "", "unknown message type 0x00"},
      {'\xff', "", "unknown message type 0xff"},
      {'a', "", "malformed acknowledgement"},
      {'a', "-1", "malformed acknowledgement"},
      {'a', " 1", "malformed acknowledgement"},
      {'a', "18446744073709551616", "malformed acknowledgement"},  // 2^64
      {'a', "9223372036854775808", "acknowledgement beyond the output sent"},
      {'w', "16k", "malformed window"},
      {'w', "16383", "window out of range"},
      {'w', "16777217", "window out of range"},
  }};
  const Bad& bad = table[rng() % table.size()];
  if (!c.send(windowFrame(smallWindow, deflate))) return fail("could not send the window");
  std::string got, fault;
  std::optional<std::string> ending;
  const std::uint64_t acked = 0;
  if (rng() % 2) {
    // After some output, too.
    c.readTimeout(50ms);
    const auto early = readV2(c, got, ending, acked, smallWindow, fault, [] {});
    if (!fault.empty()) return fail(fault);
    if (early || !c.timedOut()) return fail("the session ended before the fault");
    c.readTimeout(30s);
  }
  c.send(v2Frame(bad.type, bad.payload, deflate));
  const auto close = readV2(c, got, ending, acked, smallWindow, fault, [] {});
  const std::string what = std::string(1, bad.type) + bad.payload;
  if (!fault.empty()) return fail(fault);
  const std::string seen = " after " + std::to_string(got.size()) + " bytes" + (ending ? " and the end message" : "");
  if (ending || got.size() >= cfg.expected.size()) return fail("the window did not hold the command" + seen);
  if (!close) return fail("no close frame for \"" + what + "\"" + seen);
  // The close code, then the reason; the hexadecimal of a type byte in either case.
  std::string reason = close->payload.size() >= 2 ? close->payload.substr(2) : "";
  std::transform(reason.begin(), reason.end(), reason.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (close->payload.substr(0, 2) != code(1008) || reason != std::string("wsconsole.v2: ") + bad.reason) {
    return fail("\"" + what + "\" answered with " + closeText(close));
  }
  if (!c.drain()) return fail("the connection did not end after the 1008 close");
  return {};
}

// ---- one function per kind of session -------------------------------------------------------
// Each gets a client connected and upgraded as its row of the table below says (the half
// handshake: connected only), and whether compression was agreed.

Outcome fullReader(Client& c, const Config& cfg, bool, std::mt19937&) {
  return readAll(c, cfg, [](std::size_t) {});
}

Outcome pinger(Client& c, const Config& cfg, bool, std::mt19937& rng) {
  std::vector<std::string> sent = {"p0"}, pongs;
  // The first ping goes before any output is read, while the command is surely still
  // printing: it must be answered.
  c.send(frameBytes(0x89, sent.back()));
  // The longest the client went without reading: a pong that waited a second for room in
  // its socket is given up by design, so that one is no fault of the server's.
  auto last = std::chrono::steady_clock::now();
  auto longestGap = std::chrono::steady_clock::duration::zero();
  auto ping = [&](std::size_t) {
    const auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - last);
    last = now;
    if (sent.size() >= 20 || rng() % 8 != 0) return;
    sent.push_back("p" + std::to_string(sent.size()));
    c.send(frameBytes(0x89, sent.back()));
  };
  Outcome o = readAll(c, cfg, ping, &pongs);
  // Each pong carries its ping's payload, in order. The later pings are sent as the client
  // reads, and the whole output fits in the two sockets' buffers: a slow client may send
  // them after the server has written everything and closed, and they go unanswered; so may
  // a pong that cannot go out within its second, by design.
  std::size_t matched = 0;
  for (const auto& p : pongs) {
    while (matched < sent.size() && sent[matched] != p) ++matched;
    if (matched++ == sent.size()) return fail("a pong that answers no ping, or out of order");
  }
  const bool stalled = longestGap >= std::chrono::seconds(1);
  if (o.ok && !stalled && (pongs.empty() || pongs.front() != "p0")) {
    o = fail("no pong for the ping sent before the output (" + std::to_string(pongs.size()) + " pongs for " +
             std::to_string(sent.size()) + " pings)");
  }
  return o;
}

Outcome slowReader(Client& c, const Config& cfg, bool, std::mt19937& rng) {
  bool paused = false;
  auto pause = [&](std::size_t got) {
    if (!paused && got > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 2000));
      paused = true;
    }
  };
  return readAll(c, cfg, pause);
}

Outcome compressibleSender(Client& c, const Config& cfg, bool, std::mt19937&) {
  static const std::string big = deflateRaw(std::string(1 << 20, 'a'));
  bool sent = false;
  auto sendBig = [&](std::size_t) {
    if (!sent) c.send(frameBytes(0xC2, big));  // FIN, RSV1, binary
    sent = true;
  };
  return readAll(c, cfg, sendBig);
}

// A length far past what the server holds in memory, or a small message that inflates past
// it: either way the server refuses it and the session ends.
Outcome refusedMessage(Client& c, const std::string& frame) {
  if (!firstOutput(c)) return fail("no output");
  c.send(frame);
  if (!c.drain()) return fail("the session did not end");
  return {};
}

Outcome oversized(Client& c, const Config&, bool, std::mt19937&) {
  return refusedMessage(c, frameBytes(0x82, std::string(4096, 'x'), true, std::uint64_t{1} << 36));
}

Outcome inflateBomb(Client& c, const Config& cfg, bool, std::mt19937&) {
  return refusedMessage(c, frameBytes(0xC2, cfg.inflateBomb));
}

Outcome closeFrame(Client& c, const Config& cfg, bool, std::mt19937& rng) {
  // (code sent, code expected back); -1: an empty payload.
  static const std::array<std::pair<int, int>, 9> table = {{
      {1000, 1000}, {1001, 1001}, {-1, -1}, {3000, 3000}, {4999, 4999},
      {1005, 1002}, {1006, 1002}, {999, 1002}, {5000, 1002}}};
  const auto [sent, expect] = table[rng() % table.size()];
  std::size_t output = 0;
  if (rng() % 2 && !firstOutput(c, &output)) return fail("no output");
  // A reason that tries to write a line of its own into the server's log (checked at the end).
  const std::string reason = rng() % 2 ? "bye" : "bye\n" + std::string(forgedLine) + "\x1b[2J\r";
  c.send(frameBytes(0x88, sent < 0 ? "" : code(sent) + reason));
  const auto reply = closeReply(c, &output);
  // The command may end first: all its output came, and the connection ended without a close
  // frame, as every plain session ends when its command does.
  if (!reply && !c.timedOut() && output == cfg.expected.size()) return {};
  if (!reply) return fail("no close reply to " + std::to_string(sent));
  if (expect < 0 ? !reply->empty() : reply->substr(0, 2) != code(expect)) {
    return fail("wrong close reply to " + std::to_string(sent));
  }
  if (!c.drain()) return fail("the connection did not end after the close");
  return {};
}

Outcome abruptMidFrame(Client& c, const Config&, bool, std::mt19937& rng) {
  if (!firstOutput(c)) return fail("no output");
  const std::string f = frameBytes(0x81, std::string(3000, 'q'));
  c.send(std::string_view(f).substr(0, 1 + rng() % (f.size() - 1)));
  if (rng() % 2) c.reset();
  return {};
}

Outcome leaveEarly(Client& c, const Config&, bool, std::mt19937& rng) {
  if (rng() % 2 && !firstOutput(c)) return fail("no output");
  if (rng() % 2) c.reset();
  return {};
}

Outcome malformed(Client& c, const Config&, bool, std::mt19937& rng) {
  // Each is a protocol error: the server answers with close 1002 and ends the session.
  static const std::array<std::string, 4> bad = {
      frameBytes(0x81, "unmasked", false), frameBytes(0xA1, "rsv2"), frameBytes(0x83, "op3"),
      frameBytes(0x09, "no fin")};
  c.send(bad[rng() % bad.size()]);
  const auto reply = closeReply(c);
  if (!reply || reply->substr(0, 2) != code(1002)) return fail("no 1002 close for a malformed frame");
  if (!c.drain()) return fail("the connection did not end after the 1002 close");
  return {};
}

// Connected, never upgraded: part of the request, a pause, then gone.
Outcome halfHandshake(Client& c, const Config&, bool, std::mt19937& rng) {
  const std::string req = c.request(false);
  c.send(std::string_view(req).substr(0, std::uniform_int_distribution<std::size_t>(1, req.size() - 3)(rng)));
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
  if (rng() % 2) c.reset();
  return {};
}

enum class Compression { Never, Always, Either };

struct KindRow {
  const char* name;
  Outcome (*run)(Client&, const Config&, bool deflate, std::mt19937&);
  Compression compression = Compression::Either;  // Either: a coin decides
  Protocol protocol = Protocol::plain;
  int receiveBuffer = 0;  // the client's SO_RCVBUF; 0: the system's
  bool upgrade = true;
  const char* target = "/ws";
};

// The sessions that need the smallest window from the first byte ask for it in the request:
// the command prints at once, and a "w" sent after the 101 may come after the whole output
// (which fits the default window) has been read.
constexpr const char* smallWindowTarget = "/ws?window=16384";

// In the order of Kind.
const KindRow kinds[KindCount] = {
    {"full-reader", fullReader, Compression::Never},
    {"full-reader-deflate", fullReader, Compression::Always},
    {"pinger", pinger},
    {"slow-reader", slowReader, Compression::Either, Protocol::plain, 4096},
    {"compressible-sender", compressibleSender, Compression::Always},
    {"oversized", oversized},
    {"inflate-bomb", inflateBomb, Compression::Always},
    {"close-frame", closeFrame},
    {"abrupt-mid-frame", abruptMidFrame},
    {"leave-early", leaveEarly},
    {"malformed", malformed},
    {"half-handshake", halfHandshake, Compression::Never, Protocol::plain, 0, false},
    {"v2-reader", v2Reader, Compression::Either, Protocol::v2},
    {"v2-stalled", v2Stalled, Compression::Either, Protocol::v2, 0, true, smallWindowTarget},
    {"v2-fault", v2Fault, Compression::Either, Protocol::v2, 0, true, smallWindowTarget},
};

Outcome runSession(Kind kind, const Config& cfg, std::mt19937& rng) {
  const KindRow& k = kinds[kind];
  Client c;
  if (!c.connect(cfg.port, k.receiveBuffer)) return fail("connect failed");
  if (!k.upgrade) return k.run(c, cfg, false, rng);
  const bool deflate = k.compression == Compression::Either ? rng() % 2 != 0 : k.compression == Compression::Always;
  if (!c.handshake(deflate, k.protocol, k.target)) return fail("handshake failed");
  return k.run(c, cfg, deflate, rng);
}

// ---- the run ------------------------------------------------------------------------------

struct Tally {
  std::mutex m;
  std::array<int, KindCount> runs{}, failures{};
  std::map<std::string, int> reasons;
  std::uint64_t bytes = 0;
};

int fullSession(const Config& cfg) {
  std::mt19937 rng(1);
  return runSession(FullReader, cfg, rng).ok ? 0 : 1;
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

std::string expectedOutput(long lines) {
  std::string s;
  for (long i = 1; i <= lines; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

// Waits up to `limit` for the server to settle back to the baseline.
ProcStats settle(int pid, const ProcStats& base, const std::string& tag, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  ProcStats s = statsOf(pid);
  while (Clock::now() < deadline &&
         (s.fds > base.fds || s.children > base.children || s.zombies > 0 || orphans(pid, tag) > 0)) {
    std::this_thread::sleep_for(200ms);
    s = statsOf(pid);
  }
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Options {
  std::string server;
  int seconds = 25;
  int concurrency = 200;
  unsigned seed = 12345;
  long slackMiB = 0;  // resident memory allowed above the baseline; 0: the default
};

// The server under test, started on `cfg.port` with the generator as its command; its
// standard output and error go to files in `dir`.
struct Served {
  int pid = -1;
  std::string dir;
};

void stopServer(const Served& s) {
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
}

// Starts the server, with this program (`self`) as the generator, and waits until it listens. Nothing when it does not (it is stopped, and
// its standard error shown).
std::optional<Served> startServer(const std::string& server, const std::string& self, const Config& cfg) {
  char dirTemplate[] = "/tmp/wsc-soak-XXXXXX";
  Served s;
  s.dir = ::mkdtemp(dirTemplate);
  // The tag in the command line lets the run find its own commands among all processes.
  const std::string cmd = self + " --generate " + std::to_string(cfg.lines) + " --tag " + s.dir;
  s.pid = ::fork();
  if (s.pid == 0) {
    const int out = ::open((s.dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((s.dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    const std::string port = std::to_string(cfg.port);
    ::execl(server.c_str(), server.c_str(), "-port", port.c_str(), "-cmd", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    Client probe;
    if (probe.connect(cfg.port)) return s;
    std::this_thread::sleep_for(50ms);
  }
  stopServer(s);
  std::fprintf(stderr, "FAIL: the server did not listen\n%s", readFile(s.dir + "/stderr").c_str());
  return std::nullopt;
}

// What the rounds of load saw.
struct Load {
  Tally tally;
  std::atomic<long> peakRss{0};
  std::atomic<int> peakFds{0};
  std::array<long, 2> roundRss{};  // resident memory once the server settled after each round
};

// Two rounds of the same load: memory the allocator keeps after the first stays level
// through the second, while a leak grows with it.
void runRounds(const Options& opt, const Config& cfg, const Served& s, const ProcStats& base, Load& load) {
  load.peakRss = base.rssKiB;
  load.peakFds = base.fds;
  for (std::size_t round = 0; round < load.roundRss.size(); ++round) {
    const auto deadline = Clock::now() + std::chrono::seconds(opt.seconds) / 2;
    std::vector<std::thread> workers;
    for (int w = 0; w < opt.concurrency; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(opt.seed + static_cast<unsigned>(w));
        while (Clock::now() < deadline) {
          const auto kind = static_cast<Kind>(rng() % KindCount);
          const Outcome o = runSession(kind, cfg, rng);
          std::lock_guard lock(load.tally.m);
          ++load.tally.runs[kind];
          load.tally.bytes += o.bytes;
          if (!o.ok) {
            ++load.tally.failures[kind];
            ++load.tally.reasons[std::string(kinds[kind].name) + ": " + o.why];
          }
        }
      });
    }
    std::thread sampler([&] {
      while (Clock::now() < deadline) {
        load.peakRss = std::max(load.peakRss.load(), rssOf(s.pid));
        load.peakFds = std::max(load.peakFds.load(), countFds(s.pid));
        std::this_thread::sleep_for(250ms);
      }
    });
    for (auto& t : workers) t.join();
    sampler.join();
    load.roundRss[round] = settle(s.pid, base, s.dir, 20s).rssKiB;
  }
}

// The server once the load has gone, and what it wrote.
struct Aftermath {
  ProcStats end;
  int orphaned = 0;
  std::string endFds, zombies;
  bool alive = false, serves = false;
  std::string errText;
  int foreignLines = 0, forgedReasons = 0;
};

// Looks at the server after the load, stops it, and reads its log.
Aftermath observeAndStop(const Config& cfg, const Served& s, const ProcStats& base) {
  Aftermath a;
  a.end = settle(s.pid, base, s.dir, 20s);
  a.orphaned = orphans(s.pid, s.dir);
  a.endFds = fdKinds(s.pid);
  a.zombies = zombieNames(s.pid);
  a.alive = ::waitpid(s.pid, nullptr, WNOHANG) == 0;
  a.serves = a.alive && fullSession(cfg) == 0;
  stopServer(s);
  a.errText = readFile(s.dir + "/stderr");
  std::istringstream log(readFile(s.dir + "/stdout"));
  for (std::string line; std::getline(log, line);) {
    if (!serverLogLine(line)) ++a.foreignLines;
    if (line.find(forgedLine) != std::string::npos) ++a.forgedReasons;
  }
  return a;
}

// Prints the table of sessions and the server's figures; returns how many sessions failed.
int report(const Load& load, const ProcStats& base, const Aftermath& a) {
  int total = 0, failed = 0;
  std::printf("%-22s %8s %8s\n", "behaviour", "sessions", "failed");
  for (int k = 0; k < KindCount; ++k) {
    std::printf("%-22s %8d %8d\n", kinds[k].name, load.tally.runs[k], load.tally.failures[k]);
    total += load.tally.runs[k];
    failed += load.tally.failures[k];
  }
  for (const auto& [why, n] : load.tally.reasons) std::printf("  failure x%d: %s\n", n, why.c_str());
  std::printf("sessions: %d (%d failed); verified output bytes: %llu\n", total, failed,
              static_cast<unsigned long long>(load.tally.bytes));
  const auto empty = load.tally.reasons.find(std::string(kinds[V2Reader].name) + ": " + std::string(emptyEnding));
  std::printf("v2 readers told an empty end message: %d of %d\n", empty == load.tally.reasons.end() ? 0 : empty->second,
              load.tally.runs[V2Reader]);
  std::printf("descriptors: baseline %d, peak %d, end %d:%s\n", base.fds, load.peakFds.load(), a.end.fds,
              a.endFds.c_str());
  std::printf("children: baseline %d alive; end %d alive, %d finished and uncollected%s; orphaned commands %d\n",
              base.children, a.end.children, a.end.zombies, a.zombies.c_str(), a.orphaned);
  std::printf("resident memory: baseline %ld KiB, peak %ld KiB, after round 1 %ld KiB, after round 2 %ld KiB\n",
              base.rssKiB, load.peakRss.load(), load.roundRss[0], load.roundRss[1]);
  std::printf("server alive: %s; a new session served in full: %s\n", a.alive ? "yes" : "no", a.serves ? "yes" : "no");
  std::printf("log: %d lines showing a client's forged line inside a reason, %d lines not the server's own\n",
              a.forgedReasons, a.foreignLines);
  return failed;
}

// Every check that did not hold.
std::vector<std::string> problems(const Options& opt, int warm, int failed, const Load& load, const ProcStats& base,
                                  const Aftermath& a) {
  // Memory: back near the baseline, and no growth through the second round (which a leak
  // shows even where the allocator keeps some of what the first used). A sanitizer build
  // keeps freed memory in quarantine, so its runs pass a larger slack.
  const long rssSlack = opt.slackMiB > 0 ? opt.slackMiB * 1024 : std::max<long>(32 * 1024, base.rssKiB / 2);
  std::vector<std::string> out;
  if (warm != 0) out.push_back("the warm-up sessions failed");
  if (failed != 0) out.push_back(std::to_string(failed) + " sessions failed");
  if (!a.alive || !a.serves) out.push_back("the server no longer serves");
  if (a.end.fds > base.fds) out.push_back("descriptors above the baseline");
  if (a.end.zombies > 0 || a.end.children > base.children) out.push_back("children left behind");
  if (a.orphaned > 0) out.push_back("orphaned commands left behind");
  if (load.roundRss[1] > load.roundRss[0] + rssSlack) out.push_back("resident memory grew with the second round");
  if (load.roundRss[1] > base.rssKiB + rssSlack) out.push_back("resident memory did not come back near the baseline");
  if (a.foreignLines > 0) out.push_back("lines in the log that the server did not write");
  if (a.errText.find("Sanitizer") != std::string::npos || a.errText.find("runtime error") != std::string::npos) {
    out.push_back("sanitizer report on the server's standard error");
  }
  return out;
}

int soak(int argc, char** argv) {
  Options opt;
  opt.server = arg(argc, argv, "--server", "");
  if (opt.server.empty()) {
    std::fprintf(stderr, "usage: wsc_soak --server PATH [--seconds S] [--concurrency C] [--lines N] [--seed X]\n");
    return 2;
  }
  opt.seconds = std::atoi(arg(argc, argv, "--seconds", "25").c_str());
  opt.concurrency = std::atoi(arg(argc, argv, "--concurrency", "200").c_str());
  opt.seed = static_cast<unsigned>(std::atol(arg(argc, argv, "--seed", "12345").c_str()));
  opt.slackMiB = std::atol(arg(argc, argv, "--rss-slack-mib", "0").c_str());
  Config cfg;
  cfg.lines = std::atol(arg(argc, argv, "--lines", "20000").c_str());
  cfg.expected = expectedOutput(cfg.lines);
  cfg.inflateBomb = deflateRaw(std::string(std::size_t{64} << 20, '\0'));
  cfg.port = freePort();

  // Set-up: the server, and its baseline after a few sessions, so lazily made state
  // (threads, per-thread streams) is in it.
  char self[4096];
  const ssize_t selfLen = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLen <= 0) return 2;
  const auto served = startServer(opt.server, std::string(self, static_cast<std::size_t>(selfLen)), cfg);
  if (!served) return 1;
  int warm = 0;
  for (int i = 0; i < 3; ++i) warm += fullSession(cfg);
  const ProcStats base = settle(served->pid, ProcStats{1 << 30, 0, 1 << 30, 0}, served->dir, 5s);
  std::printf("soak: %d s, %d concurrent clients, %ld lines per session, seed %u, server pid %d\n", opt.seconds,
              opt.concurrency, cfg.lines, opt.seed, served->pid);

  // The rounds, then the verdict.
  Load load;
  runRounds(opt, cfg, *served, base, load);
  const Aftermath after = observeAndStop(cfg, *served, base);
  const int failed = report(load, base, after);
  const std::vector<std::string> found = problems(opt, warm, failed, load, base, after);
  if (found.empty()) {
    std::printf("soak: PASS\n");
    std::string rm = "rm -rf " + served->dir;
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", served->dir.c_str());
    return 0;
  }
  for (const auto& p : found) std::printf("soak: FAIL: %s\n", p.c_str());
  std::printf("server output kept in %s\n", served->dir.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) return generate(std::atol(argv[2]));
  ::signal(SIGPIPE, SIG_IGN);
  return soak(argc, argv);
}
