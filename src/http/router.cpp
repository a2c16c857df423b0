/*
 * Decides who answers a parsed request: the server itself for "*", a redirect when the path is not
 * in its clean form, the one registered handler when its pattern matches, and a 404 otherwise.
 * Cleaning works on the path as received, and percent-escapes are decoded only for the match, so a
 * redirect keeps the client's own encoding. The writer and the request are held by reference and
 * must outlive the coroutine.
 */
#include "http/router.hpp"

#include "base/digits.hpp"
#include "http/token.hpp"

namespace wsc::http {
namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

asio::awaitable<void> notFound(ResponseWriter& w) {
  // Built outside the co_await (net/awaiting.hpp).
  std::vector<Header> headers;
  headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  headers.push_back({"X-Content-Type-Options", "nosniff"});
  co_await w.respond(404, std::move(headers), "404 page not found\n");
}

asio::awaitable<void> redirect(ResponseWriter& w, const Request& req, std::string location) {
  // cleanPath saw only the path, so the query is put back here. Testing hasQuery keeps a bare "?"
  // as well: "//a?" leads to "/a?".
  if (req.hasQuery) location += "?" + req.query;
  std::vector<Header> headers;
  headers.push_back({"Location", location});
  std::string body;
  if (req.method == "GET" || req.method == "HEAD") headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  if (req.method == "GET") body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  co_await w.respond(301, std::move(headers), body);
}

// Requests for "*" are the server's own: OPTIONS asks about the server, anything else is a mistake.
asio::awaitable<void> answerAsterisk(ResponseWriter& w, const Request& req) {
  if (req.method == "OPTIONS") {
    co_await w.respond(200, std::vector<Header>(), "");
    co_return;
  }
  std::vector<Header> headers;
  if (req.minor >= 1) headers.push_back({"Connection", "close"});  // the parser takes HTTP/1.x only
  co_await w.respond(400, std::move(headers), "");
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // out ends in a slash at each turn, so the search starts before that one: "/a/b/" has size
      // 5, rfind from 3 finds 2, and "/a/" is left. At the root ".." is dropped, which also keeps
      // size() - 2 from wrapping.
      if (out.size() > 1) out.resize(out.rfind('/', out.size() - 2) + 1);
      continue;
    }
    out.append(seg).push_back('/');
  }
  bool trailing = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailing) out.pop_back();
  return out;
}

std::optional<std::string> unescapePath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = base::hexValue(path[i + 1]);
    int lo = base::hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The first match wins and nothing is decoded. In "a=1&b&a=2", "a" gives "1", "b" gives an empty
// value and "c" gives nothing. The result points into query, which must outlive it.
std::optional<std::string_view> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (param.substr(0, eq) == name) return eq == std::string_view::npos ? "" : param.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A second call replaces the route. serve reads both members without a lock, so this must be done
// before requests are served on other threads.
void Router::handle(std::string pattern, Handler handler) {
  pattern_ = std::move(pattern);
  handler_ = std::move(handler);
}

// The route's pattern is one segment; a path matches when it is one segment too and that
// segment, percent-decoded, is the pattern's.
static bool matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  // Tested before decoding, so an escaped slash, "%2F", does not split the segment. The pattern
  // "/a" matches "/%61", and "/" matches only "/".
  if (path.find('/') != std::string_view::npos) return false;
  const auto segment = unescapePath(path);
  return segment && *segment == pattern.substr(1);
}

asio::awaitable<void> Router::serve(ResponseWriter& w, const Request& req) const {
  if (req.target == "*") {
    co_await answerAsterisk(w, req);
    co_return;
  }
  // A CONNECT target of host and port has an empty path, which cleaning would turn into a redirect
  // to "/".
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) {
      co_await redirect(w, req, std::move(clean));
      co_return;
    }
  }
  if (handler_ && matches(pattern_, req.path)) {
    co_await handler_(w, req);
  } else {
    co_await notFound(w);
  }
}

}  // namespace wsc::http
