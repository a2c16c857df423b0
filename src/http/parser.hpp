#pragma once
// The request parser: pure functions over bytes. They own nothing, read nothing from the
// network and keep no state between calls; the connection owns the buffer and calls again
// when more bytes have arrived.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"

namespace wsc::http {

// The longest request head (request line, header lines and the empty line) that is read:
// 1 MiB of header plus 4 KiB of slack.
inline constexpr std::size_t maxHeaderBytes = (std::size_t{1} << 20) + 4096;

enum class BodyKind : std::uint8_t { None, Length, Chunked };

// What follows the head, and what the request asks of the connection.
struct Framing {
  BodyKind body = BodyKind::None;
  std::uint64_t length = 0;     // for BodyKind::Length
  bool keepAlive = false;       // the client allows another request on this connection
  bool expectContinue = false;  // "Expect: 100-continue"
};

enum class ParseState : std::uint8_t { Complete, Incomplete, Malformed };

struct ParseResult {
  ParseState state = ParseState::Incomplete;
  std::size_t consumed = 0;    // Complete: the length of the head, empty line included
  int status = 0;              // Malformed: the status of the refusal (400, 417, 431, 501, 505)
  std::string_view reason;     // Malformed: a short text for the refusal's body (may be empty)
};

// Where the head that starts at `bytes` ends (just past its empty line), looking only at the
// first `limit` bytes; npos when no end is there yet. Empty lines before the request line
// are skipped. `from` lets a caller resume a search: bytes before it hold no end.
std::size_t findHeadEnd(std::string_view bytes, std::size_t limit = maxHeaderBytes, std::size_t from = 0);

// Parses the request head at the start of `bytes`. On Complete, `req` and `framing` are
// filled (remoteAddr is left alone); otherwise they hold no promise.
ParseResult parseRequest(std::string_view bytes, Request& req, Framing& framing,
                         std::size_t limit = maxHeaderBytes);

}  // namespace wsc::http
