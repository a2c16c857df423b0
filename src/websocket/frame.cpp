/*
 * Parses and writes WebSocket frame headers and close payloads, and assembles incoming frames into
 * messages. Reader::feed takes bytes off the front of a view: it parses a header, checks it with
 * faults, then hands out a control frame whole or appends payload to the caller's message. Bytes
 * it leaves must be passed in again with more behind them, and the same message string must be
 * kept until Event::Message. Payload read from the network straight into the message enters
 * through addedDirect, which advances the same state.
 */
#include "websocket/frame.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace wsc::websocket::frame {
namespace {

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

bool isControl(std::uint8_t opcode) { return opcode >= 8; }

void add(std::string& out, std::string_view fault) {
  if (!out.empty()) out.append(", ");
  out.append(fault);
}

}  // namespace

// `out` is filled as far as the bytes reach and is complete only on Ok. A second byte of 0xFE
// means masked with a 16-bit length, so size is 2 + 2 + 4 = 8.
HeaderStatus parseHeader(std::string_view bytes, Header& out) {
  if (bytes.size() < 2) return HeaderStatus::NeedMore;
  const std::uint8_t b0 = byteAt(bytes, 0), b1 = byteAt(bytes, 1);
  out.fin = b0 & 0x80;
  out.rsv1 = b0 & 0x40;
  out.rsv2 = b0 & 0x20;
  out.rsv3 = b0 & 0x10;
  out.opcode = b0 & 0x0F;
  out.masked = b1 & 0x80;
  const std::uint8_t len7 = b1 & 0x7F;
  const std::size_t lengthBytes = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
  out.size = 2 + lengthBytes + (out.masked ? 4 : 0);
  if (bytes.size() < 2 + lengthBytes) return HeaderStatus::NeedMore;
  out.length = len7 < 126 ? len7 : 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) out.length = (out.length << 8) | byteAt(bytes, 2 + i);
  // The length is judged before the mask has arrived, so a set top bit is refused without waiting
  // for it.
  if (out.length >> 63) return HeaderStatus::LengthTooLarge;
  if (bytes.size() < out.size) return HeaderStatus::NeedMore;
  if (out.masked) {
    for (std::size_t i = 0; i < 4; ++i) out.mask[i] = byteAt(bytes, 2 + lengthBytes + i);
  }
  return HeaderStatus::Ok;
}

// Joins all faults found into one text: an unmasked ping without FIN gives "FIN not set on
// control, bad MASK".
std::optional<std::string> faults(const Header& h, bool compression, bool inMessage) {
  std::string out;
  if (h.rsv1 && !compression) add(out, "RSV1 set");
  if (h.rsv2) add(out, "RSV2 set");
  if (h.rsv3) add(out, "RSV3 set");
  switch (h.opcode) {
    case Continuation:
      if (!inMessage) add(out, "continuation after FIN");
      break;
    case Text:
    case Binary:
      if (inMessage) add(out, "data before FIN");
      break;
    case Close:
    case Ping:
    case Pong:
      if (h.length > maxControlPayload) add(out, "len > 125 for control");
      if (!h.fin) add(out, "FIN not set on control");
      break;
    default:
      add(out, "bad opcode " + std::to_string(h.opcode));
  }
  if (!h.masked) add(out, "bad MASK");
  if (out.empty()) return std::nullopt;
  return out;
}

// FIN is set and the mask bit left clear. A length of 300 is written as 126, 0x01, 0x2C, and 4 is
// returned.
std::size_t writeHeader(std::uint8_t* out, std::uint8_t opcode, bool rsv1, std::uint64_t length) {
  out[0] = static_cast<std::uint8_t>(0x80 | (rsv1 ? 0x40 : 0) | opcode);
  std::size_t lengthBytes = 0;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
  } else if (length <= 0xFFFF) {
    out[1] = 126;
    lengthBytes = 2;
  } else {
    out[1] = 127;
    lengthBytes = 8;
  }
  for (std::size_t i = 0; i < lengthBytes; ++i) {
    out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (lengthBytes - 1 - i)));
  }
  return 2 + lengthBytes;
}

