// Fuzzes the request parser and the chunked-body reader with arbitrary bytes. Besides
// crashes and over-reads, it checks that the answers hang together: a complete head parses
// the same on its own, a resumed search finds the same end, refusals carry a known status,
// and a chunked body gives the same outcome when it arrives in two pieces.
//
//   make fuzz (or: build-fuzz/tests/fuzz/fuzz_http_request tests/fuzz/corpus/http_request)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/chunked.hpp"
#include "http/parser.hpp"

using namespace wsc::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkHead(std::string_view in, std::size_t limit) {
  Request req;
  Framing framing;
  ParseResult r = parseRequest(in, req, framing, limit);
  std::size_t end = findHeadEnd(in, limit);
  check(findHeadEnd(in, limit, in.size() / 2) == end || end < in.size() / 2);
  switch (r.state) {
    case ParseState::Complete: {
      check(r.consumed > 0 && r.consumed <= in.size() && r.consumed <= limit && r.consumed == end);
      check(!req.method.empty() && !req.target.empty() && req.major == 1 && (req.minor == 0 || req.minor == 1));
      check(framing.body != BodyKind::Length || framing.length > 0);
      Request again;
      Framing againFraming;
      ParseResult alone = parseRequest(in.substr(0, r.consumed), again, againFraming, limit);
      check(alone.state == ParseState::Complete && alone.consumed == r.consumed);
      check(again.path == req.path && again.query == req.query && again.headers.size() == req.headers.size());
      break;
    }
    case ParseState::Incomplete:
      check(in.size() < limit && end == std::string_view::npos);
      break;
    case ParseState::Malformed:
      check(r.status == 400 || r.status == 417 || r.status == 431 || r.status == 501 || r.status == 505);
      check((r.status == 431) == (end == std::string_view::npos));
      break;
  }
}

void checkChunked(std::string_view in) {
  ChunkedDiscarder whole;
  std::size_t used = 0;
  ChunkedDiscarder::Result expected = whole.feed(in, used);
  check(used <= in.size());
  check(expected != ChunkedDiscarder::Result::NeedMore || used == in.size());
  if (in.empty()) return;
  std::size_t split = static_cast<unsigned char>(in[0]) % in.size();
  ChunkedDiscarder pieces;
  std::size_t first = 0;
  ChunkedDiscarder::Result r = pieces.feed(in.substr(0, split), first);
  if (r != ChunkedDiscarder::Result::NeedMore) {
    check(r == expected);
    return;
  }
  check(first == split);
  std::size_t second = 0;
  r = pieces.feed(in.substr(split), second);
  check(r == expected);
  if (r == ChunkedDiscarder::Result::Done) check(first + second == used && pieces.dataBytes() == whole.dataBytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkHead(in, maxHeaderBytes);
  checkHead(in, 64);  // a small limit reaches the header-limit paths with short inputs
  checkChunked(in);
  return 0;
}
