#pragma once
// The messages a wsconsole.v2 client sends: a type byte, then its payload. Reading one looks
// at nothing but its bytes; what it means for the session is the pumps' business.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsc::server::ws::v2 {

inline constexpr std::string_view subprotocol = "wsconsole.v2";

// The window a client may choose, and the one it has until it chooses.
inline constexpr std::uint64_t minWindow = 16 * 1024;
inline constexpr std::uint64_t maxWindow = 16 * 1024 * 1024;
inline constexpr std::uint64_t defaultWindow = 256 * 1024;

struct ClientMessage {
  enum class Type { Input, Resize, Ack, Window, Keepalive, Empty, Fault };
  Type type = Type::Empty;
  std::string_view payload;  // Input and Resize: the bytes after the type byte
  std::uint64_t value = 0;   // Ack and Window: the number
  std::string fault;         // Fault: the close reason that names it
};

// Reads one whole message. A window out of range is a fault here; whether an acknowledgement
// fits the output sent is for the output window to say.
ClientMessage parseClientMessage(std::string_view msg);

// ASCII digits only, at most 20 of them, with a value below 2^64; nothing otherwise.
std::optional<std::uint64_t> parseNumber(std::string_view digits);

}  // namespace wsc::server::ws::v2
