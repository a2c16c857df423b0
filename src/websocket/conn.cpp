#include "websocket/conn.hpp"

#include <poll.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <cstring>
#include <span>

#include "log/log.hpp"
#include "net/address_text.hpp"
#include "net/awaiting.hpp"
#include "net/wait_readable.hpp"
#include "websocket/compression.hpp"
#include "websocket/output_queue.hpp"

namespace wsc::websocket {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t readBufferSize = 4096;
// A payload this large is read from the network straight into the message.
constexpr std::size_t directReadThreshold = readBufferSize;
constexpr std::size_t directReadChunk = 256 * 1024;
constexpr auto controlReplyLimit = std::chrono::seconds(1);

enum class Reply { Sent, Dropped, Failed };

class WsConn final : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(asio::ip::tcp::socket socket, ConnOptions options)
      : socket_(std::move(socket)),
        options_(options),
        reader_(options.compression, options.readLimit),
        spaceWake_(socket_.get_executor(), Clock::time_point::max()),
        controlWake_(socket_.get_executor()) {
    std::error_code ignored;
    local_ = socket_.local_endpoint(ignored);
    remote_ = socket_.remote_endpoint(ignored);
    socket_.non_blocking(true, ignored);  // for net::waitReadable and the reads at once
  }

  ~WsConn() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

  asio::awaitable<std::optional<Failure>> readMessage(Kind& kind, std::string& data) override {
    if (readFailure_) co_return readFailure_;
    auto failure = co_await readWhole(kind, data);
    if (failure) readFailure_ = failure;
    co_return failure;
  }

  std::string_view subprotocol() const override { return options_.subprotocol; }

  asio::awaitable<std::optional<Failure>> sendText(std::string_view payload) override {
    co_return co_await sendFrame(frame::Text, payload);
  }

  asio::awaitable<std::optional<Failure>> sendBinary(std::string_view payload) override {
    co_return co_await sendFrame(frame::Binary, payload);
  }

  asio::awaitable<std::optional<Failure>> sendClose(int code, std::string_view reason) override {
    co_return co_await sendFrame(frame::Close, frame::closePayload(code, reason));
  }

  asio::awaitable<void> drain() override {
    while ((!queue_.empty() || writing_) && !closed_ && !writeFailure_) {
      co_await spaceWake_.async_wait(net::noThrow);  // woken by every finished write and by close()
    }
  }

  bool ended() override {
    if (closed_) return true;
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    spaceWake_.cancel();
    controlWake_.cancel();
  }

 private:
  // ---- reading ----

  asio::awaitable<std::optional<Failure>> readWhole(Kind& kind, std::string& data) {
    data.clear();
    for (;;) {
      using Event = frame::Reader::Event;
      Event event;
      if (rpos_ == rend_ && reader_.payloadLeft() >= directReadThreshold) {
        std::size_t n = 0;
        if (auto f = co_await readDirect(data, n)) co_return f;
        event = reader_.addedDirect(data, n) ? Event::Message : Event::NeedMore;
      } else {
        std::string_view in(buffer_.get() + rpos_, rend_ - rpos_);
        event = reader_.feed(in, data);
        rpos_ = rend_ - in.size();
      }
      if (event == Event::NeedMore) {
        if (auto f = co_await fill()) co_return f;
      } else if (event == Event::Control) {
        if (auto f = co_await answerControl()) co_return f;
      } else if (event == Event::Message) {
        kind = reader_.messageKind() == frame::Binary ? Kind::Binary : Kind::Text;
        if (!reader_.messageCompressed()) co_return std::nullopt;
        co_return co_await inflateMessage(data);
      } else if (event == Event::Fault) {
        co_return co_await failProtocol(reader_.fault());
      } else if (event == Event::TooBig) {
        co_return co_await failTooBig();
      } else {
        co_return failure("websocket: read limit exceeded");  // a length no message can have
      }
    }
  }

  asio::awaitable<std::optional<Failure>> inflateMessage(std::string& data) {
    auto inflated = compression::inflateMessage(data, options_.readLimit);
    if (inflated.status == compression::InflateStatus::Ok) co_return std::nullopt;
    if (inflated.status == compression::InflateStatus::TooBig) co_return co_await failTooBig();
    co_return failure(std::move(inflated.error));
  }

