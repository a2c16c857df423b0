// The request parser on its own: well-formed heads, refusals, the header limit, and
// heads and refusals split at every byte.
#include <gtest/gtest.h>

#include <string>

#include "../../common/split.hpp"
#include "http/parser.hpp"

namespace wsc::http {
namespace {

// Feeds raw request heads to the parser as strings and compares what comes back with tables of
// expected results. A call returns the state, the bytes consumed and, for a refusal, the status,
// while the parsed request and its body framing are filled in through the two references. Accepted
// heads are checked field by field. Refused ones are checked by status at many cut points, since a
// caller may have received only part of a head. The last tests pin the size limit to the byte and
// check that a growing buffer leads to the same result as a whole one.
ParseResult parse(std::string_view bytes, Request& req, Framing& framing) {
  return parseRequest(bytes, req, framing);
}

struct TargetCase {
  std::string line;  // the request line
  std::string path;
  std::string query;
  // Needed beside the query because "/ws?" and "/ws" both give an empty one, and only the first
  // has a question mark.
  bool hasQuery;
};

TEST(ParseRequest, TargetForms) {
  // Paths are expected raw: "/%77s" is not decoded and "//x/../ws" is not cleaned, since the
  // router does both later. The first question mark divides, so "//x/../ws?q?r" has the query
  // "q?r". An absolute target loses its scheme and host, which leaves an empty path when nothing
  // follows them.
  const TargetCase cases[] = {
      {"GET / HTTP/1.1", "/", "", false},
      {"GET /ws?a=1&b HTTP/1.1", "/ws", "a=1&b", true},
      {"GET /ws? HTTP/1.1", "/ws", "", true},
      {"GET /%77s HTTP/1.1", "/%77s", "", false},
      {"GET //x/../ws?q?r HTTP/1.1", "//x/../ws", "q?r", true},
      {"GET http://example.com/ws?x=1 HTTP/1.1", "/ws", "x=1", true},
      {"GET https://example.com:8443 HTTP/1.1", "", "", false},
      {"GET http://example.com?x HTTP/1.1", "", "x", true},
      {"OPTIONS * HTTP/1.1", "*", "", false},
      {"GET * HTTP/1.1", "*", "", false},
      {"CONNECT example.com:443 HTTP/1.1", "", "", false},
      {"CONNECT /ws HTTP/1.1", "/ws", "", false},
  };
  for (const TargetCase& c : cases) {
    // HTTP/1.1 needs a Host line, so one is added to keep the request line the only thing under
    // test. The bytes stop at the blank line, which is why the consumed count must equal the whole
    // size.
    std::string bytes = c.line + "\r\nHost: h\r\n\r\n";
    Request req;
    Framing framing;
    ParseResult r = parse(bytes, req, framing);
    ASSERT_EQ(r.state, ParseState::Complete) << c.line << ": " << r.reason;
    EXPECT_EQ(r.consumed, bytes.size()) << c.line;
    EXPECT_EQ(req.path, c.path) << c.line;
    EXPECT_EQ(req.query, c.query) << c.line;
    EXPECT_EQ(req.hasQuery, c.hasQuery) << c.line;
    // The raw target is what lies between the first and the last space. In "GET /ws? HTTP/1.1"
    // these are at 3 and 8, so four characters from index 4 give "/ws?". For an absolute target
    // this still includes the scheme and host.
    EXPECT_EQ(req.target, c.line.substr(c.line.find(' ') + 1, c.line.rfind(' ') - c.line.find(' ') - 1));
  }
}

TEST(ParseRequest, FieldsFramingAndConnection) {
  Request req;
  Framing framing;
  // Packs the tolerated variations into one head: empty lines before the request line, a line
  // ended by \n alone, blanks around a value, a repeated field in different case, and a length
  // given three times with the same number.
  std::string bytes =
      "\r\n\r\nPOST /up HTTP/1.1\nHost: example.com:80\r\nX-A:  one \t\r\nx-a: two\r\n"
      "Content-Length: 12, 12\r\ncontent-length: 12\r\nConnection: Keep-Alive, Upgrade\r\n\r\nbody";
  ParseResult r = parse(bytes, req, framing);
  ASSERT_EQ(r.state, ParseState::Complete) << r.reason;
  // The four bytes of "body" stay unconsumed. The head counts as complete although the declared 12
  // body bytes have not arrived.
  EXPECT_EQ(r.consumed, bytes.size() - 4);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.major, 1);
  EXPECT_EQ(req.minor, 1);
  // Lookup ignores case, and the two lines stay separate values in order of arrival. The size is
  // asserted first because the next lines index into the result.
  ASSERT_EQ(req.values("X-A").size(), 2u);
  EXPECT_EQ(req.values("x-a")[0], "one");
  EXPECT_EQ(req.values("X-a")[1], "two");
  EXPECT_EQ(framing.body, BodyKind::Length);
  // Equal repeats, "12, 12" and then 12, collapse into one length. Differing ones such as "1, 2"
  // are refused in the table of malformed heads.
  EXPECT_EQ(framing.length, 12u);
  EXPECT_TRUE(framing.keepAlive);

