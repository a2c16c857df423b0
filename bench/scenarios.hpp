#pragma once
// The measuring loops: output streams, keystroke round trips, sessions piling up, silent
// connections. Each fails (throws) when the protocol or the terminal did not do its part.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "echo_path.hpp"
#include "ws_test_client.hpp"

namespace wsc::bench {

struct StreamFigures {
  std::uint64_t terminalBytes = 0;  // all sessions together
  std::uint64_t messages = 0;
  double seconds = 0;  // from the first connect to the last end of stream
};

using testclient::Protocol;

// Opens `sessions` sessions at once and reads each to its end. Under wsconsole.v2 each asks
// for a window of 4 MiB (and, with `hints`, for the echo hints, `het`, as the page does) and
// acknowledges all it has read after every read, and its stream must end with "exit 0" and a
// close frame 1000, which it answers.
StreamFigures streamOutput(std::uint16_t port, int sessions, bool deflate, Protocol protocol = Protocol::plain,
                           bool hints = false);

// Round trips of one byte through a session on `port` whose command prints "R" once raw;
// with `deflate`, compression is agreed and the keystrokes are sent compressed, as a browser
// sends them. Under v2 each key is an "i" message, and every echo is acknowledged after it
// came back; with `hints` the session asks for the echo hints first (`het`), whose `e` and `t`
// it reads past.
std::unique_ptr<EchoPath> sessionEcho(std::uint16_t port, bool deflate, Protocol protocol = Protocol::plain,
                                      bool hints = false);

// A session on `port` whose command floods its terminal and, when interrupted, prints "Z"
// (a trap, then the flood is over): once 1 MiB of the flood has come, the client sends Ctrl-C
// (under v2 an "i" message, with a window of 4 MiB asked for at the start and all output
// acknowledged after every read) and reads on until the "Z". Returns the seconds from the
// Ctrl-C to the "Z": the terminal has had it, and all output printed before it has come.
double interruptFlood(std::uint16_t port, Protocol protocol);

// One kind of session that the pile sets up: a WebSocket session or a bare terminal.
class SessionKind {
 public:
  virtual ~SessionKind() = default;
  // Starts session `i` and registers its descriptor with `epfd` (event data: i).
  virtual void begin(std::size_t i, int epfd) = 0;
  // Moves session `i` on after `events`; true once the probe came back through the command.
  virtual bool advance(std::size_t i, std::uint32_t events, int epfd) = 0;
  // Ends every session begun.
  virtual void endAll() = 0;
};

// A session of the server on `port` running `cat`: connect, handshake, probe (under v2 the
// probe's echo is acknowledged once it is back).
std::unique_ptr<SessionKind> serverSessions(std::uint16_t port, Protocol protocol = Protocol::plain);
// `cat` started directly on a new terminal: spawn, probe.
std::unique_ptr<SessionKind> bareSessions();

// Piles sessions up, keeping at most `inFlight` being set up and every finished one open. At
// each level N the last `inFlight` sessions (from N - inFlight to N) are timed from a quiet
// start; `atLevel` runs once N are open. Returns the set-up rate (sessions/s) per level.
std::vector<double> pileUp(SessionKind& kind, const std::vector<std::size_t>& levels,
                           std::size_t inFlight, const std::function<void(std::size_t)>& atLevel);

// Opens `count` wsconsole.v2 sessions on `port`, whose command prints more than a window, and
// reads from each until its window is full (the server's default, which the session keeps),
// acknowledging nothing. Returns their descriptors, for the caller to drop.
std::vector<int> fillWindows(std::uint16_t port, std::size_t count);

// Opens `count` TCP connections that send nothing, and returns once the server `pid` holds a
// descriptor for each. The connections stay open until the returned closer is called.
std::function<void()> openSilentConnections(std::uint16_t port, std::size_t count, pid_t pid);

}  // namespace wsc::bench