  // Reads more bytes into the read buffer. The buffer is made once the network has something
  // for it and given back whenever everything read has been used and the socket holds nothing
  // more, so a quiet connection holds none. Reads happen here, at once, and only the waits go
  // through the loop: a read handed to the loop would be reported only after the loop had
  // looked for other events once more, and a keystroke would wait for that.
  asio::awaitable<std::optional<Failure>> fill() {
    if (rpos_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    std::error_code ec;
    if (!buffer_) {
      ec = co_await net::waitReadable(socket_);
      if (ec) co_return readError(ec);
    }
    for (;;) {
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(readBufferSize);
      const std::size_t n = socket_.read_some(asio::buffer(buffer_.get() + rend_, readBufferSize - rend_), ec);
      if (!ec) {
        rend_ += n;
        co_return std::nullopt;
      }
      if (ec != asio::error::would_block) co_return readError(ec);
      if (rend_ == 0) buffer_.reset();
      auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, net::noThrow);
      if (waited) co_return readError(waited);
    }
  }

  asio::awaitable<std::optional<Failure>> readDirect(std::string& data, std::size_t& n) {
    const std::size_t old = data.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(reader_.payloadLeft(), directReadChunk));
    data.resize(old + want);
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(data.data() + old, want), net::noThrow);
    data.resize(old + got);
    n = got;
    if (ec) co_return readError(ec);
    co_return std::nullopt;
  }

  Failure readError(const std::error_code& ec) {
    if (ec == asio::error::eof) return closeReport(1006, "unexpected EOF");
    return failure(networkErrorText("read", local_, remote_, ec, closed_));
  }

  static Failure closeReport(int code, std::string reason) {
    return Failure{frame::closeText(code, reason), code, std::move(reason)};
  }

  asio::awaitable<std::optional<Failure>> answerControl() {
    const auto deadline = Clock::now() + controlReplyLimit;
    if (reader_.opcode() == frame::Ping) {
      const Reply r = co_await sendControl(frame::Pong, reader_.control(), deadline);
      if (r == Reply::Failed && writeFailure_) co_return writeFailure_;
    } else if (reader_.opcode() == frame::Close) {
      auto received = frame::parseClose(reader_.control());
      if (!received.fault.empty()) co_return co_await failProtocol(received.fault);
      co_await sendControl(frame::Close, frame::closePayload(received.code, ""), deadline);
      co_return closeReport(received.code, std::move(received.reason));
    }
    co_return std::nullopt;  // a pong needs no answer
  }

  asio::awaitable<Failure> failProtocol(std::string fault) {
    co_await sendControl(frame::Close, frame::closePayload(1002, fault), Clock::now() + controlReplyLimit);
    co_return failure("websocket: " + fault);
  }

  asio::awaitable<Failure> failTooBig() {
    co_await sendControl(frame::Close, frame::closePayload(1009, ""), Clock::now() + controlReplyLimit);
    co_return failure("websocket: read limit exceeded");
  }

  // ---- writing ----

  // Queues one frame behind those already queued, once a slot is free.
  asio::awaitable<std::optional<Failure>> sendFrame(std::uint8_t opcode, std::string_view payload) {
    bool yielded = false;
    for (;;) {
      if (auto f = sendFailure()) co_return f;
      if (!queue_.full()) break;
      if (!yielded) {
        // The write holding the slots has usually finished and only waits for the loop to
        // report it: let the loop do that before waiting in earnest.
        yielded = true;
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        continue;
      }
      co_await spaceWake_.async_wait(net::noThrow);  // woken by every finished write and by close()
    }
    encode(queue_.next(), opcode, payload);
    queue_.push();
    if (opcode == frame::Close) {
      closeSent_ = true;
      // A pong that has not left yet would follow the close frame: it is dropped.
      if (control_ == ControlState::Queued) {
        control_ = ControlState::Idle;
        controlWake_.cancel();
      }
    }
    startWrite();
    co_return std::nullopt;
  }

  void encode(Frame& f, std::uint8_t opcode, std::string_view payload) {
    f.bytes.resize(frame::maxServerHeader);
    // Data messages are compressed when that was agreed; control frames never are.
    const bool compress = options_.compression && (opcode == frame::Text || opcode == frame::Binary);
    if (compress) {
      compression::deflateMessage(payload, options_.windowBits, f.bytes);
    } else {
      f.bytes.append(payload);
    }
    std::uint8_t header[frame::maxServerHeader];
    const std::size_t n = frame::writeHeader(header, opcode, compress, f.bytes.size() - frame::maxServerHeader);
    f.start = frame::maxServerHeader - n;
    std::memcpy(f.bytes.data() + f.start, header, n);
  }

  std::optional<Failure> sendFailure() {
    if (closeSent_) return failure("websocket: close sent");
    if (!writeFailure_ && closed_) {
      writeFailure_ = failure(networkErrorText("write", local_, remote_, asio::error::operation_aborted, true));
    }
    return writeFailure_;
  }

  // Queues a control frame and waits until it is on the wire, or until `deadline`; a frame
  // still queued then is dropped.
  asio::awaitable<Reply> sendControl(std::uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
    while (control_ != ControlState::Idle) {  // an earlier reply is still on its way
      if (closed_ || writeFailure_) co_return Reply::Failed;
      const bool woken = co_await waitControl(deadline);
      if (!woken) co_return Reply::Dropped;
    }
    if (closeSent_) co_return Reply::Dropped;
    if (closed_ || writeFailure_) co_return Reply::Failed;
    encode(controlFrame_, opcode, payload);
    control_ = ControlState::Queued;
    if (opcode == frame::Close) closeSent_ = true;
    startWrite();
    while (control_ != ControlState::Idle) {
      if (closed_) co_return Reply::Failed;
      const bool woken = co_await waitControl(deadline);
      if (!woken) {
        if (control_ == ControlState::Queued) control_ = ControlState::Idle;
        co_return Reply::Dropped;
      }
    }
    co_return writeFailure_ ? Reply::Failed : Reply::Sent;
  }

  // False when the deadline passed; true when woken by a finished write or close().
  // Callers keep its result in a variable (net/awaiting.hpp).
  asio::awaitable<bool> waitControl(Clock::time_point deadline) {
    controlWake_.expires_at(deadline);
    auto [ec] = co_await controlWake_.async_wait(net::noThrow);
    co_return ec == asio::error::operation_aborted;
  }

  // Hands every queued frame to the socket in one gathered write, unless one is in flight.
  void startWrite() {
    if (writing_ || closed_ || writeFailure_) return;
    std::size_t n = queue_.startWrite(gather_);
    if (control_ == ControlState::Queued) {
      auto wire = controlFrame_.wire();
      gather_[n++] = asio::const_buffer(wire.data(), wire.size());
      control_ = ControlState::Writing;
    }
    if (n == 0) return;
    writing_ = true;
    asio::async_write(socket_, std::span<const asio::const_buffer>(gather_.data(), n),
                      [self = shared_from_this()](std::error_code ec, std::size_t) { self->written(ec); });
  }

  void written(const std::error_code& ec) {
    writing_ = false;
    if (ec) {
      if (!writeFailure_) writeFailure_ = failure(networkErrorText("write", local_, remote_, ec, closed_));
      queue_.clear();
    } else {
      queue_.written();
    }
    if (ec || control_ == ControlState::Writing) control_ = ControlState::Idle;
    spaceWake_.cancel();
    controlWake_.cancel();
    startWrite();
  }

  enum class ControlState : std::uint8_t { Idle, Queued, Writing };

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_, remote_;
  ConnOptions options_;

  frame::Reader reader_;
  std::unique_ptr<char[]> buffer_;  // the read buffer, made on first use
  std::size_t rpos_ = 0, rend_ = 0;
  std::optional<Failure> readFailure_;

  OutputQueue queue_;
  Frame controlFrame_;
  ControlState control_ = ControlState::Idle;
  std::array<asio::const_buffer, OutputQueue::slots + 1> gather_;  // the data frames, then a control frame
  bool writing_ = false;
  bool closeSent_ = false;
  bool closed_ = false;
  std::optional<Failure> writeFailure_;
  asio::steady_timer spaceWake_;    // a data sender waits here for a free slot
  asio::steady_timer controlWake_;  // the reader waits here for its reply to leave
};

}  // namespace

std::shared_ptr<Conn> makeConn(asio::ip::tcp::socket socket, ConnOptions options) {
  return std::make_shared<WsConn>(std::move(socket), options);
}

std::string networkErrorText(std::string_view op, const asio::ip::tcp::endpoint& local,
                             const asio::ip::tcp::endpoint& remote, const std::error_code& ec, bool closedHere) {
  std::string out(op);
  out.append(" tcp ");
  out.append(net::endpointText(local));
  out.append("->");
  out.append(net::endpointText(remote));
  out.append(": ");
  if (closedHere || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    out.append("use of closed network connection");
  } else if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    out.append(log::errnoText(ec.value()));
  } else {
    out.append(ec.message());
  }
  return out;
}

}  // namespace wsc::websocket