  struct KeepCase {
    std::string head;
    bool keepAlive;
    BodyKind body;
    bool expectContinue;
  };
  // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes unless told to keep
  // it. When both words are present, close wins. Words are found inside a comma-separated list and
  // in any case. A Content-Length of 0 is reported as no body rather than as a body of length
  // zero.
  const KeepCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, BodyKind::None, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: x, CLOSE\r\n\r\n", false, BodyKind::None, false},
      {"GET / HTTP/1.0\r\n\r\n", false, BodyKind::None, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, BodyKind::None, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, BodyKind::None, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", true, BodyKind::Chunked, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", true, BodyKind::None, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true, BodyKind::Length, true},
      // An HTTP/1.0 client cannot expect anything.
      {"POST / HTTP/1.0\r\nExpect: whatever\r\nContent-Length: 3\r\n\r\n", false, BodyKind::Length, false},
      // A later 1.x minor version is served as 1.1.
      {"GET / HTTP/1.7\r\nHost: h\r\n\r\n", true, BodyKind::None, false},
  };
  for (const KeepCase& c : cases) {
    // The same request and framing objects serve all cases, so the parser must reset what an
    // earlier head left. The case expecting 100-continue is followed by one where the flag has to
    // be false again.
    ParseResult cr = parse(c.head, req, framing);
    ASSERT_EQ(cr.state, ParseState::Complete) << c.head << cr.reason;
    EXPECT_EQ(framing.keepAlive, c.keepAlive) << c.head;
    EXPECT_EQ(framing.body, c.body) << c.head;
    EXPECT_EQ(framing.expectContinue, c.expectContinue) << c.head;
  }
}

struct Refusal {
  std::string bytes;
  int status;
};

TEST(ParseRequest, MalformedHeadsAreRefused) {
  // Supplies the required Host line, so that a case is refused for the defect it shows and not for
  // a missing Host.
  const std::string host = "Host: h\r\n";
  // The status separates broken syntax from things understood but not supported: "HTTP/1.10" is
  // 400, while the well-formed "HTTP/2.0" is 505. Likewise "gzip" alone is 400 because chunked
  // must come last, whereas "gzip, chunked" is 501. The explicit length 12 keeps the zero byte
  // inside its string, and the literal broken after \x01 stops the escape from taking in the
  // following b.
  const Refusal cases[] = {
      {"GET\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},                      // no version
      {" / HTTP/1.1\r\n" + host + "\r\n", 400},    // empty method
      {"GET  HTTP/1.1\r\n" + host + "\r\n", 400},  // empty target
      {"GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.1 \r\n" + host + "\r\n", 400},
      {"G(T / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /a\x7f HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /%7 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET ws HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET example.com:80 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET http:/x HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET http:///x HTTP/1.1\r\n" + host + "\r\n", 400},
      {"CONNECT a/b:1 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET / http/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.10\r\n" + host + "\r\n", 400},
      {"GET / HTTP/11\r\n" + host + "\r\n", 400},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"GET / HTTP/0.9\r\n" + host + "\r\n", 505},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},  // space before colon
      {"GET / HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + ": 1\r\n\r\n", 400},  // empty name
      {"GET / HTTP/1.1\r\n" + host + "X-A 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X-A: a\x01" "b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"GET / HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X-A: a\x7f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r" + host + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1, 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: \r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Expect: 200-ok\r\n\r\n", 417},
  };
  // Each is refused as a whole, and every part of it that the network may deliver first
  // either needs more or is already refused the same way.
  for (const Refusal& c : cases) {
    // The second part is ignored because the parser is called afresh on whatever has arrived, not
    // fed the remainder.
    atEverySplit(c.bytes, [&](std::string_view first, std::string_view, std::size_t cut) {
      Request req;
      Framing framing;
      ParseResult r = parse(first, req, framing);
      // Incomplete is accepted only for a real prefix. With the full bytes the same state falls
      // through and fails the checks below.
      if (cut < c.bytes.size() && r.state == ParseState::Incomplete) return;
      // The printer escapes control bytes, which keeps a failure message readable for cases
      // holding \x01 or a zero byte.
      EXPECT_EQ(r.state, ParseState::Malformed) << testing::PrintToString(c.bytes) << " cut at " << cut;
      EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.bytes) << " cut at " << cut;
    });
  }
}

