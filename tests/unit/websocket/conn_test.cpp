// The connection over a real TCP socket pair: messages, control frames, closing and failures.
#include "websocket/websocket.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "harness.hpp"
#include "log/log.hpp"
#include "net/address_text.hpp"
#include "ws_test_client.hpp"

namespace wsc::websocket {
namespace {

using testclient::deflateRaw;
using testclient::frameBytes;
using testclient::inflateRaw;
using testing::closeBody;
using testing::malformedFrames;
using testing::SocketPair;

// What one readMessage call gave. The failure is empty on success. The kind starts as Binary, so a
// test that expects Text passes only if the read really set it.
struct ReadResult {
  std::optional<Failure> failure;
  Kind kind = Kind::Binary;
  std::string data;
};

// A connection on the server end of a socket pair, with the client end in the test's hands.
class Peer {
 public:
  explicit Peer(ConnOptions options = {}) {
    std::error_code ignored;
    // The address text is taken before the next line moves the socket into the connection, because
    // pair.server has no endpoints afterwards. The order is local, then remote, as in the
    // connection's "read tcp A->B" errors. A failed lookup goes into the ignored error code
    // instead of throwing.
    addrs = net::endpointText(pair.server.local_endpoint(ignored)) + "->" + net::endpointText(pair.server.remote_endpoint(ignored));
    conn = makeConn(std::move(pair.server), options);
  }
  // Closes on the server's side before the members go, which also ends a read that a test left
  // pending. Tests that closed already come through here a second time, so close() has to bear
  // being repeated.
  ~Peer() { close(); }

  // Starts a read and returns at once, for tests that must act while it waits. The coroutine works
  // on its own shared_ptr to the connection and fills a local result, so it does not reach into
  // the Peer.
  std::future<ReadResult> startRead() {
    auto c = conn;
    return pair.start([c]() -> asio::awaitable<ReadResult> {
      ReadResult r;
      r.failure = co_await c->readMessage(r.kind, r.data);
      co_return r;
    });
  }
  // Blocks the test thread until a message or a failure arrives. What the read needs must
  // therefore be on its way already, or come from another thread.
  ReadResult read() {
    auto f = startRead();
    return SocketPair::get(f);
  }
  // A ready future means that the connection accepted the message or failed it, not that the
  // client has received it. The payload is copied into the coroutine, so the caller's string may
  // go away.
  std::future<std::optional<Failure>> startSend(std::string payload) {
    auto c = conn;
    return pair.start([c, payload]() -> asio::awaitable<std::optional<Failure>> { co_return co_await c->sendText(payload); });
  }
  std::optional<Failure> send(std::string payload) {
    auto f = startSend(std::move(payload));
    return SocketPair::get(f);
  }
  // The connection belongs to the server's event loop, so close() runs there and not on the test
  // thread.
  void close() {
    pair.onServer([this] { conn->close(); });
  }

  // Declared before conn, so it is destroyed after it. Once the constructor has run, pair.server
  // is moved from and just the client end and the loop are of use.
  SocketPair pair;
  std::shared_ptr<Conn> conn;
  std::string addrs;  // "127.0.0.1:P->127.0.0.1:Q" as the server sees it
};

// Holds one connection per test. The Peer sits in an optional so that a test can choose its
// options first: open() must come before any other helper, as they dereference peer_ unchecked.
// Tests that need a new connection per case make their own Peer instead.
class ConnTest : public ::testing::Test {
 protected:
  void open(ConnOptions options = {}) { peer_.emplace(options); }
  ReadResult read() { return peer_->read(); }
  std::future<ReadResult> startRead() { return peer_->startRead(); }
  std::optional<Failure> send(std::string payload) { return peer_->send(std::move(payload)); }
  std::future<std::optional<Failure>> startSend(std::string payload) { return peer_->startSend(std::move(payload)); }

