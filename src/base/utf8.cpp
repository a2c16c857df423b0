#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace wsc::base::utf8 {
namespace {

// One step of decoding at a position: either a whole character, or the maximal subpart of
// an ill-formed sequence (the longest prefix of some well-formed sequence, at least one byte).
struct Step {
  std::size_t length;
  bool ok;         // a whole, valid character
  bool truncated;  // a valid prefix that the end of the input cut short
};

// The range the byte after a lead byte must fall in; later bytes are always 80..BF.
struct Lead {
  std::size_t length;  // 0: not a lead byte
  std::uint8_t low, high;
};

Lead lead(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

Step step(std::string_view s, std::size_t i) {
  const Lead l = lead(static_cast<std::uint8_t>(s[i]));
  if (l.length == 0) return {1, false, false};
  if (l.length == 1) return {1, true, false};
  std::size_t n = 1;
  for (; n < l.length; ++n) {
    if (i + n == s.size()) return {n, false, true};
    const auto b = static_cast<std::uint8_t>(s[i + n]);
    const bool fits = n == 1 ? (b >= l.low && b <= l.high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return {n, false, false};
  }
  return {n, true, false};
}

}  // namespace

std::size_t characterLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Step s = step(bytes, 0);
  return s.ok ? s.length : 0;
}

std::size_t completePrefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // A held-back sequence starts at most 3 bytes before the end, at its lead byte.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t i = n - back;
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: the lead is further back
    return step(bytes, i).truncated ? i : n;
  }
  return n;
}

namespace {

// The length of the leading run of ASCII bytes, eight at a time: terminal output is mostly
// ASCII, and this is the check every output message goes through.
std::size_t asciiPrefix(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      i += asciiPrefix(bytes.substr(i));
      continue;
    }
    const Step s = step(bytes, i);
    if (!s.ok) return false;
    i += s.length;
  }
  return true;
}

void appendSanitized(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;  // copy runs of valid characters in one append
    while (run < bytes.size()) {
      const Step s = step(bytes, run);
      if (!s.ok) break;
      run += s.length;
    }
    out.append(bytes.substr(i, run - i));
    if (run == bytes.size()) return;
    out.append("\xEF\xBF\xBD");
    i = run + step(bytes, run).length;
  }
}

}  // namespace wsc::base::utf8
