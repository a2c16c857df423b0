// The outgoing compressor over arbitrary payloads. The first byte chooses the window the
// client asked for, the second how the rest is cut into messages (short ones, under the
// fixed-code bound, and long ones). Every message must inflate on its own, with zlib's raw
// inflate and a window no larger than the one asked for, to exactly its payload once the
// sync-flush tail is put back; and the server's own inflate must read it the same way.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "websocket/compression.hpp"

namespace compression = wsc::websocket::compression;

namespace {

// The client's inflate: a fresh raw stream with a 2^windowBits window, fed the message and
// the tail the sender removed. Output goes out 64 bytes at a time, so that a back reference
// reaches into the window rather than into output still at hand (zlib checks a distance
// against what it holds, not against the window it was given). Returns false unless all of
// it inflates to `expected`.
bool inflatesTo(const std::string& message, int windowBits, std::string_view expected) {
  z_stream z{};
  if (inflateInit2(&z, -windowBits) != Z_OK) std::abort();
  std::string in = message + std::string("\x00\x00\xff\xff", 4);
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int ret = Z_OK;
  while (ret == Z_OK && out.size() <= expected.size()) {
    char piece[64];
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    ret = inflate(&z, Z_SYNC_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  const bool whole = (ret == Z_OK || ret == Z_BUF_ERROR) && z.avail_in == 0;
  inflateEnd(&z);
  return whole && out == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int windowBits = 9 + data[0] % 7;
  const std::size_t cut = 1 + static_cast<std::size_t>(data[1]) * 8;  // 1 to 2041 bytes
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string out;
  do {
    const std::string_view payload = rest.substr(0, cut);
    rest.remove_prefix(payload.size());
    out.clear();
    compression::deflateMessage(payload, windowBits, out);
    if (!inflatesTo(out, windowBits, payload)) std::abort();
    const auto result = compression::inflateMessage(out, payload.size());
    if (result.status != compression::InflateStatus::Ok || out != payload) std::abort();
  } while (!rest.empty());
  return 0;
}