  std::optional<Peer> peer_;
};

// All three frames go out in one write, so later reads may have to be served from bytes that an
// earlier one took in. 0x81 is a final text frame and 0x82 a final binary one. The explicit length
// 2 keeps the NUL byte in the payload, and an empty frame still counts as a message.
TEST_F(ConnTest, ReadsTextAndBinaryMessages) {
  open();
  peer_->pair.send(frameBytes(0x81, "hello") + frameBytes(0x82, std::string("\0\xff", 2)) + frameBytes(0x81, ""));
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

// 0x01 opens a text message without the final bit, 0x00 continues it and 0x80 ends it, giving "ab"
// + "cd" + "ef" as one read. Control frames may stand between fragments: the ping is answered with
// its own payload, while the unasked pong must neither disturb the message nor be answered.
TEST_F(ConnTest, JoinsFragmentsAndAnswersPingBetweenThem) {
  open();
  peer_->pair.send(frameBytes(0x01, "ab") + frameBytes(0x89, "are you there") + frameBytes(0x8A, "stray pong") +
             frameBytes(0x00, "cd") + frameBytes(0x80, "ef"));
  auto r = read();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.kind, Kind::Text);
  EXPECT_EQ(r.data, "abcdef");
  auto pong = peer_->pair.receiveFrame();
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_EQ(pong.payload, "are you there");
}

TEST_F(ConnTest, ReadsLargeMessagesAcrossManyNetworkReads) {
  open();
  std::string big(300000, 'x');
  // A repeating alphabet instead of one letter, so that bytes lost or swapped between network
  // reads change the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // 300000 bytes may exceed what the sockets buffer. Sent from the test thread, the write could
  // block before the read that drains it had begun.
  std::thread writer([&] { peer_->pair.send(frameBytes(0x02, big.substr(0, 5000)) + frameBytes(0x80, big.substr(5000))); });
  auto r = read();
  // Joined before the first assertion, because a failing ASSERT returns from the test and
  // destroying a joinable thread terminates the program.
  writer.join();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.kind, Kind::Binary);
  EXPECT_EQ(r.data, big);
}

TEST_F(ConnTest, SendsEachMessageAsOneUnmaskedTextFrame) {
  open();
  // The sizes sit on both sides of each change in the length encoding: 125 is the last that fits
  // the 7-bit field, 126 to 65535 take 16 bits, and 65536 is the first to need 64.
  for (std::size_t size : {0, 125, 126, 65535, 65536, 200000}) {
    std::string payload(size, 'p');
    // Started without waiting, since a large payload may fill the sockets. The frame is received
    // first and the send's result is collected after that.
    auto sent = startSend(payload);
    auto frame = peer_->pair.receiveFrame();
    EXPECT_FALSE(SocketPair::get(sent)) << size;
    EXPECT_EQ(frame.first, 0x81) << size;
    EXPECT_FALSE(frame.masked);
    EXPECT_EQ(frame.payload, payload) << size;
  }
}

// How the lengths are encoded on the wire, byte for byte.
TEST_F(ConnTest, EncodesLengthsInTheShortestForm) {
  // 125 fits in the second byte as 0x7d. 126 needs the marker 0x7e and two bytes, 00 7e. 65536
  // needs the marker 0x7f and eight bytes ending in 01 00 00. The mask bit is clear in all three.
  // Each payload is received in full so that the next receive begins at a header.
  open();
  EXPECT_FALSE(send(std::string(125, 'a')));
  EXPECT_EQ(peer_->pair.receive(2), "\x81\x7d");
  peer_->pair.receive(125);
  EXPECT_FALSE(send(std::string(126, 'a')));
  EXPECT_EQ(peer_->pair.receive(4), std::string("\x81\x7e\x00\x7e", 4));
  peer_->pair.receive(126);
  EXPECT_FALSE(send(std::string(65536, 'a')));
  EXPECT_EQ(peer_->pair.receive(10), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  peer_->pair.receive(65536);
}

// One close frame from the client and its two results: what goes back on the wire and what the
// reader is told. They differ, as the reply to an accepted code leaves out the client's reason
// while the failure text keeps it.
struct CloseCase {
  std::string payload;      // of the client's close frame
  std::string reply;        // payload of the close frame sent back
  std::string text;         // the read failure's text
  int code;                 // the read failure's close code (0: not a close report)
};

TEST_F(ConnTest, AnswersCloseFrames) {
  // Three groups. An accepted code is echoed without its reason. A payload under two bytes cannot
  // hold a code, so it is reported as 1005 and answered with an empty close frame. A code that may
  // not appear on the wire, or a reason that is not UTF-8 such as the lone lead byte c3, is
  // answered with 1002 and the fault, and is no close report: its code is 0.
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
    // A new connection per case, since a close frame ends the one it arrives on.
    Peer peer;
    peer.pair.send(frameBytes(0x88, c.payload));
    auto r = peer.read();
    ASSERT_TRUE(r.failure) << c.text;
    EXPECT_EQ(r.failure->text, c.text);
    EXPECT_EQ(r.failure->closeCode, c.code) << c.text;
    // The reply is on the wire before the read returns.
    auto reply = peer.pair.receiveFrame();
    EXPECT_EQ(reply.first, 0x88) << c.text;
    EXPECT_EQ(reply.payload, c.reply) << c.text;
  }
}

// By the time read() returns, the reply has gone out, so our side of the closing is done and no
// data frame may follow it. The second send shows that the refusal lasts.
TEST_F(ConnTest, SendAfterCloseFrameFailsWithCloseSent) {
  open();
  peer_->pair.send(frameBytes(0x88, closeBody(1000)));
  EXPECT_EQ(read().failure->closeCode, 1000);
  auto f = send("late");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "websocket: close sent");
  EXPECT_EQ(send("later")->text, "websocket: close sent");
}

