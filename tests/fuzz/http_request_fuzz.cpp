// The request parser over arbitrary bytes. The first byte picks the header limit (small, so
// the 431 path is reached) and the size of the reads a connection would see. Whatever the
// bytes: a head found by resumed searches is the one a single search finds, a parsed head
// ends where the search says, and a chunked body is read the same in one piece or byte by byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/parser.hpp"

namespace http = wsc::http;

namespace {

// Searches as the connection does: again after every read, resuming where it stopped.
std::size_t findResumed(std::string_view bytes, std::size_t limit, std::size_t piece) {
  std::size_t scanned = 0;
  for (std::size_t have = std::min(piece, bytes.size());; have = std::min(have + piece, bytes.size())) {
    const std::size_t end = http::findHeadEnd(bytes.substr(0, have), limit, scanned);
    if (end != std::string_view::npos || have == bytes.size()) return end;
    scanned = have;
  }
}

void checkChunked(std::string_view body) {
  http::ChunkedDiscarder whole;
  std::size_t wholeUsed = 0;
  const auto wholeResult = whole.feed(body, wholeUsed);
  if (wholeUsed > body.size()) std::abort();

  http::ChunkedDiscarder bytewise;
  std::size_t used = 0;
  auto result = http::ChunkedDiscarder::Result::NeedMore;
  while (used < body.size() && result == http::ChunkedDiscarder::Result::NeedMore) {
    std::size_t n = 0;
    result = bytewise.feed(body.substr(used, 1), n);
    used += n;
  }
  if (result != wholeResult || used != wholeUsed || bytewise.dataBytes() != whole.dataBytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = data[0] < 128 ? http::maxHeaderBytes : 64 + 8 * (data[0] - 128);
  const std::size_t piece = 1 + data[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::size_t end = http::findHeadEnd(bytes, limit);
  if (end != std::string_view::npos && end > std::min(bytes.size(), limit)) std::abort();
  if (findResumed(bytes, limit, piece) != end) std::abort();

  http::Request req;
  http::Framing framing;
  const http::ParseResult r = http::parseRequest(bytes, req, framing, limit);
  switch (r.state) {
    case http::ParseState::Complete:
      if (r.consumed != end) std::abort();
      if (req.method.empty() || req.target.empty()) std::abort();
      if (framing.body == http::BodyKind::Chunked) checkChunked(bytes.substr(r.consumed));
      break;
    case http::ParseState::Incomplete:
      if (end != std::string_view::npos || bytes.size() >= limit) std::abort();
      break;
    case http::ParseState::Malformed:
      if (r.status < 400 || r.status > 599) std::abort();
      break;
  }
  // The body reader also meets bytes that follow no valid head.
  checkChunked(bytes);
  return 0;
}
