#pragma once
// What a handler gets to answer a request, or to take its connection over.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/failure.hpp"
#include "http/request.hpp"

namespace wsc::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sends one complete response: status line with the standard reason phrase, the given
  // headers, Date, Content-Length for the body, then the body (none for HEAD).
  // A "Connection: close" among the headers ends the connection after the response.
  virtual asio::awaitable<std::error_code> respond(int status, std::vector<Header> headers,
                                                   std::string_view body) = 0;

  // How many bytes the server has read past the end of the current request
  // (pipelined requests or early WebSocket frames).
  virtual std::size_t bufferedPastRequest() const = 0;

  // Takes the connection away from the server into `socket`: afterwards the server never
  // reads, writes or closes it again. Fails when the connection cannot be handed over (for
  // example after a response was already sent).
  [[nodiscard]] virtual std::optional<base::Failure> hijack(std::optional<asio::ip::tcp::socket>& socket) = 0;
};

}  // namespace wsc::http
