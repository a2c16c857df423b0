#pragma once
// Pure pieces of writing a response: reason phrases, the Date value and the response bytes.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace wsc::http {

// The standard reason phrase of `status`, or an empty text for a status without one.
std::string_view reasonPhrase(int status);

// Whether a response with `status` carries a body (not for 1xx, 204 and 304).
bool bodyAllowed(int status);

// `t` as an IMF-fixdate, for example "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);

struct ResponseHead {
  int status = 200;
  std::vector<Header> headers;  // as the handler gave them
  std::size_t bodyLength = 0;
  bool headRequest = false;  // a response to HEAD: no body, and no length for an empty one
  bool closing = false;      // the connection ends after this response
  bool http10KeepAlive = false;  // an HTTP/1.0 client asked to keep the connection
  bool http11 = true;
};

// The status line and header block, the empty line included. The given headers come first
// (Content-Length and Date among them are replaced, and CR or LF in a value becomes a space),
// then a default Content-Type for a body without one, Date, Content-Length, Connection.
std::string formatHead(const ResponseHead& head, std::time_t now);

// The whole answer to a request that was refused before any handler saw it: a plain-text
// body made of the status and its reason phrase, and the connection closed.
std::string formatRefusal(int status, std::string_view detail, std::time_t now);

}  // namespace wsc::http
