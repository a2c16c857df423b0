// The opening handshake: the tests in order, refusals, the 101 response and the hand-over.
#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <array>

#include "harness.hpp"
#include "websocket/websocket.hpp"

namespace wsc::websocket {
namespace {

using testing::SocketPair;

// Records what upgrade() asks of the HTTP server.
class FakeWriter : public http::ResponseWriter {
 public:
  // Keeps only the last response, while `responses` counts every call, so a test can tell
  // "answered once" from "never answered". The body arrives as a view and is copied into a string,
  // so it can still be read after the coroutine has finished.
  asio::awaitable<std::error_code> respond(int s, std::vector<http::Header> h, std::string_view b) override {
    ++responses;
    status = s;
    headers = std::move(h);
    body = b;
    co_return std::error_code{};
  }
  std::size_t bufferedPastRequest() const override { return buffered; }
  // Counts the call before looking at the socket, so a refused hand-over is counted too. The
  // failure text made here is what upgrade() passes on, and AnswersFailedHandOverWith500 expects
  // it word for word.
  std::optional<base::Failure> hijack(std::optional<asio::ip::tcp::socket>& out) override {
    ++hijacks;
    if (!socket) return base::Failure{"http: connection has already been hijacked"};
    out = std::move(socket);
    // Moving out of an optional leaves it engaged with a moved-from socket. Without the reset a
    // second hijack would pass the check above and hand over a dead socket instead of failing.
    socket.reset();
    return std::nullopt;
  }