// Binary messages go out like text ones; a close frame queued by the sender follows every
// message sent before it, later sends fail, and the client's answer ends reading as a close
// report without a second close frame from us.
TEST_F(ConnTest, SendsBinaryMessagesAndClosesBehindThem) {
  open();
  auto conn = peer_->conn;
  // One coroutine makes all four calls, which fixes their order. An earlier failure would be
  // returned in place of the last one, so the text checked below also tells whether the first
  // three went through. The 70000-byte message puts a large frame ahead of the close frame.
  auto sent = peer_->pair.start([conn]() -> asio::awaitable<std::optional<Failure>> {
    if (auto f = co_await conn->sendBinary(std::string("o\0\xff", 3))) co_return f;
    if (auto f = co_await conn->sendBinary(std::string(70000, 'b'))) co_return f;
    if (auto f = co_await conn->sendClose(1000, "")) co_return f;
    co_return co_await conn->sendText("after");
  });
  auto late = SocketPair::get(sent);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text, "websocket: close sent");
  auto first = peer_->pair.receiveFrame();
  EXPECT_EQ(first.first, 0x82);
  EXPECT_EQ(first.payload, std::string("o\0\xff", 3));
  auto second = peer_->pair.receiveFrame();
  EXPECT_EQ(second.first, 0x82);
  EXPECT_EQ(second.payload, std::string(70000, 'b'));
  auto close = peer_->pair.receiveFrame();
  EXPECT_EQ(close.first, 0x88);
  EXPECT_EQ(close.payload, closeBody(1000));

  // Our close frame is already out, so the ping must stay unanswered and the client's close frame
  // just ends the read.
  peer_->pair.send(frameBytes(0x89, "ping") + frameBytes(0x88, closeBody(1000)));
  auto r = read();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->closeCode, 1000);
  // The test closes the socket itself, so that the client meets the end of the stream. A stray
  // pong or close frame would have to come before that end.
  peer_->close();
  EXPECT_TRUE(peer_->pair.clientSeesEnd());  // no pong and no second close frame came
}

TEST_F(ConnTest, EndOfStreamIsAbnormalClosure) {
  // The masked "hello" frame has 2 header bytes, 4 mask bytes and 5 payload bytes. The stream thus
  // ends at a frame boundary, after 4 bytes inside the mask, and after 8 bytes with two payload
  // bytes read. Without a close frame even the first is abnormal.
  for (std::string partial : {std::string(), frameBytes(0x81, "hello").substr(0, 4), frameBytes(0x81, "hello").substr(0, 8)}) {
    Peer peer;
    peer.pair.send(partial);
    // Shuts just the sending half, which the server sees as an orderly end of stream and not as a
    // reset.
    peer.pair.client.shutdown(asio::socket_base::shutdown_send);
    auto r = peer.read();
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->text, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(r.failure->closeCode, 1006);
    EXPECT_EQ(r.failure->closeReason, "unexpected EOF");
  }
}

