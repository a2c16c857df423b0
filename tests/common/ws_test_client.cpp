#include "ws_test_client.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace wsc::testclient {

std::string handshakeRequest(std::uint16_t port, bool deflate, Protocol protocol, std::string_view target) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (protocol == Protocol::v2) req += "Sec-WebSocket-Protocol: " + std::string(v2Token) + "\r\n";
  if (deflate) req += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
  return req + "\r\n";
}

std::size_t responseHeadLength(std::string_view received) {
  auto end = received.find("\r\n\r\n");
  // The 4 covers the blank line itself, so the result is also the offset of the first frame byte.
  // A complete head is never shorter than 4, which leaves 0 free to mean incomplete.
  return end == std::string_view::npos ? 0 : end + 4;
}

std::string handshakeFault(std::string_view head, bool deflate, Protocol protocol) {
  constexpr auto npos = std::string_view::npos;
  if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
    return "handshake refused: " + std::string(head.substr(0, head.find('\r')));
  }
  // The line breaks on both sides tie the match to one whole header line. The extensions search
  // below leaves the end open, because parameters may follow the name.
  const std::size_t accept = head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n");
  if (accept == npos) return "handshake response without the right accept value";
  const std::size_t extensions = head.find("\r\nSec-WebSocket-Extensions: permessage-deflate");
  const bool granted = extensions != npos;
  if (granted != deflate) return deflate ? "compression was not granted" : "compression granted unasked";
  const std::size_t selected = head.find("\r\nSec-WebSocket-Protocol:");
  if (protocol == Protocol::plain) {
    return selected == npos ? "" : "a subprotocol selected unasked";
  }
  if (selected == npos) return std::string(v2Token) + " was not selected";
  const std::string line = "\r\nSec-WebSocket-Protocol: " + std::string(v2Token) + "\r\n";
  // The first subprotocol line must be the expected one: a right line behind a different one is
  // found at a later position and still fails.
  if (head.find(line) != selected) {
    return "another subprotocol selected: " + std::string(head.substr(selected + 2, head.find('\r', selected + 2) - selected - 2));
  }
  // Its place in the response: after the accept value, before the extensions.
  if (selected < accept || (granted && selected > extensions)) return "the subprotocol line out of its place";
  return {};
}

std::string frameBytes(std::uint8_t first, std::string_view payload, bool masked,
                       std::optional<std::uint64_t> claimed, std::uint32_t key) {
  std::string f(1, static_cast<char>(first));
  // A claimed length changes the header alone; the payload is appended in full either way. The
  // shortest form that holds n is used: 125 fits the second byte, 126 becomes 126, 00, 7E, and
  // 65536 takes the eight-byte form.
  const std::uint64_t n = claimed.value_or(payload.size());
  const char m = masked ? '\x80' : '\0';
  if (n < 126) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                        static_cast<char>(key)};
  if (masked) f.append(mask, 4);
  // The mask repeats every four bytes: with key 0x12345678, payload bytes 0 and 4 are both XORed
  // with 0x12.
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0));
  return f;
}

std::string v2Frame(char type, std::string_view payload, bool deflate) {
  std::string message(1, type);
  message += payload;
  // The type byte is compressed together with the payload. 0xC2 is 0x82 (final, binary) plus RSV1,
  // the bit that marks a compressed message.
  return deflate ? frameBytes(0xC2, deflateRaw(message)) : frameBytes(0x82, message);
}

std::string closeFrame(std::uint16_t code) {
  // High byte first: code 1000 goes out as 03 E8.
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frameBytes(0x88, std::string_view(payload, 2));
}

std::optional<FrameHeader> readHeader(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  FrameHeader h;
  h.first = data[0];
  h.masked = (data[1] & 0x80) != 0;
  const std::uint8_t code = data[1] & 0x7f;
  const std::size_t extended = code == 126 ? 2 : code == 127 ? 8 : 0;
  // The first two bytes tell how long the header is, hence two size checks. For FE 01 00 the
  // header is 2 + 2 + 4 = 8 bytes and the payload length 256.
  h.size = 2 + extended + (h.masked ? 4 : 0);
  if (size < h.size) return std::nullopt;
  h.length = extended == 0 ? code : 0;
  for (std::size_t i = 2; i < 2 + extended; ++i) h.length = (h.length << 8) | data[i];
  return h;
}

