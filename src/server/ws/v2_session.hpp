#pragma once
// The two pumps of a wsconsole.v2 session: typed messages both ways, output held to the
// client's window, and the command's end told before the close.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "pty/pty.hpp"
#include "server/ws/pump_steps.hpp"
#include "server/ws/v2_window.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws::v2 {

// What the two pumps share. Both run on the session's one strand, so it needs no lock: the
// output pump waits on `wake`, and whoever changes what it waits for cancels the wait.
struct Flow {
  explicit Flow(const asio::any_io_executor& ex) : wake(ex) {}
  OutputWindow window;
  asio::steady_timer wake;
  std::optional<pty::Ending> ending;  // how the command ended, once it is collected
  bool over = false;                  // the session has ended
};

// What to tell the collection of the command: how it ended reaches `flow` while the session
// lasts, and nothing once it has gone.
std::function<void(const pty::Ending&)> hearEnding(const std::shared_ptr<Flow>& flow);

// Runs the output pump on a task of its own and the input pump on this one, until the input
// side ends. The caller then hangs up the terminal and closes the connection.
asio::awaitable<void> relay(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<PtyHandle> pty,
                            std::shared_ptr<Flow> flow);

}  // namespace wsc::server::ws::v2
