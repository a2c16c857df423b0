#include "server/ws/v2_message.hpp"

#include <charconv>

namespace wsc::server::ws::v2 {
namespace {

using Type = ClientMessage::Type;

constexpr std::size_t maxDigits = 20;

ClientMessage fault(std::string reason) {
  ClientMessage m;
  m.type = Type::Fault;
  m.fault = "wsconsole.v2: " + std::move(reason);
  return m;
}

ClientMessage number(Type type, std::string_view digits, const char* malformed) {
  const auto value = parseNumber(digits);
  if (!value) return fault(malformed);
  if (type == Type::Window && (*value < minWindow || *value > maxWindow)) return fault("window out of range");
  ClientMessage m;
  m.type = type;
  m.value = *value;
  return m;
}

// The payload still points into the caller's message, so it must be used before that buffer is
// changed or freed.
ClientMessage withPayload(Type type, std::string_view payload) {
  ClientMessage m;
  m.type = type;
  m.payload = payload;
  return m;
}

}  // namespace

std::optional<std::uint64_t> parseNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Twenty digits can still overflow: 18446744073709551616 passes the checks above and is turned
  // down here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // 2^64 or more
  return value;
}

ClientMessage parseClientMessage(std::string_view msg) {
  if (msg.empty()) return {};
  const std::string_view payload = msg.substr(1);
  switch (msg.front()) {
    case 'i':
      return withPayload(Type::Input, payload);
    case 'r':
      return withPayload(Type::Resize, payload);
    case 'a':
      return number(Type::Ack, payload, "malformed acknowledgement");
    case 'w':
      return number(Type::Window, payload, "malformed window");
    case 'k':
      return withPayload(Type::Keepalive, payload);
    default:
      break;
  }
  static constexpr char hex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(msg.front());
  return fault(std::string("unknown message type 0x") + hex[byte >> 4] + hex[byte & 0xF]);
}

}  // namespace wsc::server::ws::v2
