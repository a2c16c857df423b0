// The outgoing compressor over arbitrary payloads. The first byte chooses the window the
// client asked for, the second how the rest is cut into messages (short ones, under the
// fixed-code bound, and long ones). Every message must inflate on its own, with zlib's raw
// inflate and a window no larger than the one asked for, to exactly its payload once the
// sync-flush tail is put back; and the server's own inflate must read it the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "websocket/compression.hpp"
#include "ws_test_client.hpp"

namespace compression = wsc::websocket::compression;

// The client's inflate (inflateRaw) gives its output back 64 bytes at a time, so a back
// reference must reach into the window it was given rather than into output still at hand:
// zlib checks a distance against what it holds, not against the window.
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
    if (wsc::testclient::inflateRaw(out, windowBits) != payload) std::abort();
    const auto result = compression::inflateMessage(out, payload.size());
    if (result.status != compression::InflateStatus::Ok || out != payload) std::abort();
  } while (!rest.empty());
  return 0;
}
