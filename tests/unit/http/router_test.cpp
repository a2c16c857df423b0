// The router driven with a recording response writer: special targets, clean-path
// redirects, the one-segment route with percent-decoding, and the not-found answer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/ascii.hpp"
#include "http/router.hpp"

namespace wsc::http {
namespace {

// Stands in for a connection, so that the router can be tested without a socket: it stores the
// answer it is given, and the tests compare the stored fields with what they expect. makeRequest
// builds the input, and route runs the router's coroutine to its end on a private io_context
// before handing the writer back. The last three tests need none of this and call the path and
// query helpers directly.
class RecordingWriter : public ResponseWriter {
 public:
  int status = 0;
  // Counts the answers, because the other fields keep only the latest one and would hide a second
  // call.
  int calls = 0;
  std::vector<Header> headers;
  std::string body;

  asio::awaitable<std::error_code> respond(int s, std::vector<Header> h, std::string_view b) override {
    ++calls;
    status = s;
    headers = std::move(h);
    // The view is copied, since the bytes behind it need not outlive the call; the handler in
    // route passes a temporary string.
    body.assign(b);
    co_return std::error_code();
  }
  std::size_t bufferedPastRequest() const override { return 0; }
  // Always fails and leaves the socket argument untouched, as there is no connection to give away.
  std::optional<base::Failure> hijack(std::optional<asio::ip::tcp::socket>&) override {
    return base::Failure{"not here"};
  }

  std::string header(std::string_view name) const {
    for (const Header& h : headers) {
      if (base::equalFold(h.name, name)) return h.value;
    }
    return "<none>";
  }
};

// Splits at the first '?': "/ws?a=1" becomes the path "/ws" and the query "a=1". Percent escapes
// stay as written, so decoding is left to the router.
Request makeRequest(std::string method, std::string path, std::string target = "") {
  Request req;
  req.method = std::move(method);
  std::size_t q = path.find('?');
  if (q != std::string::npos) {
    req.hasQuery = true;
    req.query = path.substr(q + 1);
    path.resize(q);
  }
  // Runs before path is moved from below. By now path has lost its query, so a defaulted target
  // has none either.
  req.target = target.empty() ? path : target;
  req.path = std::move(path);
  return req;
}

// Routes `req` through a router whose /ws handler answers 200 with "ws " and the method.
RecordingWriter route(const Request& req) {
  Router router;
  router.handle("/ws", [](ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
    co_await w.respond(200, std::vector<Header>(), "ws " + r.method);
  });
  RecordingWriter w;
  asio::io_context io;
  // The coroutine refers to the local router, writer and request, which is sound because run()
  // returns before they go out of scope. The detached token drops an exception, so a handler that
  // throws before answering shows up as zero calls.
  asio::co_spawn(io, router.serve(w, req), asio::detached);
  io.run();
  return w;
}

struct RouteCase {
  std::string method;
  std::string path;  // with "?query" when there is one
  int status;
  std::string location;  // "<none>" when absent
  std::string body;
  std::string contentType;
};

TEST(Router, RoutingTable) {
  const std::string html = "text/html; charset=utf-8";
  const std::string none = "<none>";
  const std::string text = "text/plain; charset=utf-8";
  const std::string nf = "404 page not found\n";
  // Matching uses the decoded path: "/%77s" becomes "/ws" and is found, while "/%77%53" becomes
  // "/wS" and is not. An unclean path is redirected whether or not its goal has a route, and keeps
  // its query. Only GET gets the link as a body; HEAD gets just its content type, POST and DELETE
  // neither. The link is HTML-escaped, but Location carries the raw characters.
  const RouteCase cases[] = {
      {"GET", "/ws", 200, none, "ws GET", none},
      {"POST", "/ws", 200, none, "ws POST", none},
      {"HEAD", "/ws", 200, none, "ws HEAD", none},
      {"GET", "/ws?a=1", 200, none, "ws GET", none},
      {"GET", "/%77s", 200, none, "ws GET", none},
      {"GET", "/%77%53", 404, none, nf, text},
      {"GET", "/WS", 404, none, nf, text},
      {"GET", "/ws/", 404, none, nf, text},
      {"GET", "/ws/x", 404, none, nf, text},
      {"GET", "/w%2fs", 404, none, nf, text},
      {"GET", "/", 404, none, nf, text},
      {"GET", "//ws", 301, "/ws", "<a href=\"/ws\">Moved Permanently</a>.\n\n", html},
      {"GET", "/x/../ws?a=1", 301, "/ws?a=1", "<a href=\"/ws?a=1\">Moved Permanently</a>.\n\n", html},
      {"GET", "//nothing", 301, "/nothing", "<a href=\"/nothing\">Moved Permanently</a>.\n\n", html},
      {"GET", "/a/./b/../../c/", 301, "/c/", "<a href=\"/c/\">Moved Permanently</a>.\n\n", html},
      {"GET", "//x?a=<\"'&>", 301, "/x?a=<\"'&>", "<a href=\"/x?a=&lt;&#34;&#39;&amp;&gt;\">Moved Permanently</a>.\n\n", html},
      {"GET", "", 301, "/", "<a href=\"/\">Moved Permanently</a>.\n\n", html},
      {"HEAD", "//ws", 301, "/ws", "", html},
      {"POST", "//ws", 301, "/ws", "", none},
      {"DELETE", "/ws/../ws", 301, "/ws", "", none},
      // CONNECT is matched on the path as it came, never redirected.
      {"CONNECT", "/ws", 200, none, "ws CONNECT", none},
      {"CONNECT", "//ws", 404, none, nf, text},
      {"CONNECT", "", 404, none, nf, text},
  };
  for (const RouteCase& c : cases) {
    RecordingWriter w = route(makeRequest(c.method, c.path));
    std::string what = c.method + " " + c.path;
    // Exactly one answer is required, which catches a request left without one as well as one
    // answered twice.
    EXPECT_EQ(w.calls, 1) << what;
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(w.header("Location"), c.location) << what;
    EXPECT_EQ(w.body, c.body) << what;
    EXPECT_EQ(w.header("Content-Type"), c.contentType) << what;
    if (c.status == 404) {
      EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << what;
    }
  }
}

TEST(Router, AsteriskTarget) {
  Request options = makeRequest("OPTIONS", "*");
  RecordingWriter w = route(options);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(w.headers.empty());

  Request get = makeRequest("GET", "*");
  w = route(get);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.header("Connection"), "close");