std::optional<std::string> inflateRaw(std::string_view in, int windowBits) {
  z_stream z{};
  inflateInit2(&z, -windowBits);
  std::string data(in);
  data.append("\x00\x00\xff\xff", 4);
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int ret = Z_OK;
  bool drained = false;
  // Input used up is not enough to stop: a piece filled to its last byte may leave output waiting
  // inside zlib. The extra round may find nothing, which gives Z_BUF_ERROR, accepted below.
  while (ret == Z_OK && (z.avail_in > 0 || !drained)) {
    char piece[64];
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    ret = inflate(&z, Z_SYNC_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
    drained = z.avail_in == 0 && z.avail_out != 0;  // all input taken and nothing more pending
  }
  inflateEnd(&z);
  if (ret != Z_OK && ret != Z_BUF_ERROR) return std::nullopt;
  return out;
}

std::string deflateRaw(std::string_view in, int level, bool finish) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // There is a single deflate() call and no loop, so the buffer must hold the whole result, flush
  // marker included.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(z.total_out - (finish ? 0 : 4));  // a sync flush always ends with 00 00 FF FF
  deflateEnd(&z);
  return out;
}

// zlib's state points back to its z_stream, so this object must stay at one address. Held by
// unique_ptr, it does so while its FrameReader moves.
struct FrameReader::Inflater {
  z_stream z{};
  std::uint8_t out[16384];
  bool ok;
  Inflater() : ok(::inflateInit2(&z, -15) == Z_OK) {}
  ~Inflater() {
    if (ok) ::inflateEnd(&z);
  }
};

FrameReader::FrameReader(bool deflate, Protocol protocol) : deflate_(deflate), protocol_(protocol) {}
// Defined here, where Inflater is a complete type, as its unique_ptr needs for deletion.
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

std::size_t FrameReader::headerNeed() const {
  if (headerHave_ < 2) return 2;
  std::uint8_t len = header_[1] & 0x7f;
  // At most 2 + 8 + 4 = 14 bytes, the size of header_. A masked header is read to its end too, so
  // that startFrame() can name the fault.
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
}

bool FrameReader::feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && fault_.empty()) {
    if (!inPayload_) {
      // The header: 2 bytes, then the extended length and mask key they announce.
      header_[headerHave_++] = *data++;
      --size;
      // The need is worked out again after each byte, since the second one may raise it from 2 to
      // 4 or more. The result of startFrame() can be dropped: a fault ends the loop through
      // fault_.
      if (headerHave_ >= 2 && headerHave_ == headerNeed()) startFrame();
      continue;
    }
    // Stops at the end of this frame, so the bytes behind it are read as the next header.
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
  const FrameHeader h = *readHeader(header_, headerHave_);  // complete: headerNeed() bytes are in
  const std::uint8_t b0 = h.first;
  headerHave_ = 0;
  if (h.masked) return fault_ = "masked server frame", false;
  if (!(b0 & 0x80)) return fault_ = "fragmented server message", false;
  opcode_ = b0 & 0x0f;
  const bool v2 = protocol_ == Protocol::v2;
  // Plain output is text; wsconsole.v2's is binary.
  if (opcode_ != (v2 ? 2 : 1) && opcode_ != 8) return fault_ = "unexpected opcode " + std::to_string(opcode_), false;
  const std::uint64_t len = h.length;
  compressed_ = (b0 & 0x40) != 0;
  if (opcode_ == 8) {
    if (closed_) return fault_ = "a second close frame", false;
    // Set as soon as the header is in; closeCode() stays 0 until the payload has arrived as well.
    closed_ = true;
    compressed_ = false;
  } else if (closed_) {
    return fault_ = "a message after the close frame", false;
  } else if (compressed_ != deflate_) {
    return fault_ = compressed_ ? "compressed frame unasked" : "uncompressed frame with compression on", false;
  } else if (!compressed_ && len > (v2 ? v2MaxOutput + 1 : 1024)) {
    return fault_ = "message of " + std::to_string(len) + " bytes", false;
  }
  if (compressed_) {
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    if (!inflater_->ok) return fault_ = "inflateInit2 failed", false;
    ::inflateReset(&inflater_->z);
  }
  messageOutput_ = 0;
  type_ = 0;
  remaining_ = len;
  inPayload_ = len > 0;
  // feed() calls takePayload() for payload bytes alone, so an empty frame has to be finished here.
  if (!inPayload_) endMessage();
  return true;
}