TEST(ParseRequest, HeaderLimitIsOneMebibytePlusSlack) {
  // A head of exactly `size` bytes, padded with one long header value.
  auto headOf = [](std::size_t size) {
    std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    // The padding is whatever the fixed text leaves over. The size must be at least 36, or the
    // unsigned subtraction would wrap round to a huge length.
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  Request req;
  Framing framing;
  std::string fits = headOf(maxHeaderBytes);
  EXPECT_EQ(parse(fits, req, framing).state, ParseState::Complete);
  ASSERT_EQ(req.values("X-Pad").size(), 1u);
  // The fixed text takes 36 bytes: 16 for the request line, 9 for the Host line, 7 for "X-Pad: "
  // and 4 for the closing line ends.
  EXPECT_EQ(req.values("X-Pad")[0].size(), maxHeaderBytes - 36);

  std::string over = headOf(maxHeaderBytes + 1);
  ParseResult r = parse(over, req, framing);
  EXPECT_EQ(r.state, ParseState::Malformed);
  EXPECT_EQ(r.status, 431);
  // Still short of the limit and without its end: more is needed.
  EXPECT_EQ(parse(std::string_view(over).substr(0, maxHeaderBytes - 1), req, framing).state, ParseState::Incomplete);
  // With the limit reached and the final \n still outstanding, no valid end can follow, so the
  // refusal comes without waiting for it. One byte earlier the head could still have ended exactly
  // at the limit.
  EXPECT_EQ(parse(std::string_view(over).substr(0, maxHeaderBytes), req, framing).status, 431);
}

// Feeds `bytes` growing one byte at a time, as the network may deliver it: every prefix
// short of the head's end needs more, and the whole gives the same result as in one piece.
TEST(ParseRequest, SameResultAtEverySplit) {
  // Mixes accepted and refused heads. The second has empty lines in front, lines ended by \n alone
  // and a body length whose body is never supplied.
  const std::string heads[] = {
      "GET /ws?x=1 HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "\r\n\nPOST http://h/a/b HTTP/1.0\nContent-Length: 5\n\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX: \r\n\r\n",
      "GET / HTTP/1.1\r\nHost : h\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    Request whole;
    Framing wholeFraming;
    ParseResult expected = parse(head, whole, wholeFraming);
    ASSERT_NE(expected.state, ParseState::Incomplete);
    std::size_t end = findHeadEnd(head);
    // Leading empty lines must not be mistaken for the end of the head, so the second case also
    // has to report its full size.
    ASSERT_EQ(end, head.size());
    for (std::size_t n = 0; n < head.size(); ++n) {
      Request req;
      Framing framing;
      // Stricter than the check in the malformed table: even the heads refused in the end, such as
      // "Host : h", must report Incomplete until their last byte is there.
      EXPECT_EQ(parse(std::string_view(head).substr(0, n), req, framing).state, ParseState::Incomplete)
          << testing::PrintToString(head) << " cut at " << n;
      // The third argument is where the search resumes. A restart between the final \r and \n must
      // still find the end, so a resumed scan has to take account of line-end bytes just before
      // its starting point.
      EXPECT_EQ(findHeadEnd(head, maxHeaderBytes, n), end) << "resumed at " << n;
    }
    // Bytes after the head do not change it.
    Request req;
    Framing framing;
    // The extra bytes look like the start of a pipelined request. The consumed count must stop at
    // the first head, or the next request would lose its beginning.
    ParseResult more = parse(head + "GET / HTTP/1.1\r\n", req, framing);
    EXPECT_EQ(more.state, expected.state);
    EXPECT_EQ(more.consumed, expected.consumed);
    EXPECT_EQ(more.status, expected.status);
    EXPECT_EQ(req.path, whole.path);
    EXPECT_EQ(req.headers.size(), whole.headers.size());
  }
}

}  // namespace
}  // namespace wsc::http
