#pragma once
// A connected pair of TCP sockets on 127.0.0.1: the server end is driven by an io_context on
// its own thread (as the server runs it), the client end is used blocking from the test.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ws_test_client.hpp"

namespace wsc::websocket::testing {

using asio::ip::tcp;
using testclient::frameBytes;

class SocketPair {
 public:
  SocketPair() : work_(asio::make_work_guard(io_)), server(io_), client(clientIo_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SocketPair() {
    work_.reset();
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }

  // Runs the coroutine that `make()` starts on the server's thread; the future gives its result.
  template <typename F>
  auto start(F make) {
    return asio::co_spawn(io_, std::move(make), asio::use_future);
  }
  // Runs `f` on the server's thread and waits for it.
  template <typename F>
  void onServer(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

  template <typename T>
  static T get(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }
  std::string receive(std::size_t n) {
    std::string out(n, '\0');
    asio::read(client, asio::buffer(out));
    return out;
  }

  // One server frame as the client sees it.
  struct Frame {
    std::uint8_t first = 0;  // FIN, RSV bits and opcode
    std::string payload;
    bool masked = false;
  };
  Frame receiveFrame() {
    std::string h = receive(2);
    Frame f;
    f.first = static_cast<std::uint8_t>(h[0]);
    f.masked = static_cast<std::uint8_t>(h[1]) & 0x80;
    std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (extra) {
      std::string ext = receive(extra);
      len = 0;
      for (char c : ext) len = len << 8 | static_cast<std::uint8_t>(c);
    }
    f.payload = receive(len);
    return f;
  }

  // Whether the server end has closed: the client reads end of stream (or a reset).
  bool clientSeesEnd() {
    char c;
    std::error_code ec;
    client.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::io_context clientIo_;
  std::thread thread_;

 public:
  tcp::socket server;
  tcp::socket client;
};

inline std::string closeBody(int code, std::string_view reason = "") {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  out.append(reason);
  return out;
}

// Malformed frames from a client, each answered by the connection with a 1002 close frame.
struct MalformedCase {
  std::string frames;  // what the client sends
  std::string fault;   // the reader's fault and the close frame's reason; the read fails with "websocket: " + fault
  bool compression = false;
  // Set when the frame is a well-formed close frame: the reader passes this payload on and
  // the connection refuses it.
  std::string closePayload = {};
};

inline std::vector<MalformedCase> malformedFrames() {
  return {
      {frameBytes(0x81, "hi", false), "bad MASK"},
      {frameBytes(0xC1, "hi"), "RSV1 set"},
      {frameBytes(0xA1, "hi"), "RSV2 set"},
      {frameBytes(0x91, "hi"), "RSV3 set"},
      {frameBytes(0xB1, "hi"), "RSV2 set, RSV3 set", true},  // RSV1 is the compression bit here
      {frameBytes(0xF3, "hi", false), "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {frameBytes(0x87, ""), "bad opcode 7"},
      {frameBytes(0x8B, ""), "bad opcode 11"},
      {frameBytes(0x8F, ""), "bad opcode 15"},
      {frameBytes(0x80, "tail"), "continuation after FIN"},
      {frameBytes(0x00, "tail"), "continuation after FIN"},
      {frameBytes(0x01, "first") + frameBytes(0x81, "second"), "data before FIN"},
      {frameBytes(0x01, "first") + frameBytes(0x02, "second"), "data before FIN"},
      {frameBytes(0x89, std::string(126, 'p')), "len > 125 for control"},
      {frameBytes(0x09, "p"), "FIN not set on control"},
      {frameBytes(0x08, std::string(126, 'c'), false), "len > 125 for control, FIN not set on control, bad MASK"},
      {frameBytes(0x8A, std::string(126, 'p')), "len > 125 for control"},
      {frameBytes(0x88, closeBody(1006)), "bad close code 1006", false, closeBody(1006)},
      {frameBytes(0x88, closeBody(1000, "\xff")), "invalid utf8 payload in close frame", false, closeBody(1000, "\xff")},
  };
}

}  // namespace wsc::websocket::testing