  // Nothing but the minor version changes from the request above, and the refusal then comes
  // without a Connection header.
  get.minor = 0;
  w = route(get);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header("Connection"), "<none>");
}

// No handler is registered here, so even "/ws", which the route helper would serve, has to end in
// 404.
TEST(Router, WithoutRouteEverythingCleanIsNotFound) {
  Router router;
  RecordingWriter w;
  asio::io_context io;
  Request req = makeRequest("GET", "/ws");
  asio::co_spawn(io, router.serve(w, req), asio::detached);
  io.run();
  EXPECT_EQ(w.status, 404);
}

TEST(CleanPath, Table) {
  // In "/a/b/..//c/" the ".." removes "b", the double slash shrinks to one and the final slash
  // stays, giving "/a/c/". A final "." leaves no slash behind, and ".." at the root goes nowhere.
  // "..." is an ordinary name, and "%2e%2e" is not treated as dots because nothing is decoded
  // here.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},           {"/", "/"},           {"a", "/a"},         {"a/", "/a/"},
      {"//", "/"},         {"///a//b", "/a/b"},  {"/./", "/"},        {"/.", "/"},
      {"/a/.", "/a"},      {"/a/./", "/a/"},     {"/..", "/"},        {"/../../a", "/a"},
      {"/a/..", "/"},      {"/a/../", "/"},      {"/a/b/../c", "/a/c"}, {"/a/b/..//c/", "/a/c/"},
      {"/.../", "/.../"},  {"/a%2F..", "/a%2F.."}, {"/%2e%2e/x", "/%2e%2e/x"}, {"/ws/", "/ws/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(QueryParam, Table) {
  struct Case {
    std::string_view query;
    // Absent and empty differ: nullopt means there is no such parameter, "" that it has no value.
    // The first occurrence wins, and the value starts after its first '=', so "resume=a=b" yields
    // "a=b".
    std::optional<std::string_view> value;
  } cases[] = {
      {"resume", ""},          {"resume=1", "1"},       {"route=a&resume", ""}, {"&resume=", ""},
      {"resume&route=b", ""},  {"resume=a=b", "a=b"},   {"resume=1&resume=2", "1"},
      {"", std::nullopt},      {"resumex", std::nullopt}, {"x=resume", std::nullopt},
      {"Resume", std::nullopt}, {"%72esume", std::nullopt},  // neither letter case nor escapes are undone
      {"route=resume&x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryParam(c.query, "resume"), c.value) << c.query;
    EXPECT_EQ(queryHas(c.query, "resume"), c.value.has_value()) << c.query;
  }
}

TEST(UnescapePath, Table) {
  EXPECT_EQ(unescapePath("/%77s%2F%2f%41"), "/ws//A");
  EXPECT_EQ(unescapePath(""), "");
  // One cut-off or non-hex escape rejects the whole string; the part before it is not returned.
  for (std::string_view bad : {"%", "%7", "/%zz", "%g0", "/a%"}) EXPECT_EQ(unescapePath(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace wsc::http
