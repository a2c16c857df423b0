#pragma once
// The WebSocket client side that the soak test, the benchmarks and the WebSocket unit tests
// share: the handshake (with and without permessage-deflate), the frames a client sends, the
// header of a server frame, raw deflate and inflate, and a streaming reader of server frames
// that looks at headers only (inflating when compressed).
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

// The upgrade request; with `deflate` it offers permessage-deflate.
std::string handshakeRequest(std::uint16_t port, bool deflate);

// Length of the response head (through the blank line) at the front of `received`, or 0
// while it is incomplete.
std::size_t responseHeadLength(std::string_view received);

// Empty when `head` is a 101 with the right accept value that grants compression exactly
// when it was asked for; otherwise what is wrong with it.
std::string handshakeFault(std::string_view head, bool deflate);

// One frame: `first` is the byte of FIN, RSV and opcode. Masked with `key` (its high byte
// first) unless told otherwise; `claimed` announces a length other than the payload's.
std::string frameBytes(std::uint8_t first, std::string_view payload, bool masked = true,
                       std::optional<std::uint64_t> claimed = std::nullopt, std::uint32_t key = 0x12345678);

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
// messages, checks each header (final, unmasked, text or close, compressed exactly when
// compression was negotiated, at most 1024 bytes of terminal output per message), and can
// count one watched byte in the terminal output.
class FrameReader {
 public:
  explicit FrameReader(bool deflate);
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
  const std::string& fault() const { return fault_; }

 private:
  std::size_t headerNeed() const;
  bool startFrame();
  bool takePayload(const std::uint8_t* p, std::size_t n);
  bool inflateChunk(const std::uint8_t* p, std::size_t n);
  bool endMessage();
  void countOutput(const std::uint8_t* p, std::size_t n);

  struct Inflater;
  bool deflate_;
  std::unique_ptr<Inflater> inflater_;  // made on the first compressed message
  std::uint8_t header_[14] = {};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  std::uint64_t remaining_ = 0;
  std::uint8_t opcode_ = 0;
  bool compressed_ = false;
  std::uint64_t messageOutput_ = 0;
  std::uint64_t terminalBytes_ = 0;
  std::uint64_t messages_ = 0;
  int watched_ = -1;
  int hits_ = 0;
  bool closed_ = false;
  std::string fault_;
};

}  // namespace wsc::testclient