TEST_F(ConnTest, CloseEndsPendingReadAndLaterSends) {
  open();
  auto pending = startRead();
  // Nothing was sent, so the read must still be waiting after 50 ms. Otherwise the close below
  // would not be what ends it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  peer_->pair.onServer([this] {
    peer_->conn->close();
    peer_->conn->close();  // harmless
  });
  auto r = SocketPair::get(pending);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "read tcp " + peer_->addrs + ": use of closed network connection");
  EXPECT_FALSE(r.failure->isClose());
  EXPECT_EQ(send("x")->text, "write tcp " + peer_->addrs + ": use of closed network connection");
  EXPECT_TRUE(peer_->pair.clientSeesEnd());
}

TEST_F(ConnTest, ResetByPeerIsANetworkError) {
  open();
  // Lingering for zero seconds makes close() send a reset instead of the orderly end, so the
  // server gets an error and not an end of stream.
  peer_->pair.client.set_option(asio::socket_base::linger(true, 0));
  peer_->pair.client.close();
  auto r = read();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "read tcp " + peer_->addrs + ": connection reset by peer");
}

TEST_F(ConnTest, FailedWriteFailsEveryLaterSend) {
  open();
  peer_->pair.client.set_option(asio::socket_base::linger(true, 0));
  peer_->pair.client.close();
  std::optional<Failure> first;
  // The first sends may succeed, as a message can be accepted before the reset shows up in a
  // write. The loop tries up to 100 times with 5 ms between, about half a second of waiting.
  for (int i = 0; i < 100 && !first; ++i) {
    first = send(std::string(1000, 'x'));
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first);
  // Which of the two errors comes depends on whether the write meets the reset itself or a socket
  // already broken by it.
  EXPECT_TRUE(first->text == "write tcp " + peer_->addrs + ": connection reset by peer" ||
              first->text == "write tcp " + peer_->addrs + ": broken pipe")
      << first->text;
  // The text is the same as before, whichever it was: the connection keeps its first write failure
  // and repeats it.
  EXPECT_EQ(send("again")->text, first->text);
}

// The fault is used twice, with the prefix "websocket: " in the read failure and bare as the
// reason behind code 1002. It is no close report, because we ended the connection and not the
// client. Our close frame is out by then, so a later send is refused as after an ordinary closing.
TEST(ConnProtocol, AnswersMalformedFramesWith1002) {
  for (const auto& c : malformedFrames()) {
    Peer peer(ConnOptions{.compression = c.compression});
    peer.pair.send(c.frames);
    auto r = peer.read();
    ASSERT_TRUE(r.failure) << c.fault;
    EXPECT_EQ(r.failure->text, "websocket: " + c.fault);
    EXPECT_FALSE(r.failure->isClose());
    auto close = peer.pair.receiveFrame();
    EXPECT_EQ(close.first, 0x88);
    EXPECT_EQ(close.payload, closeBody(1002, c.fault));
    EXPECT_EQ(peer.send("x")->text, "websocket: close sent");
  }
}

TEST(ConnProtocol, ImpossibleLengthFailsWithoutACloseFrame) {
  Peer peer;
  // 0xFF is the mask bit and the marker for a 64-bit length. The length 80 00 00 00 00 00 00 01 is
  // 2^63 + 1, more than a signed 64-bit number can hold. The text equals that of a message past
  // the limit, but here no close frame is sent.
  peer.pair.send(std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "mask");
  auto r = peer.read();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "websocket: read limit exceeded");
  peer.close();
  EXPECT_TRUE(peer.pair.clientSeesEnd());  // no close frame came before the end
}