bool FrameReader::takePayload(const std::uint8_t* p, std::size_t n) {
  if (opcode_ == 8) {
    // Only the code is kept: the first two bytes.
    for (std::size_t i = 0; i < n && messageOutput_ < 2; ++i) closeHead_[messageOutput_++] = p[i];
    return true;
  }
  if (compressed_) return inflateChunk(p, n);
  return takeOutput(p, n);
}

bool FrameReader::inflateChunk(const std::uint8_t* p, std::size_t n) {
  z_stream& z = inflater_->z;
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = static_cast<uInt>(n);
  // A full output buffer may mean more is pending, so the loop runs until one is left partly
  // empty. Output is handed on piece by piece, which keeps memory constant and stops an oversized
  // message at the limit.
  do {
    z.next_out = inflater_->out;
    z.avail_out = sizeof inflater_->out;
    int rc = ::inflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      return fault_ = std::string("inflate: ") + (z.msg ? z.msg : "error"), false;
    }
    if (!takeOutput(inflater_->out, sizeof inflater_->out - z.avail_out)) return false;
  } while (z.avail_out == 0);
  return true;
}

bool FrameReader::takeOutput(const std::uint8_t* p, std::size_t n) {
  // Inflating a few bytes may yield nothing yet; without this return the type byte would be read
  // from an empty piece.
  if (n == 0) return true;
  if (protocol_ == Protocol::plain) {
    messageOutput_ += n;
    if (messageOutput_ > 1024) return fault_ = "message of more than 1024 bytes", false;
    countOutput(p, n);
    return true;
  }
  if (messageOutput_ == 0) {
    // The type byte.
    if (ending_) return fault_ = "a message after the end message", false;
    type_ = static_cast<char>(*p++);
    --n;
    messageOutput_ = 1;
    // Set after the check above, so the end message passes and a later message fails. Further
    // pieces of the end message skip this block, as messageOutput_ is no longer 0.
    if (type_ == 'x') ending_.emplace();
  }
  messageOutput_ += n;
  if (type_ == 'o') {
    if (messageOutput_ - 1 > v2MaxOutput) {
      return fault_ = "output message of more than " + std::to_string(v2MaxOutput) + " bytes", false;
    }
    countOutput(p, n);
  } else if (type_ == 'x') {
    // A few words; anything longer is kept only in part.
    ending_->append(reinterpret_cast<const char*>(p), std::min<std::size_t>(n, 256 - std::min<std::size_t>(256, ending_->size())));
  }
  return true;
}

bool FrameReader::endMessage() {
  inPayload_ = false;
  if (opcode_ == 8) {
    if (messageOutput_ == 1) return fault_ = "close frame of one byte", false;
    // For a close frame messageOutput_ counts the code bytes stored, so 0 means that no code was
    // sent.
    closeCode_ = messageOutput_ == 0 ? 1005 : static_cast<std::uint16_t>(closeHead_[0] << 8 | closeHead_[1]);
    return true;
  }
  if (compressed_) {
    static const std::uint8_t tail[4] = {0x00, 0x00, 0xff, 0xff};
    // The sender removed this tail. Feeding it back can release the last output, so the checks on
    // messageOutput_ must come after it.
    if (!inflateChunk(tail, sizeof tail)) return false;
  }
  if (protocol_ == Protocol::v2) {
    if (messageOutput_ == 0) return fault_ = "a message without a type byte", false;
    if (type_ == 'o' && messageOutput_ == 1) return fault_ = "an output message without output", false;
  }
  ++messages_;
  return true;
}

void FrameReader::countOutput(const std::uint8_t* p, std::size_t n) {
  terminalBytes_ += n;
  if (watched_ < 0) return;
  // Each hit moves p one past the match; at the end the length is 0 and memchr returns null.
  for (const std::uint8_t* end = p + n; (p = static_cast<const std::uint8_t*>(std::memchr(p, watched_, static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++hits_;
  }
}

}  // namespace wsc::testclient
