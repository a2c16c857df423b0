#pragma once
// The steps that the pumps of both protocols share: writing input to the terminal, the
// failure texts of terminal operations, and the log line of a failed WebSocket read.
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "websocket/websocket.hpp"

namespace wsc::server::ws {

// The controller side of a session's terminal.
using PtyHandle = asio::posix::stream_descriptor;

// Runs `f` when the session task leaves the scope, whichever way it leaves: a session that
// an exception ends still hangs up its terminal and closes its connection.
template <typename F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { f_(); }

 private:
  F f_;
};

// A message this large is not worth keeping the memory of once it has been written.
inline constexpr std::size_t keptInputCapacity = 64 * 1024;

// Whether a terminal operation failed because the session closed the handle.
bool closedHere(const std::error_code& ec);

// The failure text of a terminal operation, as the log shows it.
std::string ptyError(const char* op, const std::error_code& ec);

// A client that closes normally ends its session silently; going away, a vanished
// connection and every other failure are logged.
void logReadFailure(const websocket::Failure& f);

// Writes what the terminal takes of `input` now. Returns "" or the failure's text as the log
// shows it; `input` keeps what is left.
std::string writeInputNow(PtyHandle& pty, std::string_view& input);

// Writes the rest of `input`, which the terminal did not take at once. Returns "" or the
// failure's text as the log shows it.
asio::awaitable<std::string> writeInputLater(websocket::Conn& conn, PtyHandle& pty, std::string_view input);

}  // namespace wsc::server::ws
