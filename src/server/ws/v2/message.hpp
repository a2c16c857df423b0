#pragma once
// The messages a wsconsole.v2 client sends: a type byte, then its payload. Reading one looks
// at nothing but its bytes; what it means for the session is the pumps' business.
#include <array>
#include <chrono>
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

// The grace period of a detached session: the one it has until the client sets one, and the
// most a client may ask for (a larger number is taken as this).
inline constexpr std::chrono::seconds defaultGrace{60};
inline constexpr std::chrono::seconds maxGrace{600};

// A session's identity: 32 bytes, which travel as 64 lowercase hexadecimal digits.
using Identity = std::array<unsigned char, 32>;

struct ClientMessage {
  enum class Type { Input, Resize, Ack, Window, Keepalive, Grace, Resume, Hints, Empty, Fault };
  Type type = Type::Empty;
  std::string_view payload;  // Input, Resize, Resume and Hints: the bytes after the type byte
  std::uint64_t value = 0;   // Ack, Window and Grace (in seconds, at most maxGrace): the number
  std::string fault;         // Fault: the close reason that names it
};

// The most letters a client's `h` may carry.
inline constexpr std::size_t maxHintLetters = 32;

// Reads one whole message. A window out of range, and an `h` of anything but ASCII letters
// or of more than maxHintLetters, are faults here; whether an acknowledgement
// fits the output sent is for the output window to say.
ClientMessage parseClientMessage(std::string_view msg);

// The first message of a connection that resumes a session: `s` IDENTITY `,` COUNT.
struct ResumeRequest {
  Identity identity{};
  std::uint64_t count = 0;  // the output bytes the client has processed
};
// The request, or nothing when `msg` is not one (not `s`, or a payload that is not 64
// lowercase hexadecimal digits, a comma and a number).
std::optional<ResumeRequest> parseResume(std::string_view msg);

// The identity as 64 lowercase hexadecimal digits.
std::string identityText(const Identity& id);

// ASCII digits only, at most 20 of them, with a value below 2^64; nothing otherwise.
std::optional<std::uint64_t> parseNumber(std::string_view digits);

}  // namespace wsc::server::ws::v2
