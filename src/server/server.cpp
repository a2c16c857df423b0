#include "server/server.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "base/scope_exit.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "pty/pty.hpp"
#include "server/idle_timer.hpp"
#include "server/ws/session.hpp"

namespace wsc::server {
namespace {

constexpr std::chrono::seconds idleLimit{15};

// The timer step of every request for /ws: the first one cancels the idle exit. A request
// that comes after another has cancelled it goes straight on; one that finds the exit already
// fired waits while the process ends.
asio::awaitable<void> idleTimerStep(IdleTimer& timer) {
  if (timer.stop() != IdleTimer::State::Fired) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

http::Handler consoleHandler(IdleTimer& timer, std::vector<std::string> words) {
  // The wsconsole.v2 sessions of this handler's connections, which a resume looks up.
  return [&timer, words = std::move(words), sessions = std::make_shared<ws::v2::Registry>()](
             http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    co_await idleTimerStep(timer);
    co_await ws::handleConnection(w, req, words, sessions);
  };
}

}  // namespace

std::optional<base::Failure> Start(const std::string& addr, const std::string& cmdline) {
  // The timer lives for the whole process: the watcher and late requests may still use it
  // after Start returns, until the fatal line ends the process.
  static IdleTimer idleTimer(idleLimit);
  const base::ScopeExit stopTimer([] { idleTimer.stop(); });
  http::Router router;
  // The command line is cut into words once; every session starts the same words.
  router.handle("/ws", consoleHandler(idleTimer, pty::splitWords(cmdline)));
  if (auto failed = startIdleWatcher(idleTimer)) return failed;
  pty::raiseOpenFileLimit();
  log::line("Listening on", addr);
  return http::listenAndServe(addr, router);
}

}  // namespace wsc::server
