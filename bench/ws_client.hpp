#pragma once
// The load client's protocol side: handshake, masked frames for the few messages it sends,
// and a reader of server frames that looks at headers only (inflating when compressed).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wsc::bench {

// A TCP connection to 127.0.0.1:port; with `nonblocking` the connect may still be under way.
int connectLoopback(std::uint16_t port, bool nonblocking);

std::string handshakeRequest(std::uint16_t port, bool deflate);

// Length of a complete 101 response at the front of `received`, or 0 while incomplete.
// Fails on any other response, or when compression was asked for and not granted.
std::size_t handshakeResponseLength(std::string_view received, bool deflate);

// One masked text frame carrying `payload` (the client's sends are few and small).
std::string maskedTextFrame(std::string_view payload);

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

}  // namespace wsc::bench
