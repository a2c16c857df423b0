// The server over real loopback connections: keep-alive, pipelining, bodies thrown away,
// refusals, the header limit, faults in handlers, hijacking, and the listener.
#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "http/parser.hpp"
#include "http/router.hpp"
#include "live.hpp"

namespace wsc::http {
namespace {

using testing::CapturedStderr;
using testing::Client;
using testing::LiveServer;
using testing::Response;

// The options of an accepted socket, as "name=value" words.
std::string socketOptions(int fd) {
  auto get = [fd](int level, int name) {
    // A failed getsockopt leaves -1 in place, which then appears in the text and fails the
    // comparison.
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return std::to_string(value);
  };
  return "nodelay=" + get(IPPROTO_TCP, TCP_NODELAY) + " keepalive=" + get(SOL_SOCKET, SO_KEEPALIVE) +
         " idle=" + get(IPPROTO_TCP, TCP_KEEPIDLE) + " interval=" + get(IPPROTO_TCP, TCP_KEEPINTVL) +
         " count=" + get(IPPROTO_TCP, TCP_KEEPCNT) + " notsent=" + get(IPPROTO_TCP, TCP_NOTSENT_LOWAT) +
         " cloexec=" + std::to_string(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// /ws answers with the method and the client's address; ?throw raises a fault, ?hijack
// takes the connection and writes on it directly, ?nothing returns without answering.
asio::awaitable<void> testHandler(ResponseWriter& w, const Request& req) {
  // Thrown before any answer is written, so the client sees the connection close without a
  // response.
  if (req.query == "throw") throw std::runtime_error("boom");
  if (req.query == "nothing") co_return;
  if (req.query == "hijack") {
    // Taken before the hijack, while the writer still holds the connection.
    std::size_t early = w.bufferedPastRequest();
    std::optional<asio::ip::tcp::socket> socket, secondSocket;
    // A returned value means failure, so the condition is true when the socket was not handed
    // over.
    if (w.hijack(socket)) throw std::runtime_error("the first hijack failed");
    // The second attempt must fail with a text and leave its socket empty. Otherwise " twice"
    // appears in the answer.
    std::string again = base::failureText(w.hijack(secondSocket));
    bool second = secondSocket.has_value();
    std::string text = "hijacked " + std::to_string(early) + " " + again + (second ? " twice" : "") + "\n" +
                       socketOptions(socket->native_handle());
    // The text is a local of the coroutine, so it lives in its frame and stays valid while the
    // write is suspended.
    co_await asio::async_write(*socket, asio::buffer(text), asio::use_awaitable);
    co_return;  // the socket closes here, with the handler
  }
  co_await w.respond(200, std::vector<Header>(), "ws " + req.method + " " + req.remoteAddr);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() { router_.handle("/ws", testHandler); }
  // Declared before the server, which takes it on construction. Members are destroyed in reverse
  // order, so the router outlives the server using it.
  Router router_;
  LiveServer server_{router_};
};

// Extra header lines must bring their own \r\n, because the blank line that ends the head is
// appended directly after them.
std::string get(std::string target, std::string extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Client c(server_.port());
  // Four requests leave in one send, so the later ones may already be buffered while the first is
  // served. Their different outcomes show whether the answers keep the order.
  c.send(get("/ws") + "HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n" + get("//ws?a=1") + get("/ws/x"));
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  // Only the beginning is compared, since the client's port is picked by the system.
  EXPECT_TRUE(r->body.starts_with("ws GET 127.0.0.1:")) << r->body;
  EXPECT_TRUE(std::regex_match(r->header("Date"),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                          "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << r->header("Date");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  // Staying open is the default in HTTP/1.1 and is not announced.
  EXPECT_EQ(r->header("Connection"), "<none>");

  // Answers a HEAD request, where Content-Length is not followed by a body. A reader that waited
  // for the 19 bytes of "404 page not found\n" would take them from the next response.
  r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->header("Content-Length"), "19");  // the length a GET would get, without the body
  EXPECT_EQ(r->body, "");

  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->header("Location"), "/ws?a=1");
  EXPECT_EQ(r->body, "<a href=\"/ws?a=1\">Moved Permanently</a>.\n\n");

  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");

  // Still open for the next request.
  c.send(get("/%77s"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
  {
    Client c(server_.port());
    c.send("GET /ws HTTP/1.0\r\n\r\n");
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    // An HTTP/1.0 client expects the close that follows, so no header announces it.
    EXPECT_EQ(r->header("Connection"), "<none>");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    Client c(server_.port());
    // The first request asks to stay connected and is told so in the answer. The second does not
    // ask, so the connection ends after it.
    c.send("GET /ws HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    Client c(server_.port());
    c.send(get("/ws", "Connection: close\r\n") + get("/ws"));
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());  // the pipelined second request is not answered
  }
}

TEST_F(ServerTest, UnreadBodiesAreThrownAwayAndTheNextRequestServed) {
  Client c(server_.port());
  // Declares five body bytes but sends three. The handler never reads the body, so its answer must
  // arrive before the rest does.
  c.send("POST /ws HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhel");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ws POST 127.0.0.1:" + r->body.substr(18));
  // The two missing bytes come directly before the next request. If they were not thrown away, the
  // method would be read as "loGET" and the prefix check below would fail.
  c.send("lo" + get("/ws?x"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("ws GET ")) << r->body;

  std::string chunked = "POST /none HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Covers the parts of chunked framing that are easily missed: an extension after the size, a
  // size in hex where 10 means 16 bytes, and a trailer field after the last chunk.
  std::string body = "4;ext=1\r\nWiki\r\n10\r\n" + std::string(16, 'p') + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  // Nine bytes are exactly the first size line, "4;ext=1\r\n", so the body stops before any of its
  // data.
  c.send(chunked + body.substr(0, 9));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The rest of the body arrives in small pieces, the next request right behind it.
  std::string rest = body.substr(9) + get("/ws");
  // Steps of seven bytes fall inside size lines, data and line ends, so the discarding code has to
  // carry its state from one read to the next.
  for (std::size_t i = 0; i < rest.size(); i += 7) c.send(rest.substr(i, 7));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, BrokenChunkedBodyEndsTheConnection) {
  Client c(server_.port());
  // "zz" is no hex size. The handler answers without looking at the body, so the 200 still goes
  // out, but the end of the body cannot be found and the request behind it must not be served.
  c.send("POST /ws HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get("/ws"));
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWithoutReadingTheBody) {
  Client c(server_.port());
  c.send("POST /ws HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // no 100 (Continue) before it
  // The client may or may not still send its ten bytes after a final answer, so the server could
  // not tell where a next request starts.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A second request smuggled behind conflicting framing is never read.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get("/ws"),
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: nothing\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
  };
  for (const auto& [request, statusLine] : cases) {
    Client c(server_.port());
    c.send(request);
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->statusLine, statusLine) << request;
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    // Dropping the nine characters of "HTTP/1.1 " leaves the code and reason, for example "400 Bad
    // Request". Text may follow it in the body, hence the prefix check.
    EXPECT_TRUE(r->body.starts_with(statusLine.substr(9))) << r->body;
    EXPECT_TRUE(c.closedByServer()) << request;
  }
}

TEST_F(ServerTest, HeaderBlockLimit) {
  auto headOf = [](std::size_t size) {
    std::string start = "GET /ws HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    // The 4 stands for the closing \r\n\r\n. The size has to cover the fixed text as well, or the
    // unsigned subtraction wraps.
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  {
    Client c(server_.port());
    // A head of exactly the limit must pass the server's own reading as well as the parser.
    c.send(headOf(maxHeaderBytes));
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  Client c(server_.port());
  c.send(headOf(maxHeaderBytes + 1));
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, AsteriskTargetOverTheWire) {
  Client c(server_.port());
  // Sent together to show that the OPTIONS answer leaves the connection usable, while the refused
  // GET ends it.
  c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\nGET * HTTP/1.1\r\nHost: h\r\n\r\n");
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->header("Content-Type"), "<none>");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, AHandlerThatAnswersNothingGetsAnEmptyOk) {
  Client c(server_.port());
  // The second request checks that the empty answer was complete and the connection went on.
  c.send(get("/ws?nothing") + get("/ws"));
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->header("Content-Length"), "0");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, AFaultEndsOnlyItsConnectionWithAServerLogLine) {
  // Opened and used before the fault, so that it can show an existing connection survives.
  Client other(server_.port());
  other.send(get("/ws"));
  ASSERT_TRUE(other.read());

  // Has to exist before the request is sent, or the log line could be written before the capture
  // starts.
  CapturedStderr err;
  Client c(server_.port());
  c.send(get("/ws?throw"));
  // Waits for the connection to end before the log is read, and shows that no response was sent.
  EXPECT_TRUE(c.closedByServer());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  // The client's own port, converted from network byte order, is the one the server sees as the
  // remote end.
  std::string expected = "http: exception serving 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": boom\n";
  std::string text = err.text();
  // The whole captured text must match, so a second log line or anything else on stderr fails the
  // test.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + expected))) << text;

  other.send(get("/ws"));
  std::optional<Response> r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Checks that new connections are still accepted, besides the old one still working.
  Client fresh(server_.port());
  fresh.send(get("/ws"));
  EXPECT_TRUE(fresh.read());
}

TEST_F(ServerTest, HijackHandsOverTheConfiguredSocketWithTheBytesAlreadyRead) {
  Client c(server_.port());
  // The three bytes after the blank line belong to no request. The handler must learn of them
  // through the count, as they are no longer waiting in the socket.
  c.send(get("/ws?hijack") + "xyz");
  // The early bytes left in one send with the head, so the server's first read took them.
  EXPECT_EQ(c.rest(),
            "hijacked 3 http: connection has been hijacked\n"
            "nodelay=1 keepalive=1 idle=15 interval=15 count=9 notsent=16384 cloexec=1");
}

TEST_F(ServerTest, ASilentConnectionStaysOpen) {
  Client c(server_.port());
  // Tested before the first request and again between two requests, since the server could treat
  // those waits differently.
  EXPECT_TRUE(c.silentFor(300));
  c.send(get("/ws"));
  std::optional<Response> r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.silentFor(300));
  c.send(get("/ws"));
  EXPECT_TRUE(c.read());
}

TEST(Listen, FailureTexts) {
  Router router;
  // Kept alive for the whole test so that its port stays taken for the last case.
  LiveServer taken(router, ":0");
  std::string port = std::to_string(taken.port());
  // A port with a sign still counts as a number, so "+65536", one above the highest port, is out
  // of range, while "nosuch" is looked up as a service name. The messages differ in what they
  // quote: only the part after the colon for an invalid port, the whole address when its shape is
  // wrong.
  const std::pair<std::string, std::string> cases[] = {
      {":99999", "listen tcp: address 99999: invalid port"},
      {":+65536", "listen tcp: address +65536: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":nosuch", "listen tcp: lookup tcp/nosuch: unknown port"},
      {":1:2", "listen tcp: address :1:2: too many colons in address"},
      {"8080", "listen tcp: address 8080: missing port in address"},
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
  };
  for (const auto& [addr, text] : cases) {
    std::unique_ptr<Server> server;
    EXPECT_EQ(base::failureText(Server::listen(addr, router, server)), text) << addr;
    EXPECT_EQ(server, nullptr) << addr;
    // Would block if listening succeeded; here it has to return at once with the same text.
    EXPECT_EQ(base::failureText(listenAndServe(addr, router)), text);
  }
}

TEST(Listen, WildcardPortZeroServesBothFamilies) {
  Router router;
  LiveServer server(router, ":0");
  // Port 0 lets the system choose, so the real number must be read back before a client can
  // connect.
  ASSERT_NE(server.port(), 0);
  // Both clients use the same port, one over IPv4 and one over IPv6, so the machine running the
  // test needs both loopbacks.
  for (int family : {AF_INET, AF_INET6}) {
    Client c(server.port(), family);
    c.send(get("/"));
    std::optional<Response> r = c.read();
    ASSERT_TRUE(r) << family;
    // No route is registered, so a 404 is enough to prove that the request reached the router.
    EXPECT_EQ(r->status, 404);
  }
}

}  // namespace
}  // namespace wsc::http
