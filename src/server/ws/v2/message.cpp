#include "server/ws/v2/message.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/digits.hpp"

namespace wsc::server::ws::v2 {
namespace {

using Type = ClientMessage::Type;

constexpr std::size_t maxDigits = 20;
constexpr char hexDigits[] = "0123456789abcdef";

// The identity travels in lower case only.
int lowerHexValue(char c) { return base::isUpper(c) ? -1 : base::hexValue(c); }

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
  if (type == Type::Grace) m.value = std::min<std::uint64_t>(m.value, maxGrace.count());
  return m;
}

ClientMessage withPayload(Type type, std::string_view payload) {
  ClientMessage m;
  m.type = type;
  m.payload = payload;
  return m;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters only, a few of them: each `h` costs constant work however it is made.
ClientMessage hints(std::string_view letters) {
  if (letters.size() > maxHintLetters || !std::all_of(letters.begin(), letters.end(), isLetter)) {
    return fault("malformed hints");
  }
  return withPayload(Type::Hints, letters);
}

}  // namespace

std::optional<std::uint64_t> parseNumber(std::string_view digits) {
  if (digits.size() > maxDigits) return std::nullopt;
  return base::parseDecimal(digits);  // nothing for 2^64 or more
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
    case 'g':
      return number(Type::Grace, payload, "malformed grace period");
    case 's':
      return withPayload(Type::Resume, payload);
    case 'h':
      return hints(payload);
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(msg.front());
  return fault(std::string("unknown message type 0x") + hexDigits[byte >> 4] + hexDigits[byte & 0xF]);
}

std::optional<ResumeRequest> parseResume(std::string_view msg) {
  ResumeRequest r;
  constexpr std::size_t hexSize = 2 * r.identity.size();
  if (msg.size() < 1 + hexSize + 1 || msg[0] != 's' || msg[1 + hexSize] != ',') return std::nullopt;
  const std::string_view hex = msg.substr(1, hexSize);
  for (std::size_t i = 0; i < r.identity.size(); ++i) {
    const int high = lowerHexValue(hex[2 * i]), low = lowerHexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    r.identity[i] = static_cast<unsigned char>(high << 4 | low);
  }
  const auto count = parseNumber(msg.substr(2 + hexSize));
  if (!count) return std::nullopt;
  r.count = *count;
  return r;
}

std::string identityText(const Identity& id) {
  std::string out;
  out.reserve(2 * id.size());
  for (unsigned char b : id) {
    out += hexDigits[b >> 4];
    out += hexDigits[b & 0xF];
  }
  return out;
}

}  // namespace wsc::server::ws::v2
