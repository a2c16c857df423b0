// The WebSocket frame reader with inflate over an arbitrary client byte stream. The first
// byte chooses whether compression was negotiated and how the stream is cut into reads; the
// reader must then see the same messages and control frames whether the stream arrives in
// one read or in pieces, and whether payloads go through feed or straight into the message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/compression.hpp"
#include "websocket/frame.hpp"

namespace {

namespace frame = wsc::websocket::frame;
namespace compression = wsc::websocket::compression;

constexpr std::size_t limit = 1 << 16;  // small, so the size checks are reached

// What the reader made of the stream, written out so two runs can be compared.
std::string run(std::string_view stream, bool deflate, std::size_t piece, bool direct) {
  frame::Reader reader(deflate, limit);
  std::string log, message;
  std::size_t pos = 0;
  std::string_view in;
  for (;;) {
    frame::Reader::Event event;
    if (direct && in.empty() && reader.payloadLeft() > 0 && pos < stream.size()) {
      // As the connection does for large payloads once its buffer is empty: the next read
      // goes straight into the message.
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>({reader.payloadLeft(), piece, stream.size() - pos}));
      message.append(stream.data() + pos, n);
      pos += n;
      event = reader.addedDirect(message, n) ? frame::Reader::Event::Message : frame::Reader::Event::NeedMore;
      if (event == frame::Reader::Event::NeedMore) continue;
    } else {
      event = reader.feed(in, message);
    }
    switch (event) {
      case frame::Reader::Event::NeedMore: {
        if (pos >= stream.size()) return log + "end";
        // Unconsumed bytes (a partial header or control frame) stay in front of the next read.
        const std::size_t begin = pos - in.size();
        pos = std::min(stream.size(), pos + piece);
        in = stream.substr(begin, pos - begin);
        continue;
      }
      case frame::Reader::Event::Message: {
        log += "message " + std::to_string(reader.messageKind()) + ":";
        if (reader.messageCompressed()) {
          const auto r = compression::inflateMessage(message, limit);
          if (r.status == compression::InflateStatus::Failed) return log + "inflate " + *r.error;
          if (r.status == compression::InflateStatus::TooBig) return log + "too big";
          if (message.size() > limit) std::abort();
        }
        log += message + "\n";
        message.clear();
        continue;
      }
      case frame::Reader::Event::Control: {
        log += "control " + std::to_string(reader.opcode()) + ":" + std::string(reader.control()) + "\n";
        if (reader.control().size() > frame::maxControlPayload) std::abort();
        if (reader.opcode() == frame::Close) {
          const frame::CloseFrame c = frame::parseClose(reader.control());
          if (!c.fault && !frame::validCloseCode(c.code) && c.code != 1005) std::abort();
          if (frame::closePayload(c.code, c.reason).size() > frame::maxControlPayload) std::abort();
          return log + frame::closeText(c.code, c.reason);
        }
        continue;
      }
      case frame::Reader::Event::Fault:
        if (reader.fault().empty()) std::abort();
        return log + "fault " + reader.fault();
      case frame::Reader::Event::LengthTooLarge:
        return log + "length too large";
      case frame::Reader::Event::TooBig:
        return log + "too big";
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool deflate = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = run(stream, deflate, stream.size() + 1, false);
  if (run(stream, deflate, piece, false) != whole) std::abort();
  if (run(stream, deflate, piece, true) != whole) std::abort();

  // What we send inflates back to itself.
  std::string packed;
  compression::deflateMessage(stream, 15, packed);
  const auto r = compression::inflateMessage(packed, stream.size());
  if (r.status != compression::InflateStatus::Ok || packed != stream) std::abort();
  return 0;
}
