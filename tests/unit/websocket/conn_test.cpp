// The connection over a real TCP socket pair: messages, control frames, closing and failures.
#include "websocket/conn.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "log/log.hpp"

namespace wsc::websocket {
namespace {

using testing::clientFrame;
using testing::closeBody;
using testing::SocketPair;

struct ReadResult {
  std::optional<Failure> failure;
  Kind kind = Kind::Binary;
  std::string data;
};

class ConnTest : public ::testing::Test {
 protected:
  void open(ConnOptions options = {}) {
    std::error_code ignored;
    addrs_ = endpointText(pair_.server.local_endpoint(ignored)) + "->" + endpointText(pair_.server.remote_endpoint(ignored));
    conn_ = makeConn(std::move(pair_.server), options);
  }
  void TearDown() override {
    if (conn_) pair_.onServer([this] { conn_->close(); });
  }

  std::future<ReadResult> startRead() {
    auto conn = conn_;
    return pair_.start([conn]() -> asio::awaitable<ReadResult> {
      ReadResult r;
      r.failure = co_await conn->readMessage(r.kind, r.data);
      co_return r;
    });
  }
  ReadResult read() {
    auto f = startRead();
    return SocketPair::get(f);
  }
  std::future<std::optional<Failure>> startSend(std::string payload) {
    auto conn = conn_;
    return pair_.start([conn, payload]() -> asio::awaitable<std::optional<Failure>> {
      co_return co_await conn->sendText(payload);
    });
  }
  std::optional<Failure> send(std::string payload) {
    auto f = startSend(std::move(payload));
    return SocketPair::get(f);
  }

  SocketPair pair_;
  std::shared_ptr<Conn> conn_;
  std::string addrs_;  // "127.0.0.1:P->127.0.0.1:Q" as the server sees it
};

TEST_F(ConnTest, ReadsTextAndBinaryMessages) {
  open();
  pair_.send(clientFrame(0x81, "hello") + clientFrame(0x82, std::string("\0\xff", 2)) + clientFrame(0x81, ""));
  auto r = read();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.kind, Kind::Text);
  EXPECT_EQ(r.data, "hello");
  r = read();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.kind, Kind::Binary);
  EXPECT_EQ(r.data, std::string("\0\xff", 2));
  r = read();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.data, "");
}

TEST_F(ConnTest, JoinsFragmentsAndAnswersPingBetweenThem) {
  open();
  pair_.send(clientFrame(0x01, "ab") + clientFrame(0x89, "are you there") + clientFrame(0x8A, "stray pong") +
             clientFrame(0x00, "cd") + clientFrame(0x80, "ef"));
  auto r = read();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.kind, Kind::Text);
  EXPECT_EQ(r.data, "abcdef");
  auto pong = pair_.receiveFrame();
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_EQ(pong.payload, "are you there");
}

TEST_F(ConnTest, ReadsLargeMessagesAcrossManyNetworkReads) {
  open();
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] { pair_.send(clientFrame(0x02, big.substr(0, 5000)) + clientFrame(0x80, big.substr(5000))); });
  auto r = read();
  writer.join();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.kind, Kind::Binary);
  EXPECT_EQ(r.data, big);
}

TEST_F(ConnTest, SendsEachMessageAsOneUnmaskedTextFrame) {
  open();
  for (std::size_t size : {0, 125, 126, 65535, 65536, 200000}) {
    std::string payload(size, 'p');
    auto sent = startSend(payload);
    auto frame = pair_.receiveFrame();
    EXPECT_FALSE(SocketPair::get(sent)) << size;
    EXPECT_EQ(frame.first, 0x81) << size;
    EXPECT_FALSE(frame.masked);
    EXPECT_EQ(frame.payload, payload) << size;
  }
}

