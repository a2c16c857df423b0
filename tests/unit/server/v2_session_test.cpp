// Session::step on real objects: which connection the session is attached to, which ones are
// closed or dismissed, its grace period, its listing and its terminal, after each event.
#include "server/ws/v2/session.hpp"

#include <asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace wsc::server::ws::v2 {
namespace {

// A connection that records what the session does with it and sends nothing anywhere.
class FakeConn : public websocket::Conn {
 public:
  asio::awaitable<std::optional<websocket::Failure>> readMessage(websocket::Kind&, std::string&) override {
    co_return websocket::failure("not read in this test");
  }
  std::string_view subprotocol() const override { return v2::subprotocol; }
  asio::awaitable<std::optional<websocket::Failure>> sendText(std::string_view) override { co_return std::nullopt; }
  asio::awaitable<std::optional<websocket::Failure>> sendBinary(std::string_view) override { co_return std::nullopt; }
  asio::awaitable<std::optional<websocket::Failure>> sendClose(int, std::string_view) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> closeWithin(int code, std::string_view, std::chrono::steady_clock::duration) override {
    closeCodes.push_back(code);
    co_return;
  }
  asio::awaitable<void> letReaderIn() override { co_return; }
  void releaseBuffers() override {}
  asio::awaitable<void> drain() override { co_return; }
  void close() override { ++closes; }
  bool ended() override { return closes > 0; }
  std::optional<websocket::Failure> handOver(websocket::Handover&) override {
    return websocket::failure("not in this test");
  }

  int closes = 0;
  std::vector<int> closeCodes;
};

// A session on a pipe's read end for a terminal, listed in a registry of its own.
struct Harness {
  Harness() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ::close(fds[1]);
    session = std::make_shared<Session>(std::make_shared<PtyHandle>(io, fds[0]), registry);
    registry->add(session);
  }

  std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<Attachment>> connection(std::uint64_t delivered = 0) {
    auto conn = std::make_shared<FakeConn>();
    return {conn, std::make_shared<Attachment>(conn, delivered)};
  }

  void settle() {
    io.restart();
    io.poll();
  }

  bool listed() const { return registry->find(session->identity) != nullptr; }

  asio::io_context io;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<Session> session;
};

struct SessionSteps : ::testing::Test, Harness {};

TEST_F(SessionSteps, FirstConnectionGoesLiveThenDetachesAndAResumeAttachesAgain) {
  Session& s = *session;
  auto [conn1, first] = connection();
  s.step(Event::Connected, first);
  s.step(Event::IdentitySent, first);
  EXPECT_EQ(s.state(), (State{SessionPhase::Attached, Phase::Live, false}));
  EXPECT_TRUE(s.caughtUp());

  s.grace = std::chrono::seconds(60);
  s.step(Event::Dropped, first, {.grace = true});
  EXPECT_EQ(s.phase, SessionPhase::Detached);
  EXPECT_EQ(s.attached, nullptr);
  EXPECT_TRUE(first->superseded());
  EXPECT_EQ(conn1->closes, 1);
  ASSERT_NE(s.detachedWait, nullptr);
  EXPECT_TRUE(listed());
  EXPECT_EQ(s.broken(), std::nullopt);

  // The dropped connection's late events change nothing.
  s.step(Event::SendFailed, first);
  s.step(Event::Closed, first);
  EXPECT_EQ(s.phase, SessionPhase::Detached);

  auto [conn2, second] = connection();
  s.step(Event::Resumed, second);
  EXPECT_EQ(s.attached, second);
  EXPECT_EQ(s.detachedWait, nullptr);  // the grace period stopped
  settle();                            // the stopped wait ends nothing
  EXPECT_EQ(s.phase, SessionPhase::Attached);
  EXPECT_TRUE(listed());
  EXPECT_TRUE(s.pty->is_open());
  EXPECT_TRUE(conn2->closeCodes.empty());
}

