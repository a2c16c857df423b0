/*
 * Turns the bytes of an HTTP/1.x request head into a Request and a Framing, or into a refusal with
 * a status and a short reason. parseRequest goes on only once findHeadEnd has seen the closing
 * empty line, then reads the request line and the header lines in turn, and last judges the fields
 * that set the framing. Each step hands back a ParseResult, and the first that is not Complete
 * ends the parse. The request holds its own copies of the text, so it stays valid when the buffer
 * changes.
 */
#include "http/parser.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/digits.hpp"
#include "http/token.hpp"

namespace wsc::http {
namespace {

// Counts the bytes of leading LF and CRLF endings: "\r\n\nGET" gives 3. A CR that is the last byte
// stops the count, since its LF may not have arrived yet.
std::size_t skipEmptyLines(std::string_view w) {
  std::size_t i = 0;
  while (i < w.size()) {
    if (w[i] == '\n') {
      ++i;
    } else if (w[i] == '\r' && i + 1 < w.size() && w[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// The reason is kept as a view, not copied, so callers must pass text that outlives the result,
// such as a string literal.
ParseResult refuse(int status, std::string_view reason) {
  ParseResult r;
  r.state = ParseState::Malformed;
  r.status = status;
  r.reason = reason;
  return r;
}

// Splits the head into lines; a line ends in LF, with an optional CR before it.
class Lines {
 public:
  explicit Lines(std::string_view head) : rest_(head) {}
  // The next line without its ending; nothing once no line ending is left.
  std::optional<std::string_view> next() {
    std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = rest_.substr(0, lf);
    // Dropping one CR is enough: parseRequest refuses bare CRs before it builds this reader.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(lf + 1);
    return line;
  }

 private:
  std::string_view rest_;
};

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "/a%2" the percent sign is at 2 and the size is 4,
    // so 2 + 2 >= 4 refuses it before s[4] is read.
    if (i + 2 >= s.size() || base::hexValue(s[i + 1]) < 0 || base::hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Host names, IPv4 and bracketed IPv6 literals, each with an optional port.
bool validHost(std::string_view s) {
  // Checks the characters only, not the structure. all_of holds for empty text, so checkHost lets
  // an empty Host value through, while splitTarget tests for an empty authority itself.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
  });
}

// A request target split into its path and query.
struct Target {
  std::string_view path;  // percent-escapes untouched; empty for the authority form
  std::optional<std::string_view> query;
};

// Splits the request target into path and query; nothing when it is malformed.
std::optional<Target> splitTarget(const std::string& method, std::string_view target) {
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  std::string_view pathAndQuery;
  if (target == "*") return Target{"*", std::nullopt};
  // front() needs a non-empty target, which parseRequestLine has made sure of.
  if (target.front() == '/') {
    pathAndQuery = target;
  } else if (method == "CONNECT") {
    // authority-form: host and port, no path
    if (target.find_first_of("/?#@") != std::string_view::npos || !validHost(target)) return std::nullopt;
    return Target{};
  } else {
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || !validScheme(target.substr(0, colon))) return std::nullopt;
    std::string_view rest = target.substr(colon + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathStart);
    if (authority.empty() || !validHost(authority)) return std::nullopt;
    pathAndQuery = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  std::size_t q = pathAndQuery.find('?');
  // Without a '?' substr(0, npos) takes everything. Escapes are checked in the path only; the
  // query is passed on as received, and "/a?" yields an empty query rather than none.
  Target t{pathAndQuery.substr(0, q), std::nullopt};
  if (!validEscapes(t.path)) return std::nullopt;
  if (q != std::string_view::npos) t.query = pathAndQuery.substr(q + 1);
  return t;
}

ParseResult parseRequestLine(std::string_view line, Request& req) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return refuse(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view rest = line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return refuse(400, "malformed request line");
  std::string_view target = rest.substr(0, sp2);
  // Everything after the second space counts as the version, so a third space in the line fails
  // the length test below.
  std::string_view version = rest.substr(sp2 + 1);
  if (!isToken(method)) return refuse(400, "invalid method");
  if (target.empty()) return refuse(400, "missing request target");
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return refuse(400, "malformed HTTP version");
  }
  req.major = version[5] - '0';
  req.minor = version[7] - '0';
  if (req.major != 1) return refuse(505, "unsupported protocol version");
  // A later 1.x minor version is served as 1.1, the highest this server speaks.
  if (req.minor > 1) req.minor = 1;
  req.method.assign(method);
  req.target.assign(target);
  const auto split = splitTarget(req.method, target);
  if (!split) return refuse(400, "invalid request target");
  req.path.assign(split->path);
  req.hasQuery = split->query.has_value();
  if (split->query) req.query.assign(*split->query);
  return ParseResult{ParseState::Complete, 0, 0, {}};
}

ParseResult parseHeaderLine(std::string_view line, Request& req) {
  // front() needs a non-empty line; parseRequest stops at the empty line before it gets here.
  if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded or indented header line");
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return refuse(400, "malformed header line");
  std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return refuse(400, "invalid header name");
  std::string_view value = trimSpace(line.substr(colon + 1));
  for (char c : value) {
    if (!isFieldByte(static_cast<unsigned char>(c))) return refuse(400, "invalid header value");
  }
  req.headers.push_back(Header{std::string(name), std::string(value)});
  return ParseResult{ParseState::Complete, 0, 0, {}};
}

// The request's own lists are read leniently: they only shape how the HTTP exchange goes on,
// and what an element holds is judged by its reader below.
bool hasToken(const Request& req, std::string_view name, std::string_view token) {
  const auto values = req.values(name);
  return std::ranges::any_of(values, [&](std::string_view v) { return listContains(v, token, Strictness::Lenient); });
}

// The largest Content-Length taken: a value above it is refused as malformed.
constexpr std::uint64_t maxContentLength = (std::numeric_limits<std::uint64_t>::max() >> 4) / 10 * 10 + 9;

// Content-Length: one value, possibly repeated identically on several lines or in a list.
ParseResult parseContentLength(const Request& req, Framing& framing, bool& present) {
  bool bad = false;
  bool seen = false;
  std::uint64_t length = 0;
  for (std::string_view v : req.values("Content-Length")) {
    ListReader list(v, Strictness::Lenient);
    bool any = false;
    while (const auto item = list.next()) {
      any = true;
      // The cap is 2^60 - 1 = 1152921504606846975, rounded down to a multiple of ten, plus 9:
      // 1152921504606846979.
      const auto n = base::parseDecimal(*item, maxContentLength);
      // Once set, bad stays set, so the 0 stored for an unreadable item cannot pass as a length.
      // "5, 5" is taken as 5; "5, 6" is refused.
      if (!n || (seen && *n != length)) bad = true;
      seen = true;
      length = n.value_or(0);
    }
    if (!any) bad = true;
  }
  if (bad) return refuse(400, "bad Content-Length");
  // True for a length of 0 as well, though the body then stays None: parseTransferEncoding refuses
  // the two headers together whatever the number is.
  present = seen;
  if (seen && length > 0) {
    framing.body = BodyKind::Length;
    framing.length = length;
  }
  return ParseResult{ParseState::Complete, 0, 0, {}};
}

// Transfer-Encoding: chunked must come last and only once; other codings are not served.
ParseResult parseTransferEncoding(const Request& req, Framing& framing, bool lengthPresent) {
  std::vector<std::string_view> codings;
  std::vector<std::string_view> lines = req.values("Transfer-Encoding");
  if (lines.empty()) return ParseResult{ParseState::Complete, 0, 0, {}};
  for (std::string_view v : lines) {
    ListReader list(v, Strictness::Lenient);
    while (const auto item = list.next()) codings.push_back(*item);
  }
  if (req.minor == 0) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
  if (lengthPresent) return refuse(400, "both Transfer-Encoding and Content-Length");
  // "gzip" alone is refused here and "chunked, chunked" in the loop below, both with 400. "gzip,
  // chunked" passes both and gets the 501.
  if (codings.empty() || !base::equalFold(codings.back(), "chunked")) return refuse(400, "chunked is not the final transfer coding");
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (base::equalFold(codings[i], "chunked")) return refuse(400, "chunked applied more than once");
  }
  if (codings.size() > 1) return refuse(501, "unsupported transfer coding");
  framing.body = BodyKind::Chunked;
  return ParseResult{ParseState::Complete, 0, 0, {}};
}

ParseResult checkHost(const Request& req) {
  std::vector<std::string_view> hosts = req.values("Host");
  if (hosts.size() > 1) return refuse(400, "too many Host headers");
  if (hosts.empty()) {
    if (req.minor >= 1) return refuse(400, "missing required Host header");
    return ParseResult{ParseState::Complete, 0, 0, {}};
  }
  if (!validHost(hosts.front())) return refuse(400, "malformed Host header");
  return ParseResult{ParseState::Complete, 0, 0, {}};
}

ParseResult checkExpect(const Request& req, Framing& framing) {
  // An HTTP/1.0 client cannot have meant an expectation; it is ignored.
  if (req.minor == 0) return ParseResult{ParseState::Complete, 0, 0, {}};
  bool unknown = false;
  for (std::string_view v : req.values("Expect")) {
    ListReader list(v, Strictness::Lenient);
    while (const auto item = list.next()) {
      if (base::equalFold(*item, "100-continue")) {
        framing.expectContinue = true;
      } else {
        unknown = true;
      }
    }
  }
  if (unknown) return refuse(417, "unsupported expectation");
  return ParseResult{ParseState::Complete, 0, 0, {}};
}

ParseResult checkFields(const Request& req, Framing& framing) {
  ParseResult r = checkHost(req);
  if (r.state != ParseState::Complete) return r;
  bool lengthPresent = false;
  // The length goes before the transfer coding, which needs to know whether one was given. The
  // first failing check decides the status of the refusal.
  r = parseContentLength(req, framing, lengthPresent);
  if (r.state != ParseState::Complete) return r;
  r = parseTransferEncoding(req, framing, lengthPresent);
  if (r.state != ParseState::Complete) return r;
  r = checkExpect(req, framing);
  if (r.state != ParseState::Complete) return r;
  bool close = hasToken(req, "Connection", "close");
  // "close" wins over "keep-alive". With neither, HTTP/1.1 stays open and HTTP/1.0 ends.
  framing.keepAlive = !close && (req.minor >= 1 || hasToken(req, "Connection", "keep-alive"));
  return r;
}

}  // namespace

std::size_t findHeadEnd(std::string_view bytes, std::size_t limit, std::size_t from) {
  std::string_view w = bytes.substr(0, std::min(bytes.size(), limit));
  std::size_t start = skipEmptyLines(w);
  // An ending may be split between two reads, with "\n\r" before from and the last "\n" at it, so
  // the search backs up three bytes. It must not begin inside the leading empty lines, which would
  // look like the end of a head.
  std::size_t i = std::max(start, from >= 3 ? from - 3 : 0);
  while (true) {
    std::size_t lf = w.find('\n', i);
    if (lf == std::string_view::npos || lf + 1 >= w.size()) return std::string_view::npos;
    if (w[lf + 1] == '\n') return lf + 2;
    // In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, CR and LF follow at 16 and 17, and the
    // result is 18.
    if (w[lf + 1] == '\r') {
      if (lf + 2 >= w.size()) return std::string_view::npos;
      if (w[lf + 2] == '\n') return lf + 3;
    }
    i = lf + 1;
  }
}

ParseResult parseRequest(std::string_view bytes, Request& req, Framing& framing, std::size_t limit) {
  std::size_t end = findHeadEnd(bytes, limit);
  if (end == std::string_view::npos) {
    // With limit bytes present and no end among them, more input cannot help. Below that the
    // default result, Incomplete, asks for more. Leading empty lines count towards the limit.
    if (bytes.size() >= limit) return refuse(431, "");
    return ParseResult{};
  }
  // Headers are appended and the query is set only when there is one, so leftovers of an earlier
  // request must go first.
  req = Request{};
  framing = Framing{};
  std::size_t start = skipEmptyLines(bytes.substr(0, end));
  std::string_view head = bytes.substr(start, end - start);
  // A CR anywhere but right before a LF is a bare CR, which no line may hold.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return refuse(400, "bare CR in request head");
  }
  Lines lines(head);
  ParseResult r = parseRequestLine(lines.next().value_or(""), req);
  if (r.state != ParseState::Complete) return r;
  while (const auto line = lines.next()) {
    if (line->empty()) break;
    r = parseHeaderLine(*line, req);
    if (r.state != ParseState::Complete) return r;
  }
  r = checkFields(req, framing);
  if (r.state != ParseState::Complete) return r;
  // Counted from the start of bytes, so skipped empty lines are included and whatever follows the
  // head begins at this offset.
  r.consumed = end;
  return r;
}

}  // namespace wsc::http
