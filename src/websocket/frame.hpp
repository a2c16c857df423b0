#pragma once
// WebSocket frames as bytes: the header format, the checks on client frames, close payloads,
// and a reader that turns a byte stream into messages and control frames. No I/O here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsc::websocket::frame {

enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

constexpr std::size_t maxControlPayload = 125;
constexpr std::size_t maxServerHeader = 10;  // server frames are never masked
// One incoming message, after inflation, is held whole in memory up to this size.
constexpr std::size_t maxMessageSize = std::size_t{16} << 20;

struct Header {
  bool fin = false, rsv1 = false, rsv2 = false, rsv3 = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  // bytes the header takes on the wire
};

enum class HeaderStatus { NeedMore, Ok, LengthTooLarge };

// Parses the header at the front of `bytes`. LengthTooLarge: a 64-bit length with its top
// bit set.
HeaderStatus parseHeader(std::string_view bytes, Header& out);

// The protocol faults of a client frame header, joined with ", "; nothing when it has none.
// `inMessage`: a fragmented message is in progress.
std::optional<std::string> faults(const Header& h, bool compression, bool inMessage);

// Writes the header of an unmasked server frame with FIN set into `out` (room for
// maxServerHeader bytes) and returns its size.
std::size_t writeHeader(std::uint8_t* out, std::uint8_t opcode, bool rsv1, std::uint64_t length);

// XORs `n` bytes at `data` with the mask, `offset` bytes into the frame's payload.
void unmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset);

// A received close frame's content: code 1005 for fewer than 2 bytes; `fault` is set when
// the code or the reason is not acceptable.
struct CloseFrame {
  int code = 1005;
  std::string reason;
  std::optional<std::string> fault;
};
CloseFrame parseClose(std::string_view payload);

// Whether a client may send `code` in a close frame.
bool validCloseCode(int code);

// The payload of a close frame we send: empty for 1005, else the code and the reason cut
// so that the payload stays within 125 bytes.
std::string closePayload(int code, std::string_view reason);

// The close report's text: "websocket: close 1001 (going away): bye".
std::string closeText(int code, std::string_view reason);

// Turns the client's byte stream into messages. Payload bytes of data frames go straight
// into the caller's message buffer; control frames are held until complete (they always fit
// the connection's read buffer).
class Reader {
 public:
  enum class Event {
    NeedMore,        // every usable byte consumed; read more
    Message,         // the message is complete in the buffer given to feed
    Control,         // a complete control frame: opcode() and control()
    Fault,           // a protocol error: fault()
    LengthTooLarge,  // a 64-bit length with its top bit set
    TooBig,          // the message would pass maxMessageSize
  };

  explicit Reader(bool compression, std::size_t limit = maxMessageSize)
      : compression_(compression), limit_(limit) {}

  // Consumes bytes from the front of `in` until an event. `message` must be the same buffer
  // for every call while a message is in progress.
  Event feed(std::string_view& in, std::string& message);

  // Bytes of the current data frame's payload still to come (0 between frames), so the
  // caller may read large payloads straight into the message buffer.
  std::uint64_t payloadLeft() const { return inPayload_ ? left_ : 0; }
  // `n` payload bytes were appended to `message` directly from the network: unmask them.
  // Returns true when that completed the message.
  bool addedDirect(std::string& message, std::size_t n);

  std::uint8_t opcode() const { return control_.opcode; }
  std::string_view control() const { return controlPayload_; }
  const std::string& fault() const { return fault_; }
  std::uint8_t messageKind() const { return kind_; }
  bool messageCompressed() const { return compressed_; }

 private:
  bool compression_;
  std::size_t limit_;
  bool inMessage_ = false;  // a fragmented message is in progress
  bool inPayload_ = false;  // inside a data frame's payload
  std::uint8_t kind_ = 0;
  bool compressed_ = false;
  Header data_;             // the data frame being read
  std::uint64_t left_ = 0;  // its payload bytes still to come
  Header control_;
  std::string controlPayload_;
  std::string fault_;
};

}  // namespace wsc::websocket::frame
