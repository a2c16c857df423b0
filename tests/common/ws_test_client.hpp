#pragma once
// The WebSocket client side that the soak test, the benchmarks and the WebSocket unit tests
// share: the handshake (with and without permessage-deflate, plain or wsconsole.v2), the
// frames a client sends, the header of a server frame, raw deflate and inflate, and a
// streaming reader of server frames that looks at headers only (inflating when compressed)
// and, under wsconsole.v2, at the type byte of each message.
//
// Failures come back as values (an empty fault text on success); the caller decides whether
// a failure ends its run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wsc::testclient {

// The console protocol a client asks for: the plain one (no subprotocol offered) or
// wsconsole.v2 (typed messages, acknowledged output, the end message).
enum class Protocol { plain, v2 };

inline constexpr std::string_view v2Token = "wsconsole.v2";
// The most terminal output one "o" message carries.
inline constexpr std::size_t v2MaxOutput = 65536;

// The upgrade request; with `deflate` it offers permessage-deflate, under v2 the subprotocol.
std::string handshakeRequest(std::uint16_t port, bool deflate, Protocol protocol = Protocol::plain,
                             std::string_view target = "/ws");

// Length of the response head (through the blank line) at the front of `received`, or 0
// while it is incomplete.
std::size_t responseHeadLength(std::string_view received);

// Empty when `head` is a 101 with the right accept value that grants compression exactly
// when it was asked for and selects wsconsole.v2 exactly when it was offered (a plain
// response names no subprotocol at all); otherwise what is wrong with it.
std::string handshakeFault(std::string_view head, bool deflate, Protocol protocol = Protocol::plain);

// One frame: `first` is the byte of FIN, RSV and opcode. Masked with `key` (its high byte
// first) unless told otherwise; `claimed` announces a length other than the payload's.
std::string frameBytes(std::uint8_t first, std::string_view payload, bool masked = true,
                       std::optional<std::uint64_t> claimed = std::nullopt, std::uint32_t key = 0x12345678);

// A wsconsole.v2 message from the client: the type byte, then the payload, in one masked
// binary frame; with `deflate`, compressed as a browser sends it.
std::string v2Frame(char type, std::string_view payload, bool deflate = false);
// "a" with the total of output payload bytes processed since the session began.
inline std::string ackFrame(std::uint64_t total, bool deflate = false) {
  return v2Frame('a', std::to_string(total), deflate);
}
// "w" with the most output bytes that may stand unacknowledged.
inline std::string windowFrame(std::uint64_t bytes, bool deflate = false) {
  return v2Frame('w', std::to_string(bytes), deflate);
}
// A masked close frame with `code` and no reason.
std::string closeFrame(std::uint16_t code);

struct FrameHeader {
  std::uint8_t first = 0;   // FIN, RSV1-3, opcode
  bool masked = false;
  std::uint64_t length = 0;  // of the payload
  std::size_t size = 0;      // of the header itself, mask key included
};

// The frame header at the front of `data`; nothing while it is incomplete.
std::optional<FrameHeader> readHeader(const std::uint8_t* data, std::size_t size);

// A compressed message inflated as a client does: raw inflate of the payload and the removed
// 00 00 FF FF (added here), with a window of 2^windowBits. The output leaves in small pieces,
// so back references must come from the window. Empty when zlib refuses the message.
std::optional<std::string> inflateRaw(std::string_view in, int windowBits = 15);
// `in` compressed as a client does: raw deflate at `level`, ended by a sync flush whose
// 00 00 FF FF is removed; with `finish`, ended as a whole stream instead.
std::string deflateRaw(std::string_view in, int level = 6, bool finish = false);

// Parses the server's frames as they arrive, split anywhere. It counts terminal bytes and
// messages, checks each header (final, unmasked, compressed exactly when compression was
// negotiated), and can count one watched byte in the terminal output.
//
// Plain: text messages (or close), each at most 1024 bytes of terminal output.
// wsconsole.v2: binary messages (or close), each starting with a type byte; the terminal
// bytes are the payloads of "o" messages (1 to v2MaxOutput bytes each), "x" is the end
// message (sent once, nothing after it but the close frame), other types are skipped.
class FrameReader {
 public:
  explicit FrameReader(bool deflate, Protocol protocol = Protocol::plain);
  ~FrameReader();
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;

  // False once the stream broke the protocol; fault() tells how.
  bool feed(const std::uint8_t* data, std::size_t size);

  void watch(char c) {
    watched_ = c;
    hits_ = 0;
  }
  int hits() const { return hits_; }
  std::uint64_t terminalBytes() const { return terminalBytes_; }
  std::uint64_t messages() const { return messages_; }
  bool closed() const { return closed_; }
  // The close frame's code; 1005 when it carried none, 0 before it came.
  std::uint16_t closeCode() const { return closeCode_; }
  // wsconsole.v2: the end message's text ("exit 0", "signal 9", ""), once it came.
  const std::optional<std::string>& ending() const { return ending_; }
  const std::string& fault() const { return fault_; }

 private:
  std::size_t headerNeed() const;
  bool startFrame();
  bool takePayload(const std::uint8_t* p, std::size_t n);
  bool inflateChunk(const std::uint8_t* p, std::size_t n);
  bool endMessage();
  bool takeOutput(const std::uint8_t* p, std::size_t n);
  void countOutput(const std::uint8_t* p, std::size_t n);

  struct Inflater;
  bool deflate_;
  Protocol protocol_;
  std::unique_ptr<Inflater> inflater_;  // made on the first compressed message
  std::uint8_t header_[14] = {};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  std::uint64_t remaining_ = 0;
  std::uint8_t opcode_ = 0;
  bool compressed_ = false;
  std::uint64_t messageOutput_ = 0;  // payload bytes of this message so far (v2: type byte included)
  char type_ = 0;                     // v2: this message's type byte
  std::uint64_t terminalBytes_ = 0;
  std::uint64_t messages_ = 0;
  int watched_ = -1;
  int hits_ = 0;
  bool closed_ = false;
  std::uint16_t closeCode_ = 0;
  std::uint8_t closeHead_[2] = {};
  std::optional<std::string> ending_;
  std::string fault_;
};

}  // namespace wsc::testclient