TEST(ConnProtocol, MessagePastTheBoundGets1009) {
  Peer peer(ConnOptions{.readLimit = 1000});
  // The limit is inclusive and counts whole messages: exactly 1000 bytes pass, while the fragments
  // of 600 and 401 fit one by one but make 1001 together.
  peer.pair.send(frameBytes(0x81, std::string(1000, 'a')) + frameBytes(0x01, std::string(600, 'b')) +
                 frameBytes(0x80, std::string(401, 'c')));
  EXPECT_EQ(peer.read().data.size(), 1000u);
  auto r = peer.read();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "websocket: read limit exceeded");
  auto close = peer.pair.receiveFrame();
  EXPECT_EQ(close.first, 0x88);
  EXPECT_EQ(close.payload, closeBody(1009));
  // Reading again gives the same failure.
  EXPECT_EQ(peer.read().failure->text, "websocket: read limit exceeded");
}

TEST(ConnCompression, InflatesCompressedMessagesAndTakesOthersAsTheyAre) {
  Peer peer(ConnOptions{.compression = true});
  const std::string text = "ls -la /usr/share/doc | less\r";
  const std::string z = deflateRaw(text);
  // Whole; in fragments (RSV1 on the first only); uncompressed; with a ping in the middle.
  peer.pair.send(frameBytes(0xC1, z) + frameBytes(0x41, z.substr(0, 5)) + frameBytes(0x89, "p") +
                 frameBytes(0x80, z.substr(5)) + frameBytes(0x82, "plain"));
  for (const std::string& expected : {text, text, std::string("plain")}) {
    auto r = peer.read();
    // The streamed text is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(r.data, expected);
  }
  EXPECT_EQ(peer.pair.receiveFrame().payload, "p");  // the pong is never compressed
}

TEST(ConnCompression, SendsCompressedFramesWithRsv1) {
  Peer peer(ConnOptions{.compression = true});
  // Even an empty message and a two-byte prompt go out with RSV1 set. Each is inflated by itself,
  // so none may refer back to data of the message before it.
  for (const std::string& message : {std::string(), std::string("$ "), std::string(1024, 'x'), std::string(100000, 'y')}) {
    EXPECT_FALSE(peer.send(message));
    auto frame = peer.pair.receiveFrame();
    EXPECT_EQ(frame.first, 0xC1);
    EXPECT_EQ(inflateRaw(frame.payload), message);
  }
}

TEST(ConnCompression, CompressesBinaryMessagesButNeverCloseFrames) {
  Peer peer(ConnOptions{.compression = true});
  auto conn = peer.conn;
  const std::string payload = "o" + std::string(5000, 'z');
  auto sent = peer.pair.start([conn, payload]() -> asio::awaitable<std::optional<Failure>> {
    if (auto f = co_await conn->sendBinary(payload)) co_return f;
    // The reason has 39 bytes, well under the 123 that fit beside the two-byte code, so it must
    // arrive whole. RSV1 is for data frames, which is why 0x88 is expected and not 0xC8.
    co_return co_await conn->sendClose(1008, "wsconsole.v2: unknown message type 0x7a");
  });
  EXPECT_FALSE(SocketPair::get(sent));
  auto frame = peer.pair.receiveFrame();
  EXPECT_EQ(frame.first, 0xC2);
  EXPECT_EQ(inflateRaw(frame.payload), payload);
  auto close = peer.pair.receiveFrame();
  EXPECT_EQ(close.first, 0x88);
  EXPECT_EQ(close.payload, closeBody(1008) + "wsconsole.v2: unknown message type 0x7a");
}

TEST(ConnCompression, FailedInflateSendsNoCloseFrame) {
  Peer peer(ConnOptions{.compression = true});
  // The low three bits of the first byte are a final-block bit and block type 3, which deflate
  // does not have. The error text is the inflater's own, without the "websocket: " prefix, and the
  // connection sends no close frame for it.
  peer.pair.send(frameBytes(0xC1, "\xff\xff\xff"));
  auto r = peer.read();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "inflate: invalid block type");
  EXPECT_FALSE(r.failure->isClose());
  peer.close();
  EXPECT_TRUE(peer.pair.clientSeesEnd());
}