  int responses = 0, hijacks = 0, status = 0;
  std::vector<http::Header> headers;
  std::string body;
  // Stands for bytes read beyond the request. Zero lets the handshake go on;
  // ClosesWhenTheClientSentDataEarly sets it to 6 to have the upgrade refused.
  std::size_t buffered = 0;
  // Empty unless the test puts a socket in. Refusal tests leave it so, since a handshake that is
  // turned down must not reach hijack().
  std::optional<asio::ip::tcp::socket> socket;
};

bool acceptAll(const http::Request&) { return true; }
Upgrader consoleSettings() {
  Upgrader u;
  // Without a check, Upgrader falls back to the same origin only, and the tests that send a
  // foreign Origin would stop at 403.
  u.checkOrigin = acceptAll;
  u.enableCompression = true;
  return u;
}
const Upgrader settings = consoleSettings();

// A request that passes each handshake check as it stands, so a test changes just the part it is
// about. `extra` is appended and replaces nothing: to change a header already listed here, use
// with(), or the request will carry both lines.
http::Request handshakeRequest(std::vector<http::Header> extra = {}) {
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/ws";
  req.headers = {{"Host", "localhost:8080"},
                 {"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (auto& h : extra) req.headers.push_back(std::move(h));
  return req;
}

// The request with the header `name` removed or replaced by `values`.
http::Request with(const std::string& name, std::vector<std::string> values) {
  http::Request req = handshakeRequest();
  // The name is compared byte for byte, so it must be spelled as in handshakeRequest(); another
  // casing would leave the default line in place and add the new ones beside it. An empty `values`
  // only removes the header, and several values become several lines of the same name.
  std::erase_if(req.headers, [&](const http::Header& h) { return h.name == name; });
  for (auto& v : values) req.headers.push_back({name, v});
  return req;
}

// What upgrade() made, or the text of its failure.
struct UpgradeResult {
  std::shared_ptr<Conn> conn;
  std::string error;
};

// Checks on every path that exactly one of connection and failure comes back. These have to be
// EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may not
// contain. The writer, request and settings are taken by reference and must outlive the coroutine.
asio::awaitable<UpgradeResult> runUpgradeOn(FakeWriter& w, const http::Request& req, const Upgrader& s) {
  UpgradeResult r;
  const auto failure = co_await upgrade(w, req, s, r.conn);
  if (failure) {
    r.error = failure->text;
    EXPECT_FALSE(r.conn) << "a failed upgrade made a connection";
    EXPECT_FALSE(failure->isClose()) << "an upgrade failure is no close report";
  } else {
    EXPECT_TRUE(r.conn) << "a successful upgrade made no connection";
  }
  co_return r;
}

// For handshakes that need no client on the other end. The context is local: run() returns once
// the coroutine has finished, so get() finds the result ready, or rethrows what the coroutine
// threw.
UpgradeResult runUpgrade(FakeWriter& w, const http::Request& req, const Upgrader& s = settings) {
  asio::io_context io;
  auto f = asio::co_spawn(io, runUpgradeOn(w, req, s), asio::use_future);
  io.run();
  return f.get();
}

const std::string notWebsocket = "websocket: the client is not using the websocket protocol: ";
const std::string badKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length";

TEST(Handshake, RefusesInTheFixedOrder) {
  struct Case {
    http::Request req;
    int status;
    std::string reason;
  };
  http::Request post = handshakeRequest();
  post.method = "POST";
  http::Request lowerGet = handshakeRequest();
  // Method names are case-sensitive, so "get" is refused just like POST.
  lowerGet.method = "get";
  // Wrong in two ways at once, which is what pins the order: the expected answer is the 400 for
  // the Connection header, not the 405 for the method, so the header is tested first.
  http::Request everythingWrong = with("Connection", {});
  everythingWrong.method = "POST";
  // For the key cases: 16 bytes encode to 22 characters and two pads. Twenty characters without
  // padding give 15 bytes, and 23 with one pad give 17. The others have a missing pad or a
  // character outside the standard alphabet.
  const std::vector<Case> cases = {
      {with("Connection", {}), 400, notWebsocket + "'upgrade' token not found in 'Connection' header"},
      {with("Connection", {"keep-alive"}), 400, notWebsocket + "'upgrade' token not found in 'Connection' header"},
      {with("Connection", {"Upgrade;x"}), 400, notWebsocket + "'upgrade' token not found in 'Connection' header"},
      {with("Connection", {"close Upgrade"}), 400, notWebsocket + "'upgrade' token not found in 'Connection' header"},
      {everythingWrong, 400, notWebsocket + "'upgrade' token not found in 'Connection' header"},
      {with("Upgrade", {}), 400, notWebsocket + "'websocket' token not found in 'Upgrade' header"},
      {with("Upgrade", {"websocket2"}), 400, notWebsocket + "'websocket' token not found in 'Upgrade' header"},
      {post, 405, notWebsocket + "request method is not GET"},
      {lowerGet, 405, notWebsocket + "request method is not GET"},
      {with("Sec-WebSocket-Version", {"8"}), 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {with("Sec-WebSocket-Version", {}), 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {with("Sec-WebSocket-Key", {}), 400, badKey},
      {with("Sec-WebSocket-Key", {""}), 400, badKey},
      {with("Sec-WebSocket-Key", {"AAAAAAAAAAAAAAAAAAAA"}), 400, badKey},      // 15 bytes
      {with("Sec-WebSocket-Key", {"AAAAAAAAAAAAAAAAAAAAAAA="}), 400, badKey},  // 17 bytes
      {with("Sec-WebSocket-Key", {"AAAAAAAAAAAAAAAAAAAAAA"}), 400, badKey},    // padding missing
      {with("Sec-WebSocket-Key", {"AAAAAAAAAAAAAAAAAAAAA*=="}), 400, badKey},
      {with("Sec-WebSocket-Key", {"AAAAAAAAAAAAAAAAAAAAAA-_"}), 400, badKey},  // URL alphabet
  };
  for (const auto& c : cases) {
    FakeWriter w;
    auto r = runUpgrade(w, c.req);
    EXPECT_FALSE(r.conn);
    EXPECT_EQ(r.error, c.reason);
    EXPECT_EQ(w.status, c.status) << c.reason;
    // A refusal is sent through respond(), and the socket stays with the HTTP server.
    EXPECT_EQ(w.hijacks, 0);
    const std::string phrase = c.status == 405 ? "Method Not Allowed" : "Bad Request";
    EXPECT_EQ(w.body, phrase + "\n");
    // Must stop the test on a mismatch, since the next lines index the three headers.
    ASSERT_EQ(w.headers.size(), 3u);
    EXPECT_EQ(w.headers[0].name + ": " + w.headers[0].value, "Sec-Websocket-Version: 13");
    EXPECT_EQ(w.headers[1].name + ": " + w.headers[1].value, "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(w.headers[2].name + ": " + w.headers[2].value, "X-Content-Type-Options: nosniff");
  }
}

// The lists themselves are read by http::ListReader (token_test); the handshake reads each
// line on its own and strictly.
TEST(Handshake, ReadsEachLineOfAListStrictlyAndOnItsOwn) {
  struct Case {
    std::vector<std::string> lines;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"keep-alive", "UpGrAdE"}, true},     // every line is searched
      {{"x y, upgrade", "upgrade"}, true},   // a bad line is abandoned, the next one still read
      {{"x y, upgrade"}, false},
      {{",upgrade"}, true},                  // an empty element is skipped
      {{"keep-alive,, upgrade"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    // check() yields a value that tests true when it refuses, hence the negation. Each entry of
    // `lines` becomes its own Connection header.
    EXPECT_EQ(!handshake::check(with("Connection", c.lines), settings), c.accepted) << c.lines.size();
  }
}

TEST(Handshake, OriginIsAskedOfTheCheck) {
  // The Host is localhost:8080, so this Origin is foreign to it, while everything else in the
  // request is valid. Only the origin check can refuse it.
  http::Request foreign = handshakeRequest({{"Origin", "http://elsewhere.example"}});
  FakeWriter w;
  auto r = runUpgrade(w, foreign, Upgrader{});  // no check given: the same origin only
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(r.error, "websocket: request origin not allowed by the origin check");
  // The console's check lets any origin through: the refusal comes from the key, later.
  http::Request foreignBadKey = foreign;
  std::erase_if(foreignBadKey.headers, [](const http::Header& h) { return h.name == "Sec-WebSocket-Key"; });
  FakeWriter w2;
  EXPECT_EQ(runUpgrade(w2, foreignBadKey).error, badKey);
}

struct Upgraded {
  UpgradeResult result;
  std::string response;  // what the client received
};

// Runs a handshake over a real socket pair and reads the answer as the client. It moves
// `pair.server` away, so it can be used once per pair. The coroutine refers to the local writer,
// so the result must be fetched before this function returns.
Upgraded upgradeOverSocket(SocketPair& pair, const http::Request& req, const Upgrader& s = settings) {
  FakeWriter w;
  w.socket.emplace(std::move(pair.server));
  auto f = pair.start([&]() { return runUpgradeOn(w, req, s); });
  Upgraded u{SocketPair::get(f), {}};
  // The 101 goes straight to the hijacked socket, not through respond().
  EXPECT_EQ(w.responses, 0);
  // Only a successful upgrade sends a head to wait for; after a failure the read would not find
  // one.
  if (u.result.conn) {
    asio::streambuf buf;
    asio::read_until(pair.client, buf, "\r\n\r\n");
    // read_until may take in more than the blank line, and the whole buffer is copied. Any byte
    // that arrived along with the head therefore shows up in the exact comparisons.
    u.response.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  }
  return u;
}

TEST(Handshake, AnswersWith101InOneWrite) {
  SocketPair pair;
  // "chat" is offered, but the settings name no subprotocols, so the expected response has no
  // Sec-WebSocket-Protocol line.
  auto u = upgradeOverSocket(pair, handshakeRequest({{"Sec-WebSocket-Protocol", "chat"}, {"Origin", "http://x"}}));
  ASSERT_TRUE(u.result.conn) << u.result.error;
  EXPECT_EQ(u.response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  pair.onServer([&] { u.result.conn->close(); });
}

TEST(Handshake, SelectsTheFirstOfOurSubprotocolsThatIsOffered) {
  // The order is the preference: with both offered, the first entry wins.
  const std::array<std::string_view, 2> ours = {"wsconsole.v2", "other.v1"};
  struct Case {
    std::vector<std::string_view> lines;
    std::string_view selected;
  };
  const std::vector<Case> cases = {
      {{"wsconsole.v2"}, "wsconsole.v2"},
      {{"chat, wsconsole.v2"}, "wsconsole.v2"},
      {{"chat", " wsconsole.v2 "}, "wsconsole.v2"},
      {{"other.v1, wsconsole.v2"}, "wsconsole.v2"},  // our preference, not the client's order
      {{"other.v1"}, "other.v1"},
      {{"WSCONSOLE.V2"}, ""},  // compared byte for byte
      {{"wsconsole.v2x", "wsconsole"}, ""},
      {{"chat; wsconsole.v2"}, ""},  // the line is abandoned at the item that is no token
      {{"chat,,wsconsole.v2"}, "wsconsole.v2"},  // empty elements are skipped
      {{",wsconsole.v2"}, "wsconsole.v2"},
      {{" , ", "wsconsole.v2"}, "wsconsole.v2"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The message guards front(), because one case has no lines at all.
    EXPECT_EQ(handshake::selectSubprotocol(c.lines, ours), c.selected) << (c.lines.empty() ? "" : c.lines.front());
  }
  // With no subprotocols of our own nothing is selected, whatever the client offers.
  EXPECT_EQ(handshake::selectSubprotocol({"wsconsole.v2"}, {}), "");
}

TEST(Handshake, NamesTheSelectedSubprotocolInThe101) {
  static constexpr std::array<std::string_view, 1> ours = {"wsconsole.v2"};
  // Ends after the Accept line without the blank line, so each case can append its optional lines,
  // subprotocol before extensions, and then the closing "\r\n".
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string deflate =
      "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
  struct Case {
    std::vector<http::Header> extra;
    std::string response;
    std::string_view selected;
  };
  const std::vector<Case> cases = {
      {{{"Sec-WebSocket-Protocol", "chat, wsconsole.v2"}}, head + "Sec-WebSocket-Protocol: wsconsole.v2\r\n\r\n",
       "wsconsole.v2"},
      {{{"Sec-WebSocket-Protocol", "wsconsole.v2"}, {"Sec-WebSocket-Extensions", "permessage-deflate"}},
       head + "Sec-WebSocket-Protocol: wsconsole.v2\r\n" + deflate + "\r\n", "wsconsole.v2"},
      // Not offered, or offered under another name: today's answer exactly.
      {{{"Sec-WebSocket-Protocol", "chat"}}, head + "\r\n", ""},
      {{{"Sec-WebSocket-Extensions", "permessage-deflate"}}, head + deflate + "\r\n", ""},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    Upgrader withV2 = settings;
    withV2.subprotocols = ours;
    auto u = upgradeOverSocket(pair, handshakeRequest(c.extra), withV2);
    ASSERT_TRUE(u.result.conn) << u.result.error;
    EXPECT_EQ(u.response, c.response);
    EXPECT_EQ(u.result.conn->subprotocol(), c.selected);
    pair.onServer([&] { u.result.conn->close(); });
  }
}

TEST(Handshake, NegotiatesCompressionForAnExactOffer) {
  const std::string extensionLine =
      "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
  struct Case {
    std::vector<std::string> offers;
    bool accepted;
  };
  // An offer counts only if its name matches in full and in case, and its parameters parse: "; =1"
  // has no parameter name, so that offer is dropped. Offers under other names do not stand in the
  // way of a good one.
  const std::vector<Case> cases = {
      {{"permessage-deflate"}, true},
      {{"permessage-deflate; client_max_window_bits"}, true},
      {{"x-webkit-deflate-frame", "permessage-deflate; server_max_window_bits=10"}, true},
      {{"foo, permessage-deflate"}, true},
      {{"x-webkit-deflate-frame"}, false},
      {{"Permessage-Deflate"}, false},
      {{"permessage-deflate-x"}, false},
      {{"permessage-deflate; =1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    std::vector<http::Header> extra;
    for (const auto& o : c.offers) extra.push_back({"Sec-WebSocket-Extensions", o});
    auto u = upgradeOverSocket(pair, handshakeRequest(extra));
    ASSERT_TRUE(u.result.conn);
    EXPECT_EQ(u.response.find(extensionLine) != std::string::npos, c.accepted) << u.response;
    // Whether outgoing messages are compressed follows the answer.
    auto conn = u.result.conn;
    auto sent = pair.start([conn]() { return conn->sendText("hello hello hello"); });
    EXPECT_FALSE(SocketPair::get(sent));
    // 0x81 is a final text frame: 0x80 for the last fragment plus opcode 1. Compression adds the
    // RSV1 bit, 0x40, which gives 0xC1.
    EXPECT_EQ(pair.receiveFrame().first, c.accepted ? 0xC1 : 0x81);
    pair.onServer([&] { conn->close(); });
  }
}

TEST(Handshake, TakesTheSmallestWindowTheClientAsksFor) {
  struct Case {
    std::vector<std::string_view> lines;
    bool deflate;
    int windowBits;
  };
  // The minimum runs over all permessage-deflate offers, on one line or several, starting from 15:
  // a 13 on the second line beats the plain offer on the first. A window asked for under another
  // extension's name is not counted.
  const std::vector<Case> cases = {
      {{"permessage-deflate"}, true, 15},
      {{"permessage-deflate; server_max_window_bits=10"}, true, 10},
      {{"permessage-deflate; server_max_window_bits=\"12\""}, true, 12},
      {{"permessage-deflate;server_max_window_bits=8"}, true, 9},  // raw deflate goes no lower
      {{"permessage-deflate; server_max_window_bits=16"}, true, 15},
      // Not a window size, so the offer stands with the default: a leading zero, a sign, none.
      {{"permessage-deflate; server_max_window_bits=08"}, true, 15},
      {{"permessage-deflate; server_max_window_bits=010"}, true, 15},
      {{"permessage-deflate; server_max_window_bits=\"09\""}, true, 15},
      {{"permessage-deflate; server_max_window_bits=+9"}, true, 15},
      {{"permessage-deflate; server_max_window_bits=7"}, true, 15},
      {{"permessage-deflate; server_max_window_bits=11, permessage-deflate"}, true, 11},
      {{"permessage-deflate", "permessage-deflate; server_max_window_bits=13"}, true, 13},
      {{"other; server_max_window_bits=9"}, false, 15},
      {{", permessage-deflate"}, true, 15},  // empty elements are skipped
      {{"other,, permessage-deflate; server_max_window_bits=10,"}, true, 10},
  };
  for (const auto& c : cases) {
    auto offer = handshake::parseExtensions(c.lines);
    EXPECT_EQ(offer.deflate, c.deflate) << c.lines.front();
    EXPECT_EQ(offer.windowBits, c.windowBits) << c.lines.front();
  }
}

TEST(Handshake, ClosesWhenTheClientSentDataEarly) {
  SocketPair pair;
  FakeWriter w;
  w.socket.emplace(std::move(pair.server));
  // Any request bytes past the head mean the client did not wait for the 101. The request itself
  // is valid, so this count alone causes the refusal.
  w.buffered = 6;
  auto req = handshakeRequest();
  auto f = pair.start([&]() { return runUpgradeOn(w, req, settings); });
  auto r = SocketPair::get(f);
  EXPECT_FALSE(r.conn);
  EXPECT_EQ(r.error, "websocket: client sent data before handshake is complete");
  EXPECT_EQ(w.responses, 0);
  EXPECT_TRUE(pair.clientSeesEnd());  // closed without a response
}

TEST(Handshake, AnswersFailedHandOverWith500) {
  // The writer has no socket, so hijack() fails although the request is good. The one counted
  // hijack shows that the checks had passed, and the failure is still answered through respond().
  FakeWriter w;
  auto r = runUpgrade(w, handshakeRequest());
  EXPECT_FALSE(r.conn);
  EXPECT_EQ(r.error, "http: connection has already been hijacked");
  EXPECT_EQ(w.hijacks, 1);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal Server Error\n");
}

TEST(Handshake, AcceptValueAndBase64) {
  EXPECT_EQ(handshake::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(handshake::base64(""), "");
  EXPECT_EQ(handshake::base64("f"), "Zg==");
  EXPECT_EQ(handshake::base64("fo"), "Zm8=");
  EXPECT_EQ(handshake::base64("foo"), "Zm9v");
  // Bytes above 0x7F must be treated as unsigned: FF FE FD splits into the six-bit values 63, 63,
  // 59, 61, which is "//79". The slashes also show the standard alphabet, not the URL one.
  EXPECT_EQ(handshake::base64("\xff\xfe\xfd\xfc"), "//79/A==");
  EXPECT_TRUE(handshake::validKey(handshake::base64(std::string(16, '\xff'))));
}

}  // namespace
}  // namespace wsc::websocket