// `offset` is where data[0] lies in its frame's payload. At offset 5 three bytes take mask[1] to
// mask[3], after which key8 starts in step with mask[0]. Copying key and data alike with memcpy
// makes machine byte order and alignment irrelevant.
void unmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
  std::size_t i = 0;
  // Byte by byte until the key lines up, then eight bytes at a time.
  for (; i < n && (offset + i) % 4 != 0; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) % 4]);
  std::uint64_t key8;
  std::uint8_t key[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&key8, key, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= key8;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) % 4]);
}

bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

CloseFrame parseClose(std::string_view payload) {
  CloseFrame out;
  if (payload.size() < 2) return out;
  out.code = byteAt(payload, 0) << 8 | byteAt(payload, 1);
  out.reason = payload.substr(2);
  if (!validCloseCode(out.code)) {
    out.fault = "bad close code " + std::to_string(out.code);
  } else if (!base::utf8::valid(out.reason)) {
    out.fault = "invalid utf8 payload in close frame";
  }
  return out;
}

std::string closePayload(int code, std::string_view reason) {
  if (code == 1005) return {};
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  // Two bytes of the control payload limit are taken by the code.
  out.append(reason.substr(0, maxControlPayload - 2));
  return out;
}

std::string closeText(int code, std::string_view reason) {
  std::string out = "websocket: close " + std::to_string(code);
  if (code == 1001) out.append(" (going away)");
  if (code == 1006) out.append(" (abnormal closure)");
  if (!reason.empty()) {
    out.append(": ");
    out.append(reason);
  }
  return out;
}

Reader::Event Reader::feed(std::string_view& in, std::string& message) {
  for (;;) {
    if (inPayload_) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
      if (n > 0) {
        message.append(in.data(), n);
        in.remove_prefix(n);
        if (addedDirect(message, n)) return Event::Message;
      }
      // Still in the payload means `in` ran out; otherwise a frame without FIN has ended and the
      // next header follows.
      if (inPayload_) return Event::NeedMore;
      continue;
    }
    if (in.empty()) return Event::NeedMore;
    Header h;
    switch (parseHeader(in, h)) {
      case HeaderStatus::NeedMore:
        return Event::NeedMore;
      case HeaderStatus::LengthTooLarge:
        return Event::LengthTooLarge;
      case HeaderStatus::Ok:
        break;
    }
    if (auto f = faults(h, compression_, inMessage_)) {
      fault_ = std::move(*f);
      return Event::Fault;
    }
    if (isControl(h.opcode)) {
      // faults has already capped the length, so this waits for a small frame and the sum cannot
      // overflow.
      if (in.size() < h.size + h.length) return Event::NeedMore;  // control frames arrive whole
      control_ = h;
      controlPayload_.assign(in.data() + h.size, static_cast<std::size_t>(h.length));
      unmask(controlPayload_.data(), controlPayload_.size(), h.mask, 0);
      in.remove_prefix(h.size + h.length);
      return Event::Control;
    }
    // Checked before any payload is taken, so message.size() never passes the limit and the
    // subtraction cannot wrap. With a limit of 100 and 60 bytes held, 40 more fit and 41 do not.
    if (h.length > limit_ - message.size()) return Event::TooBig;
    // Continuations keep the kind and compression of the message's first frame.
    if (h.opcode != Continuation) {
      kind_ = h.opcode;
      compressed_ = compression_ && h.rsv1;
    }
    inMessage_ = !h.fin;
    data_ = h;
    left_ = h.length;
    inPayload_ = true;
    in.remove_prefix(h.size);
    // An empty frame must end here: with nothing left to append, the payload branch would ask for
    // more forever.
    if (left_ == 0 && addedDirect(message, 0)) return Event::Message;
  }
}

// The last `n` bytes of `message` must be new, still masked payload, with `n` at most left_. The
// mask position is taken before left_ shrinks: length 10 with 4 left gives offset 6. True means
// the whole message is complete, not just this frame.
bool Reader::addedDirect(std::string& message, std::size_t n) {
  unmask(message.data() + message.size() - n, n, data_.mask, data_.length - left_);
  left_ -= n;
  if (left_ > 0) return false;
  inPayload_ = false;
  return data_.fin;
}

}  // namespace wsc::websocket::frame
