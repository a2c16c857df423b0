/*
 * Builds the text of response heads, and whole responses for requests the parser refused.
 * formatHead writes the status line, the caller's headers and then the ones it works out itself,
 * while formatRefusal composes a short text body and puts such a head before it. For ordinary
 * responses the connection appends the body, using bodyAllowed just as formatHead does, so that
 * the head and the bytes sent agree.
 */
#include "http/response.hpp"

#include <algorithm>
#include <cstdio>

#include "base/ascii.hpp"

namespace wsc::http {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status gets an empty phrase; the status line keeps the space after the number.
    default: return "";
  }
}

// Uses its own English names because strftime would follow the locale. Time 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT", 29 characters, which fits the buffer.
std::string httpDate(std::time_t t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

static void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  // A line break inside a value would end the header early, so each CR or LF becomes a space:
  // "a\r\nb" goes out as "a", two spaces and "b".
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

std::string formatHead(const ResponseHead& head, std::time_t now) {
  std::string out = "HTTP/1.1 " + std::to_string(head.status) + " ";
  out.append(reasonPhrase(head.status)).append("\r\n");
  bool hasType = false;
  bool hasConnection = false;
  for (const Header& h : head.headers) {
    // These two are written below from bodyLength and now; passing on the caller's copies would
    // send them twice or with a different length.
    if (base::equalFold(h.name, "Content-Length") || base::equalFold(h.name, "Date")) continue;
    hasType = hasType || base::equalFold(h.name, "Content-Type");
    hasConnection = hasConnection || base::equalFold(h.name, "Connection");
    appendHeader(out, h.name, h.value);
  }
  bool withBody = bodyAllowed(head.status);
  if (withBody && head.bodyLength > 0 && !hasType) appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
  appendHeader(out, "Date", httpDate(now));
  // A HEAD response with no body length leaves the header out, since a 0 would claim that the same
  // GET has an empty body.
  if (withBody && !(head.headRequest && head.bodyLength == 0)) {
    appendHeader(out, "Content-Length", std::to_string(head.bodyLength));
  }
  // A Connection header from the caller takes precedence. Otherwise only the departure from each
  // version's default is written: "close" for HTTP/1.1, "keep-alive" for HTTP/1.0.
  if (!hasConnection) {
    if (head.closing && head.http11) appendHeader(out, "Connection", "close");
    if (!head.closing && head.http10KeepAlive) appendHeader(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  return out;
}

// Status 400 with "invalid method" gives the body "400 Bad Request: invalid method"; an empty
// detail drops the colon as well.
std::string formatRefusal(int status, std::string_view detail, std::time_t now) {
  std::string body = std::to_string(status) + " ";
  body.append(reasonPhrase(status));
  if (!detail.empty()) body.append(": ").append(detail);
  ResponseHead head;
  head.status = status;
  // Connection is given outright, so formatHead does not need the closing and version flags, which
  // are not set here.
  head.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  head.bodyLength = body.size();
  return formatHead(head, now) + body;
}

}  // namespace wsc::http
