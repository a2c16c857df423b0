#pragma once
// A parsed HTTP/1.x request as the router and handlers see it.
#include <string>
#include <string_view>
#include <vector>

namespace wsc::http {

struct Header {
  std::string name;   // as received
  std::string value;  // surrounding spaces and tabs removed
};

struct Request {
  std::string method;
  std::string target;  // the request target exactly as received
  std::string path;    // the target's path, percent-escapes untouched ("*" for OPTIONS *)
  std::string query;   // the text after the first '?', without it
  bool hasQuery = false;
  int major = 1;
  int minor = 1;
  std::vector<Header> headers;  // in the order received
  std::string remoteAddr;       // "127.0.0.1:40000" or "[::1]:40000"

  // Every value of the header lines called `name` (ASCII letter case ignored), in order.
  std::vector<std::string_view> values(std::string_view name) const;
};

}  // namespace wsc::http