TEST(ConnCompression, SmallMessageInflatingPastTheBoundGets1009) {
  Peer peer(ConnOptions{.compression = true});
  // One byte past the largest message, yet under 100 KB on the wire. The frame's own length is far
  // within the limit, so the excess shows only while inflating.
  const std::string bomb = deflateRaw(std::string(frame::maxMessageSize + 1, '\0'));
  ASSERT_LT(bomb.size(), 100u * 1024);
  std::thread writer([&] { peer.pair.send(frameBytes(0xC2, bomb)); });
  auto r = peer.read();
  writer.join();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text, "websocket: read limit exceeded");
  EXPECT_EQ(peer.pair.receiveFrame().payload, closeBody(1009));
}

// The read is started first because pings are handled while a read is running. Without it nobody
// would take the ping off the socket.
TEST(ConnWriting, PongSlipsInWhileDataSendsAreQueued) {
  Peer peer;
  auto reading = peer.startRead();
  // One sender, as the output pump: each send returns once its frame is queued. 12 MB is
  // more than the sockets hold, so the sender is still held when the ping arrives.
  constexpr int messages = 4000;
  auto conn = peer.conn;
  auto sending = peer.pair.start([conn]() -> asio::awaitable<int> {
    int failures = 0;
    for (int i = 0; i < messages; ++i) {
      // The letter changes with the message number, so the receiver below can tell lost or
      // reordered messages.
      if (co_await conn->sendText(std::string(3000, static_cast<char>('a' + i % 26)))) ++failures;
    }
    co_return failures;
  });
  peer.pair.send(frameBytes(0x89, "ping during output"));
  int data = 0, pongs = 0;
  // The loop stops at the last data message and not at the pong. A pong that came after all the
  // output would not be counted, and the check for exactly one would fail.
  while (data < messages) {
    auto f = peer.pair.receiveFrame();
    if (f.first == 0x8A) {
      EXPECT_EQ(f.payload, "ping during output");
      ++pongs;
      continue;
    }
    ASSERT_EQ(f.first, 0x81);
    ASSERT_TRUE(f.payload == std::string(3000, static_cast<char>('a' + data % 26))) << "message " << data;
    ++data;
  }
  EXPECT_EQ(SocketPair::get(sending), 0);
  EXPECT_EQ(pongs, 1);  // answered amid the output, not after it
  // Answering a ping does not complete a read, as it brought no message. Destroying the Peer ends
  // this one.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // still reading
}

TEST(ConnWriting, StalledClientHoldsTheSenderAndPingGivesUpAfterOneSecond) {
  Peer peer;
  const std::string chunk(4000, 'o');
  int sent = 0;
  std::future<std::optional<Failure>> held;
  for (;;) {
    auto f = peer.startSend(chunk);
    if (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      held = std::move(f);
      break;
    }
    ASSERT_FALSE(f.get());
    ASSERT_LT(++sent, 100000) << "the sender was never held";
  }
  // The output is stuck: a ping cannot be answered, and the reader must not wait on it for good.
  peer.pair.send(frameBytes(0x89, "stuck?") + frameBytes(0x81, "next"));
  const auto start = std::chrono::steady_clock::now();
  auto r = peer.read();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.data, "next");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // How much later than its second depends on the machine and its load: a figure.
  std::printf("FIGURE the reader gave up on the pong after %.2f s\n", std::chrono::duration<double>(waited).count());
  // Once the client reads again, every message arrives whole; the late pong was dropped.
  for (int i = 0; i <= sent; ++i) {
    auto f = peer.pair.receiveFrame();
    ASSERT_EQ(f.first, 0x81) << i;
    ASSERT_TRUE(f.payload == chunk) << i;
  }
  EXPECT_FALSE(SocketPair::get(held));
  EXPECT_FALSE(peer.send("after"));
  EXPECT_EQ(peer.pair.receiveFrame().payload, "after");
}