// How the lengths are encoded on the wire, byte for byte.
TEST_F(ConnTest, EncodesLengthsInTheShortestForm) {
  open();
  EXPECT_FALSE(send(std::string(125, 'a')));
  EXPECT_EQ(pair_.receive(2), "\x81\x7d");
  pair_.receive(125);
  EXPECT_FALSE(send(std::string(126, 'a')));
  EXPECT_EQ(pair_.receive(4), std::string("\x81\x7e\x00\x7e", 4));
  pair_.receive(126);
  EXPECT_FALSE(send(std::string(65536, 'a')));
  EXPECT_EQ(pair_.receive(10), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  pair_.receive(65536);
}

struct CloseCase {
  std::string payload;      // of the client's close frame
  std::string reply;        // payload of the close frame sent back
  std::string text;         // the read failure's text
  int code;                 // the read failure's close code (0: not a close report)
};

TEST_F(ConnTest, AnswersCloseFrames) {
  const std::vector<CloseCase> cases = {
      {closeBody(1000), closeBody(1000), "websocket: close 1000", 1000},
      {closeBody(1000, "done"), closeBody(1000), "websocket: close 1000: done", 1000},
      {closeBody(1001, "bye"), closeBody(1001), "websocket: close 1001 (going away): bye", 1001},
      {"", "", "websocket: close 1005", 1005},
      {"x", "", "websocket: close 1005", 1005},
      {closeBody(1003), closeBody(1003), "websocket: close 1003", 1003},
      {closeBody(1007), closeBody(1007), "websocket: close 1007", 1007},
      {closeBody(1013), closeBody(1013), "websocket: close 1013", 1013},
      {closeBody(3000), closeBody(3000), "websocket: close 3000", 3000},
      {closeBody(4999, "\xc3\xa9t\xc3\xa9"), closeBody(4999), "websocket: close 4999: \xc3\xa9t\xc3\xa9", 4999},
      {closeBody(999), closeBody(1002, "bad close code 999"), "websocket: bad close code 999", 0},
      {closeBody(1004), closeBody(1002, "bad close code 1004"), "websocket: bad close code 1004", 0},
      {closeBody(1005), closeBody(1002, "bad close code 1005"), "websocket: bad close code 1005", 0},
      {closeBody(1006), closeBody(1002, "bad close code 1006"), "websocket: bad close code 1006", 0},
      {closeBody(1014), closeBody(1002, "bad close code 1014"), "websocket: bad close code 1014", 0},
      {closeBody(1015), closeBody(1002, "bad close code 1015"), "websocket: bad close code 1015", 0},
      {closeBody(2999), closeBody(1002, "bad close code 2999"), "websocket: bad close code 2999", 0},
      {closeBody(5000), closeBody(1002, "bad close code 5000"), "websocket: bad close code 5000", 0},
      {closeBody(1000, "\xc3"), closeBody(1002, "invalid utf8 payload in close frame"),
       "websocket: invalid utf8 payload in close frame", 0},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    std::shared_ptr<Conn> conn = makeConn(std::move(pair.server), {});
    pair.send(clientFrame(0x88, c.payload));
    auto f = pair.start([conn]() -> asio::awaitable<ReadResult> {
      ReadResult r;
      r.failure = co_await conn->readMessage(r.kind, r.data);
      co_return r;
    });
    auto r = SocketPair::get(f);
    ASSERT_TRUE(r.failure) << c.text;
    EXPECT_EQ(r.failure->text, c.text);
    EXPECT_EQ(r.failure->closeCode, c.code) << c.text;
    // The reply is on the wire before the read returns.
    auto reply = pair.receiveFrame();
    EXPECT_EQ(reply.first, 0x88) << c.text;
    EXPECT_EQ(reply.payload, c.reply) << c.text;
    pair.onServer([conn] { conn->close(); });
  }
}

TEST_F(ConnTest, SendAfterCloseFrameFailsWithCloseSent) {
  open();
  pair_.send(clientFrame(0x88, closeBody(1000)));
  EXPECT_EQ(read().failure->closeCode, 1000);
  auto f = send("late");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "websocket: close sent");
  EXPECT_EQ(send("later")->text, "websocket: close sent");
}

TEST_F(ConnTest, EndOfStreamIsAbnormalClosure) {
  for (std::string partial : {std::string(), clientFrame(0x81, "hello").substr(0, 4), clientFrame(0x81, "hello").substr(0, 8)}) {
    SocketPair pair;
    std::shared_ptr<Conn> conn = makeConn(std::move(pair.server), {});
    pair.send(partial);
    pair.client.shutdown(asio::socket_base::shutdown_send);
    auto f = pair.start([conn]() -> asio::awaitable<ReadResult> {
      ReadResult r;
      r.failure = co_await conn->readMessage(r.kind, r.data);
      co_return r;
    });
    auto r = SocketPair::get(f);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->text, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(r.failure->closeCode, 1006);
    EXPECT_EQ(r.failure->closeReason, "unexpected EOF");
    pair.onServer([conn] { conn->close(); });
  }
}

TEST_F(ConnTest, CloseEndsPendingReadAndLaterSends) {
  open();
  auto pending = startRead();
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pair_.onServer([this] {
    conn_->close();
    conn_->close();  // harmless
  });
  auto r = SocketPair::get(pending);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "read tcp " + addrs_ + ": use of closed network connection");
  EXPECT_FALSE(r.failure->isClose());
  EXPECT_EQ(send("x")->text, "write tcp " + addrs_ + ": use of closed network connection");
  EXPECT_TRUE(pair_.clientSeesEnd());
}

TEST_F(ConnTest, ResetByPeerIsANetworkError) {
  open();
  pair_.client.set_option(asio::socket_base::linger(true, 0));
  pair_.client.close();
  auto r = read();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "read tcp " + addrs_ + ": connection reset by peer");
}

TEST_F(ConnTest, FailedWriteFailsEveryLaterSend) {
  open();
  pair_.client.set_option(asio::socket_base::linger(true, 0));
  pair_.client.close();
  std::optional<Failure> first;
  for (int i = 0; i < 100 && !first; ++i) {
    first = send(std::string(1000, 'x'));
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->text == "write tcp " + addrs_ + ": connection reset by peer" ||
              first->text == "write tcp " + addrs_ + ": broken pipe")
      << first->text;
  EXPECT_EQ(send("again")->text, first->text);
}

}  // namespace
}  // namespace wsc::websocket
