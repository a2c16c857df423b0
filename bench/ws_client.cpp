#include "ws_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "common.hpp"

namespace wsc::bench {

int connectLoopback(std::uint16_t port, bool nonblocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) fail("socket", true);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    errno = err;
    fail("connect to 127.0.0.1:" + std::to_string(port), true);
  }
  return fd;
}

std::string handshakeRequest(std::uint16_t port, bool deflate) {
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (deflate) req += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
  return req + "\r\n";
}

std::size_t handshakeResponseLength(std::string_view received, bool deflate) {
  auto end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (received.size() > 4096) fail("handshake response too long");
    return 0;
  }
  std::string_view head = received.substr(0, end + 4);
  if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
    fail("handshake refused: " + std::string(head.substr(0, head.find('\r'))));
  }
  if (head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") == std::string_view::npos) {
    fail("handshake response without the right accept value");
  }
  bool granted = head.find("\r\nSec-WebSocket-Extensions: permessage-deflate") != std::string_view::npos;
  if (granted != deflate) fail(deflate ? "compression was not granted" : "compression granted unasked");
  return head.size();
}

std::string maskedTextFrame(std::string_view payload) {
  if (payload.size() > 125) fail("the client only sends small messages");
  static const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]));
  }
  return f;
}

struct FrameReader::Inflater {
  z_stream z{};
  std::uint8_t out[16384];
  Inflater() {
    if (::inflateInit2(&z, -15) != Z_OK) fail("inflateInit2");
  }
  ~Inflater() { ::inflateEnd(&z); }
};

FrameReader::FrameReader(bool deflate) : deflate_(deflate) {}
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

std::size_t FrameReader::headerNeed() const {
  if (headerHave_ < 2) return 2;
  std::uint8_t len = header_[1] & 0x7f;
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
}

bool FrameReader::feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && fault_.empty()) {
    if (!inPayload_) {
      // The header: 2 bytes, then the extended length and mask key they announce.
      header_[headerHave_++] = *data++;
      --size;
      if (headerHave_ >= 2 && headerHave_ == headerNeed()) startFrame();
      continue;
    }
    std::size_t n = remaining_ < size ? static_cast<std::size_t>(remaining_) : size;
    if (!takePayload(data, n)) break;
    data += n;
    size -= n;
    remaining_ -= n;
    if (remaining_ == 0) endMessage();
  }
  return fault_.empty();
}

bool FrameReader::startFrame() {
  std::uint8_t b0 = header_[0], b1 = header_[1];
  headerHave_ = 0;
  if (b1 & 0x80) return fault_ = "masked server frame", false;
  if (!(b0 & 0x80)) return fault_ = "fragmented server message", false;
  opcode_ = b0 & 0x0f;
  if (opcode_ != 1 && opcode_ != 8) return fault_ = "unexpected opcode " + std::to_string(opcode_), false;
  std::uint8_t code = b1 & 0x7f;
  std::uint64_t len = code;
  if (code == 126) len = (std::uint64_t{header_[2]} << 8) | header_[3];
  if (code == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
  }
  compressed_ = (b0 & 0x40) != 0;
  if (opcode_ == 8) {
    closed_ = true;
    compressed_ = false;
  } else if (compressed_ != deflate_) {
    return fault_ = compressed_ ? "compressed frame unasked" : "uncompressed frame with compression on", false;
  } else if (!compressed_ && len > 1024) {
    return fault_ = "message of " + std::to_string(len) + " bytes", false;
  }
  if (compressed_) {
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    ::inflateReset(&inflater_->z);
  }
  messageOutput_ = 0;
  remaining_ = len;
  inPayload_ = len > 0;
  if (!inPayload_) endMessage();
  return true;
}

bool FrameReader::takePayload(const std::uint8_t* p, std::size_t n) {
  if (opcode_ == 8) return true;
  if (compressed_) return inflateChunk(p, n);
  countOutput(p, n);
  return true;
}

bool FrameReader::inflateChunk(const std::uint8_t* p, std::size_t n) {
  z_stream& z = inflater_->z;
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = static_cast<uInt>(n);
  do {
    z.next_out = inflater_->out;
    z.avail_out = sizeof inflater_->out;
    int rc = ::inflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      return fault_ = std::string("inflate: ") + (z.msg ? z.msg : "error"), false;
    }
    countOutput(inflater_->out, sizeof inflater_->out - z.avail_out);
  } while (z.avail_out == 0);
  return true;
}

bool FrameReader::endMessage() {
  inPayload_ = false;
  if (opcode_ == 8) return true;
  if (compressed_) {
    static const std::uint8_t tail[4] = {0x00, 0x00, 0xff, 0xff};
    if (!inflateChunk(tail, sizeof tail)) return false;
    if (messageOutput_ > 1024) return fault_ = "message of " + std::to_string(messageOutput_) + " bytes", false;
  }
  ++messages_;
  return true;
}

void FrameReader::countOutput(const std::uint8_t* p, std::size_t n) {
  terminalBytes_ += n;
  messageOutput_ += n;
  if (watched_ < 0) return;
  for (const std::uint8_t* end = p + n; (p = static_cast<const std::uint8_t*>(std::memchr(p, watched_, static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++hits_;
  }
}

}  // namespace wsc::bench
