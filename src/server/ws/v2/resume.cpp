#include "server/ws/v2/resume.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "http/router.hpp"
#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "server/ws/v2/input.hpp"
#include "server/ws/v2/message.hpp"
#include "server/ws/v2/session.hpp"

namespace wsc::server::ws::v2 {
namespace {

using namespace asio::experimental::awaitable_operators;

// How long a connection opened to resume has to send its request.
constexpr auto resumeWait = std::chrono::seconds(10);

std::optional<std::string_view> checkResume(Session& s, const ResumeRequest& r) {
  if (s.over() || !s.registry->find(s.identity)) return "wsconsole.v2: no such session";
  if (r.count > s.window.sentTotal()) return "wsconsole.v2: count beyond the output sent";
  if (r.count < s.kept.begin()) return "wsconsole.v2: output before the count is no longer kept";
  if (!s.registry->attach(s.identity)) return "wsconsole.v2: no such session";
  return std::nullopt;
}

// On the session's loop: the connection is attached to the session, detached or attached to
// another (which is dismissed). Everything from the checks to the switch runs without a wait,
// so of two connections racing for the session one is attached, then the other in its place.
void attach(const std::shared_ptr<Session>& session, const std::shared_ptr<websocket::Conn>& conn,
            const ResumeRequest& r) {
  Session& s = *session;
  if (const auto refusal = checkResume(s, r)) {
    asio::co_spawn(s.executor(), refuse(conn, *refusal), asio::detached);
    return;
  }
  (void)s.window.acknowledge(r.count);  // within the output sent: checked
  s.kept.acknowledge(s.window.acked());
  auto attachment = std::make_shared<Attachment>(conn, r.count);
  s.step(Event::Resumed, attachment);
  asio::co_spawn(s.executor(), serve(session, attachment), [attachment](std::exception_ptr) { attachment->close(); });
}

}  // namespace

bool wantsResume(std::string_view query) { return http::queryHas(query, "resume"); }

std::optional<std::string> windowInQuery(std::string_view query, std::uint64_t& window) {
  const auto value = http::queryParam(query, "window");
  if (!value) return std::nullopt;
  std::string asked = "w";
  asked.append(*value);
  ClientMessage m = parseClientMessage(asked);
  if (m.type == ClientMessage::Type::Fault) return std::move(m.fault);
  window = m.value;
  return std::nullopt;
}

asio::awaitable<void> refuse(std::shared_ptr<websocket::Conn> conn, std::string_view reason) {
  co_await refuse(std::make_shared<Attachment>(std::move(conn), 0), reason);
}

asio::awaitable<void> resume(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<Registry> sessions) {
  websocket::Kind kind;
  std::string msg;
  asio::steady_timer limit(co_await asio::this_coro::executor, resumeWait);
  auto first = co_await (conn->readMessage(kind, msg) || limit.async_wait(net::noThrow));
  if (first.index() == 1) {
    co_await refuse(conn, "wsconsole.v2: no resume in time");
    co_return;
  }
  if (const auto& failure = std::get<0>(first)) {
    logReadFailure(*failure);
    conn->close();
    co_return;
  }
  const auto request = parseResume(msg);
  if (!request) {
    co_await refuse(conn, "wsconsole.v2: malformed resume");
    co_return;
  }
  auto session = sessions->find(request->identity);
  if (!session) {
    co_await refuse(conn, "wsconsole.v2: no such session");
    co_return;
  }
  // The connection leaves this loop for the session's, between messages and with nothing on
  // its way out (a pong, say), and goes on there as the same connection.
  co_await conn->drain();
  websocket::Handover handover;
  if (const auto failed = conn->handOver(handover)) {
    log::line("Error reading from websocket:", failed->text);
    conn->close();
    co_return;
  }
  const asio::any_io_executor ex = session->executor();
  asio::post(ex, [session = std::move(session), handover = std::move(handover), r = *request]() mutable {
    attach(session, websocket::makeConn(session->executor(), std::move(handover)), r);
  });
}

}  // namespace wsc::server::ws::v2
