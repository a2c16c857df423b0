#include "websocket/websocket.hpp"

#include <poll.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <cstring>
#include <span>

#include "net/address_text.hpp"
#include "net/awaiting.hpp"
#include "net/hung_up.hpp"
#include "net/linger.hpp"
#include "net/read_buffer.hpp"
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
        controlWake_(socket_.get_executor()),
        readerTurn_(socket_.get_executor()),
        closeLimit_(socket_.get_executor()) {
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
    if (auto f = sendFailure()) co_return f;
    queueClose(frame::closePayload(code, reason), false);
    co_return std::nullopt;
  }

  asio::awaitable<void> closeWithin(int code, std::string_view reason, Clock::duration limit) override {
    if (closed_) co_return;
    closeLimit_.expires_after(limit);
    closeLimit_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->close();
    });
    if (!closeSent_ && !writeFailure_) queueClose(frame::closePayload(code, reason), true);
    while (close_ != ControlState::Idle && !closed_ && !writeFailure_) {
      co_await spaceWake_.async_wait(net::noThrow);  // woken by every finished write and by close()
    }
  }

  asio::awaitable<void> letReaderIn() override {
    if (!readerWaits_ || closed_) co_return;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) co_return;
    // The reader's wait completes in the loop's next look at its events, and the reader goes
    // on until it waits again: only then is this wait's end run.
    readerTurn_.expires_at(Clock::time_point::max());
    auto [ec] = co_await readerTurn_.async_wait(net::noThrow);
    (void)ec;
  }

  asio::awaitable<void> drain() override {
    while ((!queue_.empty() || writing_ || close_ != ControlState::Idle) && !closed_ && !writeFailure_) {
      co_await spaceWake_.async_wait(net::noThrow);  // woken by every finished write and by close()
    }
  }

  void releaseBuffers() override { queue_.release(); }

  bool ended() override {
    if (closed_) return true;
    return net::hungUp(socket_.native_handle());
  }

  std::optional<Failure> handOver(Handover& out) override {
    if (closed_ || readFailure_ || writeFailure_) return failure("websocket: the connection has ended");
    if (writing_ || !queue_.empty() || control_ != ControlState::Idle || close_ != ControlState::Idle ||
        reader_.payloadLeft() > 0) {
      return failure("websocket: the connection is busy");
    }
    std::error_code ec;
    const asio::ip::tcp protocol = local_.protocol();
    const int fd = socket_.release(ec);
    if (ec) return failure(net::networkErrorText("release", local_, remote_, ec, false));
    out.fd = base::UniqueFd(fd);
    out.protocol = protocol;
    out.unread.assign(buffer_.data());
    out.options = options_;
    buffer_.release();
    closed_ = true;
    return std::nullopt;
  }

  // Bytes another loop read from this connection and no message has used yet.
  void takeUnread(std::string_view bytes) {
    if (bytes.empty()) return;
    const auto room = buffer_.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer_.commit(bytes.size());
  }

  // A closed connection gives back its buffers at once: a connection object may outlive its socket for a while, as that of a
  // session that waits for its client to come back does.
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.cancel(ignored);  // what is under way ends now; what was sent still arrives
    net::lingerAndClose(std::move(socket_));
    buffer_.release();
    dropQueue();
    spaceWake_.cancel();
    controlWake_.cancel();
    readerTurn_.cancel();
    closeLimit_.cancel();
  }

 private:
  // ---- reading ----

  [[nodiscard]] asio::awaitable<std::optional<Failure>> readWhole(Kind& kind, std::string& data) {
    data.clear();
    for (;;) {
      using Event = frame::Reader::Event;
      Event event;
      if (buffer_.empty() && reader_.payloadLeft() >= directReadThreshold) {
        std::size_t n = 0;
        if (auto f = co_await readDirect(data, n)) co_return f;
        event = reader_.addedDirect(data, n) ? Event::Message : Event::NeedMore;
      } else {
        std::string_view in = buffer_.data();
        event = reader_.feed(in, data);
        buffer_.consume(buffer_.size() - in.size());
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

  [[nodiscard]] asio::awaitable<std::optional<Failure>> inflateMessage(std::string& data) {
    auto inflated = compression::inflateMessage(data, options_.readLimit);
    if (inflated.status == compression::InflateStatus::Ok) co_return std::nullopt;
    if (inflated.status == compression::InflateStatus::TooBig) co_return co_await failTooBig();
    co_return failure(std::move(*inflated.error));
  }

  // Reads more bytes into the read buffer. The buffer is made once the network has something
  // for it and given back whenever everything read has been used and the socket holds nothing
  // more, so a quiet connection holds none. These reads happen here, at once, and only the
  // waits go through the loop: a read handed to the loop would be reported only after the loop
  // had looked for other events once more, and a keystroke would wait for that. The one read
  // that does go through the loop is readDirect's, of a large payload, where no keystroke is.
  [[nodiscard]] asio::awaitable<std::optional<Failure>> fill() {
    std::error_code ec;
    if (!buffer_.allocated()) {
      readerWaits_ = true;
      ec = co_await net::waitReadable(socket_);
      readerTookTurn();
      if (ec) co_return readError(ec);
    }
    for (;;) {
      // Never more than readBufferSize: what the reader leaves unconsumed is at most the start
      // of a frame, which prepare() moves to the front.
      const std::size_t n = socket_.read_some(buffer_.prepare(readBufferSize - buffer_.size()), ec);
      if (!ec) {
        buffer_.commit(n);
        co_return std::nullopt;
      }
      if (ec != asio::error::would_block) co_return readError(ec);
      if (buffer_.empty()) buffer_.release();
      readerWaits_ = true;
      auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, net::noThrow);
      readerTookTurn();
      if (waited) co_return readError(waited);
    }
  }

  [[nodiscard]] asio::awaitable<std::optional<Failure>> readDirect(std::string& data, std::size_t& n) {
    const std::size_t old = data.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(reader_.payloadLeft(), directReadChunk));
    data.resize(old + want);
    readerWaits_ = true;
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(data.data() + old, want), net::noThrow);
    readerTookTurn();
    data.resize(old + got);
    n = got;
    if (ec) co_return readError(ec);
    co_return std::nullopt;
  }

  // The reader's wait for the network has ended: a sender that let it in goes on once the
  // reader waits again or has left for its caller, since this turn of the loop runs first.
  void readerTookTurn() {
    readerWaits_ = false;
    readerTurn_.cancel();
  }

  Failure readError(const std::error_code& ec) {
    Failure f = ec == asio::error::eof ? closeReport(1006, "unexpected EOF")
                                       : failure(net::networkErrorText("read", local_, remote_, ec, closed_));
    f.lost = true;
    return f;
  }

  static Failure closeReport(int code, std::string reason) {
    return Failure{{frame::closeText(code, reason)}, code, std::move(reason)};
  }

  [[nodiscard]] asio::awaitable<std::optional<Failure>> answerControl() {
    const auto deadline = Clock::now() + controlReplyLimit;
    if (reader_.opcode() == frame::Ping) {
      const Reply r = co_await sendControl(frame::Pong, reader_.control(), deadline);
      if (r == Reply::Failed && writeFailure_) co_return writeFailure_;
    } else if (reader_.opcode() == frame::Close) {
      auto received = frame::parseClose(reader_.control());
      if (received.fault) co_return co_await failProtocol(*received.fault);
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
  [[nodiscard]] asio::awaitable<std::optional<Failure>> sendFrame(std::uint8_t opcode, std::string_view payload) {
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
    startWrite();
    co_return std::nullopt;
  }

  // The close frame goes in a slot of its own, behind every data frame queued, or with
  // `dropWaiting` behind only those a write has started on: nothing is sent after it, and a
  // sender that waits for a slot fails now.
  void queueClose(std::string_view payload, bool dropWaiting) {
    if (dropWaiting) queue_.dropWaiting();
    encode(closeFrame_, frame::Close, payload);
    close_ = ControlState::Queued;
    closeSent_ = true;
    spaceWake_.cancel();
    startWrite();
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

  [[nodiscard]] std::optional<Failure> sendFailure() {
    if (closeSent_) return failure("websocket: close sent");
    if (!writeFailure_ && closed_) {
      writeFailure_ = failure(net::networkErrorText("write", local_, remote_, asio::error::operation_aborted, true));
    }
    return writeFailure_;
  }

  // Queues a control frame and waits until it is on the wire, or until `deadline`; a pong
  // still queued then is dropped. A pong goes ahead of the data frames no write has started;
  // a close frame (an answer, or the server's own for a fault) goes next, and they are dropped.
  asio::awaitable<Reply> sendControl(std::uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
    if (opcode == frame::Close) co_return co_await sendCloseNow(payload, deadline);
    while (control_ != ControlState::Idle) {  // an earlier reply is still on its way
      if (closed_ || writeFailure_) co_return Reply::Failed;
      const bool woken = co_await waitControl(deadline);
      if (!woken) co_return Reply::Dropped;
    }
    if (closeSent_) co_return Reply::Dropped;
    if (closed_ || writeFailure_) co_return Reply::Failed;
    encode(controlFrame_, opcode, payload);
    control_ = ControlState::Queued;
    startWrite();
    while (control_ != ControlState::Idle) {
      if (closed_) co_return Reply::Failed;
      const bool woken = co_await waitControl(deadline);
      if (!woken) {
        if (controlDone_ == 0) control_ = ControlState::Idle;  // one the socket took part of goes on
        co_return Reply::Dropped;
      }
    }
    co_return writeFailure_ ? Reply::Failed : Reply::Sent;
  }

  asio::awaitable<Reply> sendCloseNow(std::string_view payload, Clock::time_point deadline) {
    if (closeSent_) co_return Reply::Dropped;
    if (closed_ || writeFailure_) co_return Reply::Failed;
    queueClose(payload, true);
    while (close_ != ControlState::Idle) {
      if (closed_) co_return Reply::Failed;
      const bool woken = co_await waitControl(deadline);
      if (!woken) co_return Reply::Dropped;  // it stays queued: nothing else would follow it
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

  // Hands what is queued to the socket in one gathered write, at once, unless the writer is
  // between turns. After a write the writer waits for the loop's next turn (or, when the
  // socket was full, for room in it): the messages queued meanwhile leave together in the
  // next write. Writing at once matters: an echoed keystroke leaves in the send's own turn of
  // the loop. The writes are the socket's own non-blocking ones, so nothing the socket has
  // not taken is ever tied to a write under way: a pong leads the next write, behind only
  // the rest of a frame the socket took part of, and a close frame can drop what waits. The
  // pending turn holds the connection.
  void startWrite() {
    if (writing_ || closed_ || writeFailure_) return;
    const std::size_t n = gatherWrite();
    if (n == 0) return;
    std::error_code ec;
    const std::size_t wrote = socket_.write_some(std::span<const asio::const_buffer>(gather_.data(), n), ec);
    if (ec && ec != asio::error::would_block) {
      writeFailed(ec);
      return;
    }
    const bool full = ec || wrote < gatheredBytes_;
    if (!ec) consume(wrote);
    writing_ = true;
    auto self = shared_from_this();
    if (full) {
      socket_.async_wait(asio::socket_base::wait_write, [self](std::error_code waited) { self->nextTurn(waited); });
    } else {
      asio::post(socket_.get_executor(), [self] { self->nextTurn({}); });
    }
    spaceWake_.cancel();
    controlWake_.cancel();
  }

  void nextTurn(const std::error_code& ec) {
    writing_ = false;
    if (ec && !closed_) {
      writeFailed(ec);
      return;
    }
    spaceWake_.cancel();  // a drain that waited for the turn to end
    startWrite();
  }

  // The gathered write's buffers in gather_, each part's kind in parts_: the rest of a frame
  // the socket took part of, a pong, the data frames, the close frame. Returns how many.
  std::size_t gatherWrite() {
    std::size_t n = 0;
    gatheredBytes_ = 0;
    auto add = [&](Part part, std::string_view wire) {
      gather_[n] = asio::const_buffer(wire.data(), wire.size());
      parts_[n++] = part;
      gatheredBytes_ += wire.size();
    };
    const bool pong = control_ != ControlState::Idle;
    // Behind the rest of a data frame, the pong takes the place after it: the data frames are
    // gathered one place further on, and the first moved back in front of the pong.
    const bool pongSecond = pong && queue_.headStarted();
    if (pong && !pongSecond) add(Part::Pong, controlFrame_.wire().substr(controlDone_));
    const std::size_t first = n + (pongSecond ? 1 : 0);
    const std::size_t data = queue_.gather(std::span(gather_).subspan(first, OutputQueue::slots));
    for (std::size_t i = 0; i < data; ++i) {
      parts_[first + i] = Part::Data;
      gatheredBytes_ += gather_[first + i].size();
    }
    if (pongSecond) {
      gather_[n] = gather_[n + 1];
      parts_[n++] = Part::Data;
      gather_[n] = asio::buffer(controlFrame_.wire().substr(controlDone_));
      parts_[n++] = Part::Pong;
      gatheredBytes_ += gather_[n - 1].size();
      n += data - 1;
    } else {
      n += data;
    }
    if (close_ != ControlState::Idle) add(Part::Close, closeFrame_.wire().substr(closeDone_));
    return n;
  }

  // The socket took `n` bytes of the gathered write: the parts it took whole are done.
  void consume(std::size_t n) {
    for (std::size_t i = 0; n > 0; ++i) {
      const std::size_t took = std::min(n, gather_[i].size());
      const bool whole = took == gather_[i].size();
      n -= took;
      if (parts_[i] == Part::Data) {
        queue_.written(took);
      } else if (parts_[i] == Part::Pong) {
        controlDone_ = whole ? 0 : controlDone_ + took;
        if (whole) control_ = ControlState::Idle;
      } else {
        closeDone_ = whole ? 0 : closeDone_ + took;
        if (whole) close_ = ControlState::Idle;
      }
    }
  }

  void writeFailed(const std::error_code& ec) {
    if (!writeFailure_) writeFailure_ = failure(net::networkErrorText("write", local_, remote_, ec, closed_));
    dropQueue();
    control_ = ControlState::Idle;
    close_ = ControlState::Idle;
    spaceWake_.cancel();
    controlWake_.cancel();
  }

  // Nothing more will be written: every frame is given up, and the large buffers with them.
  void dropQueue() {
    queue_.clear();
    queue_.release();
  }

  enum class ControlState : std::uint8_t { Idle, Queued };
  enum class Part : std::uint8_t { Pong, Data, Close };

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_, remote_;
  ConnOptions options_;

  frame::Reader reader_;
  net::ReadBuffer buffer_;
  std::optional<Failure> readFailure_;

  OutputQueue queue_;
  Frame controlFrame_;  // a pong
  ControlState control_ = ControlState::Idle;
  std::size_t controlDone_ = 0;  // its bytes the socket has taken
  Frame closeFrame_;
  ControlState close_ = ControlState::Idle;
  std::size_t closeDone_ = 0;
  std::array<asio::const_buffer, OutputQueue::slots + 2> gather_;  // a pong, the data frames, a close frame
  std::array<Part, OutputQueue::slots + 2> parts_;
  std::size_t gatheredBytes_ = 0;
  bool writing_ = false;  // the writer waits for its next turn
  bool closeSent_ = false;
  bool closed_ = false;
  std::optional<Failure> writeFailure_;
  asio::steady_timer spaceWake_;    // a data sender waits here for a free slot
  asio::steady_timer controlWake_;  // the reader waits here for its reply to leave
  bool readerWaits_ = false;         // the reader waits for the network
  asio::steady_timer readerTurn_;    // a sender waits here while the reader takes what came
  asio::steady_timer closeLimit_;    // closes the connection at closeWithin's limit
};

}  // namespace

std::shared_ptr<Conn> makeConn(asio::ip::tcp::socket socket, ConnOptions options) {
  return std::make_shared<WsConn>(std::move(socket), options);
}

std::shared_ptr<Conn> makeConn(const asio::any_io_executor& ex, Handover handover) {
  asio::ip::tcp::socket socket(ex);
  std::error_code ec;
  socket.assign(handover.protocol, handover.fd.get(), ec);
  if (!ec) handover.fd.release();  // the socket owns it now; on failure it closes with the handover
  auto conn = std::make_shared<WsConn>(std::move(socket), std::move(handover.options));
  if (ec) {
    conn->close();
    return conn;
  }
  conn->takeUnread(handover.unread);
  return conn;
}

}  // namespace wsc::websocket
