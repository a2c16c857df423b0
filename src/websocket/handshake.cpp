#include "websocket/handshake.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/digits.hpp"
#include "http/token.hpp"

namespace wsc::websocket::handshake {
namespace {

// A quoted string with backslash escapes, without its quotes; empty when malformed.
std::string takeQuoted(std::string_view& s) {
  // The caller has seen the opening quote, so reading starts at index 1. Without a closing quote
  // nothing is consumed.
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Stepping over the backslash keeps an escaped quote from ending the string: "a\"b" yields
    // a"b.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return {};
}

// Reads "; name[=value]" parameters; calls `param` for each. False when malformed.
template <typename F>
bool takeParams(std::string_view& s, F&& param) {
  for (;;) {
    http::skipSpace(s);
    if (s.empty() || s.front() != ';') return true;
    s.remove_prefix(1);
    http::skipSpace(s);
    auto name = http::takeToken(s);
    if (name.empty()) return false;
    http::skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '=') {
      s.remove_prefix(1);
      http::skipSpace(s);
      value = !s.empty() && s.front() == '"' ? takeQuoted(s) : std::string(http::takeToken(s));
      if (value.empty()) return false;
    }
    param(name, value);
  }
}

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool sameOrigin(const http::Request& req) {
  auto origins = req.values("Origin");
  if (origins.empty()) return true;
  std::string_view origin = origins.front();
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  auto hosts = req.values("Host");
  return !hosts.empty() && base::equalFold(origin.substr(scheme + 3), hosts.front());
}

// The handshake reads its lists strictly: it decides whether the connection leaves HTTP for
// good, so a line broken part-way is not read past the break, and a token that only follows a
// malformed element ("x y, upgrade") switches nothing. Every line is read on its own.
bool anyListContains(const std::vector<std::string_view>& lines, std::string_view token) {
  return std::ranges::any_of(lines, [&](std::string_view v) { return http::listContains(v, token, http::Strictness::Strict); });
}

Refusal refusal(int status, std::string text) {
  Refusal r;
  r.text = std::move(text);
  r.status = status;
  return r;
}

}  // namespace

std::string_view selectSubprotocol(const std::vector<std::string_view>& lines, std::span<const std::string_view> ours) {
  for (std::string_view name : ours) {
    for (std::string_view v : lines) {
      http::ListReader list(v, http::Strictness::Strict);  // read as the lists above
      while (const auto t = list.next()) {
        if (*t == name) return name;
      }
    }
  }
  return {};
}

bool validKey(std::string_view key) {
  // 16 bytes are 22 symbols carrying 132 bits, then two = signs.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte keeps values from 0x80 up from spreading sign bits over the
    // other bytes. A lone "M" (0x4D) gives the indexes 19 and 16, hence "TQ==".
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? alphabet[v & 63] : '=');
  }
  return out;
}

std::string acceptKey(std::string_view key) {
  std::string input(key);
  // The key's text is hashed as received, without decoding it, followed by the fixed GUID of the
  // WebSocket standard. SHA-1 gives 20 bytes, which become 28 Base64 characters.
  input.append("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

Offer parseExtensions(const std::vector<std::string_view>& lines) {
  Offer offer;
  for (std::string_view s : lines) {
    for (;;) {
      http::skipSpace(s);
      if (!s.empty() && s.front() == ',') {  // an empty element: lists may carry them
        s.remove_prefix(1);
        continue;
      }
      auto name = http::takeToken(s);
      if (name.empty()) break;
      int windowBits = 15;
      bool ok = takeParams(s, [&](std::string_view param, const std::string& value) {
        if (!base::equalFold(param, "server_max_window_bits") || value.starts_with('0')) return;
        // 8 to 15, written without a leading zero: "08" is no window size.
        const auto bits = static_cast<int>(base::parseDecimal(value, 15).value_or(0));
        if (bits >= 8) windowBits = std::max(bits, 9);
      });
      http::skipSpace(s);
      if (!ok || (!s.empty() && s.front() != ',')) break;
      if (name == "permessage-deflate") {
        offer.windowBits = offer.deflate ? std::min(offer.windowBits, windowBits) : windowBits;
        offer.deflate = true;
      }
      if (s.empty()) break;
      s.remove_prefix(1);
    }
  }
  return offer;
}

std::optional<Refusal> check(const http::Request& req, const Upgrader& settings) {
  const std::string notWebsocket = "websocket: the client is not using the websocket protocol: ";
  if (!anyListContains(req.values("Connection"), "upgrade")) {
    return refusal(400, notWebsocket + "'upgrade' token not found in 'Connection' header");
  }
  if (!anyListContains(req.values("Upgrade"), "websocket")) {
    return refusal(400, notWebsocket + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") return refusal(405, notWebsocket + "request method is not GET");
  if (!anyListContains(req.values("Sec-Websocket-Version"), "13")) {
    return refusal(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!(settings.checkOrigin != nullptr ? settings.checkOrigin(req) : sameOrigin(req))) {
    return refusal(403, "websocket: request origin not allowed by the origin check");
  }
  auto keys = req.values("Sec-Websocket-Key");
  if (keys.empty() || !validKey(keys.front())) {
    return refusal(400,
                   "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                   "16-byte in length");
  }
  return std::nullopt;
}

std::string response(std::string_view accept, bool compression, std::string_view subprotocol) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(accept);
  out.append("\r\n");
  if (!subprotocol.empty()) {
    out.append("Sec-WebSocket-Protocol: ");
    out.append(subprotocol);
    out.append("\r\n");
  }
  if (compression) {
    // Both sides give up context takeover, so each message is compressed without reference to
    // earlier ones.
    out.append("Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace wsc::websocket::handshake
