#pragma once
// The process-wide router: one exact-path route, path cleaning with permanent redirects,
// the plain-text not-found answer, and the server's own answer to OPTIONS *.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace wsc::http {

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

class Router {
 public:
  // Registers `handler` for the one-segment path `pattern` (such as "/ws"). Routes are
  // registered before the server listens and only read afterwards.
  void handle(std::string pattern, Handler handler);

  // Answers `req`: OPTIONS *, a bad use of *, a redirect to the clean path, a registered
  // route, or the not-found response.
  asio::awaitable<void> serve(ResponseWriter& w, const Request& req) const;

 private:
  std::string pattern_;
  Handler handler_;
};

// Pure pieces of routing, exposed for tests.
std::string cleanPath(std::string_view path);
// The percent-decoded path; nothing when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view path);
// The value of the parameter `name` in the query (the text after '?'): "" for one without a
// value ("name"), nothing when it is absent; the first of several. Parameters are split at
// '&'; names are compared as they are written, values are not decoded.
std::optional<std::string_view> queryParam(std::string_view query, std::string_view name);
// Whether the query holds a parameter `name`, with a value or without ("name", "name=1").
inline bool queryHas(std::string_view query, std::string_view name) { return queryParam(query, name).has_value(); }

}  // namespace wsc::http