TEST_F(SessionSteps, TakeOverDismissesThePreviousConnectionWith4001) {
  Session& s = *session;
  auto [conn1, first] = connection();
  s.step(Event::Connected, first);
  s.step(Event::IdentitySent, first);
  auto [conn2, second] = connection();
  s.step(Event::Resumed, second);
  settle();
  EXPECT_TRUE(first->superseded());
  EXPECT_EQ(conn1->closeCodes, std::vector<int>{4001});
  EXPECT_EQ(s.attached, second);
  EXPECT_EQ(second->phase(), Phase::Greeting);
  // The connection taken over then drops: the session stays with the new one.
  s.step(Event::Dropped, first, {.grace = true});
  EXPECT_EQ(s.attached, second);
  EXPECT_EQ(s.detachedWait, nullptr);
}

TEST_F(SessionSteps, TheGracePeriodRunsOutAndEndsTheSession) {
  Session& s = *session;
  auto [conn, a] = connection();
  s.step(Event::Connected, a);
  s.grace = std::chrono::seconds(0);  // the timer runs out at once
  s.step(Event::Dropped, a, {.grace = true});
  EXPECT_EQ(s.phase, SessionPhase::Detached);
  settle();
  EXPECT_EQ(s.phase, SessionPhase::Over);
  EXPECT_FALSE(listed());
  EXPECT_FALSE(s.pty->is_open());
  EXPECT_EQ(s.detachedWait, nullptr);
  // A resume that comes now is refused.
  auto [late, b] = connection();
  s.step(Event::Resumed, b);
  settle();
  EXPECT_EQ(late->closeCodes, std::vector<int>{1008});
  EXPECT_EQ(late->closes, 1);
  EXPECT_NE(s.attached, b);
}

TEST(SessionEnds, OnACloseFrameAndOnADropAfterTheEndWasTold) {
  for (const bool told : {false, true}) {
    SCOPED_TRACE(told ? "told" : "close frame");
    Harness fresh;
    Session& s = *fresh.session;
    auto [conn, a] = fresh.connection();
    s.step(Event::Connected, a);
    s.step(Event::IdentitySent, a);
    if (told) s.step(Event::EndTold, a);
    EXPECT_EQ(a->told(), told);
    s.step(told ? Event::Dropped : Event::Closed, a, {.grace = true});
    EXPECT_EQ(s.phase, SessionPhase::Over);
    EXPECT_FALSE(fresh.listed());
    EXPECT_FALSE(s.pty->is_open());
    EXPECT_EQ(conn->closes, 1);
    EXPECT_EQ(s.broken(), std::nullopt);
  }
}

TEST_F(SessionSteps, CatchingUpStartsOnlyWithOutputTheConnectionLacks) {
  Session& s = *session;
  s.kept.append("hello");
  s.window.sent(5);
  auto [conn, a] = connection(2);
  s.step(Event::Connected, a);
  s.step(Event::IdentitySent, a, {.behind = a->delivered() < s.window.sentTotal()});
  EXPECT_EQ(a->phase(), Phase::CatchingUp);
  EXPECT_FALSE(s.caughtUp());
  settle();  // the catch-up sends the three bytes and goes live
  EXPECT_EQ(a->delivered(), 5u);
  EXPECT_EQ(a->phase(), Phase::Live);
  EXPECT_TRUE(s.caughtUp());
}

TEST(SessionBroken, NamesTheBrokenRule) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  Session s(std::make_shared<PtyHandle>(io, fds[0]), std::make_shared<Registry>());
  EXPECT_NE(s.broken(), std::nullopt);  // attached, with no connection
  auto a = std::make_shared<Attachment>(std::make_shared<FakeConn>(), 0);
  s.attached = a;
  EXPECT_EQ(s.broken(), std::nullopt);
  a->supersede();
  EXPECT_NE(s.broken(), std::nullopt);  // attached to a connection it moved on from
  s.attached = nullptr;
  s.phase = SessionPhase::Detached;
  EXPECT_NE(s.broken(), std::nullopt);  // detached, with no grace period running
  s.detachedWait = std::make_shared<asio::steady_timer>(io);
  EXPECT_EQ(s.broken(), std::nullopt);
  s.phase = SessionPhase::Over;
  EXPECT_NE(s.broken(), std::nullopt);  // over, and still waiting
}

}  // namespace
}  // namespace wsc::server::ws::v2