// Sends 64 KiB messages, each a letter repeated, until the sockets are full and the queue
// holds the sender: the socket has taken part of one message, and more wait behind it.
// Returns how many sends returned.
int fillUntilHeld(Peer& peer, std::future<std::optional<Failure>>& held) {
  int sent = 0;
  for (;;) {
    auto f = peer.startSend(std::string(65536, static_cast<char>('a' + sent % 26)));
    if (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      held = std::move(f);
      return sent;
    }
    EXPECT_FALSE(f.get());
    if (++sent > 100000) throw std::runtime_error("the sender was never held");
  }
}

// The client's frames from here to the end of the stream, each checked whole: data frames
// carry their letter in order from `next`; a close frame ends the list.
std::vector<std::uint8_t> framesToTheEnd(SocketPair& pair, int next) {
  std::vector<std::uint8_t> kinds;
  for (;;) {
    auto f = pair.receiveFrame();
    kinds.push_back(f.first);
    if (f.first == 0x88) return kinds;
    if (f.first == 0x81) {
      EXPECT_EQ(f.payload, std::string(65536, static_cast<char>('a' + next++ % 26))) << kinds.size();
    }
  }
}

TEST(ConnWriting, PongFollowsTheRestOfAPartlyTakenMessageAheadOfTheQueue) {
  Peer peer;
  std::future<std::optional<Failure>> held;
  const int sent = fillUntilHeld(peer, held);
  auto reading = peer.startRead();
  peer.pair.send(frameBytes(0x89, "in the queue's way"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader has queued its pong
  // The client reads on: every message whole and in order, the pong between two of them,
  // ahead of the messages that waited in the queue.
  int data = 0, afterPong = -1;
  while (data < sent + 1) {
    auto f = peer.pair.receiveFrame();
    if (f.first == 0x8A) {
      EXPECT_EQ(f.payload, "in the queue's way");
      afterPong = 0;
      continue;
    }
    ASSERT_EQ(f.first, 0x81);
    ASSERT_EQ(f.payload, std::string(65536, static_cast<char>('a' + data % 26))) << data;
    ++data;
    if (afterPong >= 0) ++afterPong;
  }
  EXPECT_FALSE(SocketPair::get(held));
  EXPECT_GE(afterPong, 8) << "the pong waited behind the queue";
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // still reading
}

TEST(ConnWriting, CloseWithinDropsWhatWaitsAndClosesAtItsLimit) {
  Peer peer;
  std::future<std::optional<Failure>> held;
  const int sent = fillUntilHeld(peer, held);
  auto conn = peer.conn;
  auto closing = peer.pair.start([conn]() -> asio::awaitable<void> {
    co_await conn->closeWithin(4001, "taken", std::chrono::milliseconds(500));
  });
  EXPECT_TRUE(SocketPair::get(held));  // the held sender fails: nothing follows the close
  EXPECT_TRUE(peer.send("later"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Everything the sockets hold arrives whole, then at most the rest of the message the
  // socket had taken part of, then the close frame; the messages that waited are gone.
  const auto kinds = framesToTheEnd(peer.pair, 0);
  const auto messages = static_cast<int>(kinds.size()) - 1;
  EXPECT_LT(messages, sent - 8);
  EXPECT_TRUE(peer.pair.clientSeesEnd());  // closed at the limit, the client not answering
  SocketPair::get(closing);
}

}  // namespace
}  // namespace wsc::websocket

namespace wsc::websocket {
namespace {

// Another event loop on a thread of its own, as the server has one per core.
struct OtherLoop {
  // Members are built in the order of their declaration: the context, then the guard that keeps
  // run() from returning while idle, and last the thread that uses both. Moving the thread up
  // would start it on a context not yet built.
  OtherLoop() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  // Dropping the guard lets run() return once it is idle, and the posted stop ends it even if work
  // remains. If run() has already returned, the stop is just not executed. The join must come
  // before the members go, as the thread uses io.
  ~OtherLoop() {
    work.reset();
    asio::post(io, [this] { io.stop(); });
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

TEST(ConnHandover, GoesOnOnAnotherLoopWithTheBytesAlreadyRead) {
  // Both options are set to see that they survive the move: the new connection is given nothing
  // but the executor and the handover.
  Peer peer(ConnOptions{.compression = true, .subprotocol = "wsconsole.v2"});
  const std::string second = "resize 120,40", third(5000, 'z');
  // Three messages in one write: the first connection's read takes the other two in as well.
  peer.pair.send(frameBytes(0xC2, deflateRaw("first")) + frameBytes(0xC2, deflateRaw(second)) +
                 frameBytes(0x82, third));
  auto r = peer.read();
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(r.data, "first");

  OtherLoop other;
  Handover handover;
  std::optional<Failure> failed;
  // The old connection gives up its socket on its own loop, where its state may be touched.
  peer.pair.onServer([&] { failed = peer.conn->handOver(handover); });
  ASSERT_FALSE(failed) << failed->text;
  EXPECT_TRUE(peer.conn->ended());  // the old object is closed, the wire untouched
  std::shared_ptr<Conn> moved;
  // The new connection is built on the loop that will run it. Waiting on the future makes sure
  // that moved is set before the test thread looks at it.
  asio::post(other.io, asio::use_future([&] { moved = makeConn(other.io.get_executor(), std::move(handover)); })).wait();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->subprotocol(), "wsconsole.v2");

  auto reads = asio::co_spawn(other.io, [moved]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      Kind kind;
      std::string data;
      auto failure = co_await moved->readMessage(kind, data);
      // A failure goes into the list as text, so the comparison below shows what went wrong and at
      // which of the two reads.
      got.push_back(failure ? "failed: " + failure->text : data);
    }
    auto failure = co_await moved->sendBinary("on the other loop");
    if (failure) got.push_back("failed: " + failure->text);
    co_return got;
  }, asio::use_future);
  EXPECT_EQ(SocketPair::get(reads), (std::vector<std::string>{second, third}));
  auto frame = peer.pair.receiveFrame();
  EXPECT_EQ(frame.first, 0xC2);  // compressed as agreed
  EXPECT_EQ(inflateRaw(frame.payload), "on the other loop");
  // Closes on the connection's own loop and waits, so it is done before OtherLoop stops.
  asio::post(other.io, asio::use_future([moved] { moved->close(); })).wait();
  EXPECT_TRUE(peer.pair.clientSeesEnd());
}

TEST(ConnHandover, RefusedOnceTheConnectionHasEnded) {
  Peer peer;
  Handover handover;
  std::optional<Failure> failed;
  peer.close();
  peer.pair.onServer([&] { failed = peer.conn->handOver(handover); });
  ASSERT_TRUE(failed);
  // A refused handover leaves the descriptor at -1, so the caller has received no socket to close.
  EXPECT_EQ(handover.fd.get(), -1);
}

// Separates a connection that broke from one that was ended on purpose by either side. The code
// alone does not tell: an end of stream is reported as 1006 and still counts as lost. In the last
// case the client sends reserved opcode 7, and our own answer of 1002 makes it a deliberate
// ending.
TEST(ConnFailure, LostOnlyWhenTheConnectionEndedWithoutACloseFrame) {
  struct Case {
    std::string name;
    std::function<void(SocketPair&)> end;
    bool lost;
  } cases[] = {
      {"end of stream", [](SocketPair& p) { p.client.shutdown(asio::socket_base::shutdown_send); }, true},
      {"reset",
       [](SocketPair& p) {
         p.client.set_option(asio::socket_base::linger(true, 0));
         p.client.close();
       },
       true},
      {"close frame", [](SocketPair& p) { p.send(frameBytes(0x88, closeBody(1001))); }, false},
      {"protocol fault", [](SocketPair& p) { p.send(frameBytes(0x87, "")); }, false},
  };
  for (const Case& c : cases) {
    Peer peer;
    // Done before the read starts, so the read finds the ending already waiting in the socket or
    // on its way.
    c.end(peer.pair);
    auto r = peer.read();
    ASSERT_TRUE(r.failure) << c.name;
    EXPECT_EQ(r.failure->lost, c.lost) << c.name << ": " << r.failure->text;
  }
}

}  // namespace
}  // namespace wsc::websocket
