#pragma once
// The client's side of message compression, done with zlib directly.
#include <zlib.h>

#include <optional>
#include <string>

namespace wsc::websocket::testing {

// Inflates a message as a client does: raw inflate of the payload and the removed
// 00 00 FF FF, with a window of 2^windowBits. Output leaves in small pieces, so back
// references must come from the window. Empty optional when zlib refuses it.
inline std::optional<std::string> clientInflate(const std::string& payload, int windowBits = 15) {
  z_stream z{};
  inflateInit2(&z, -windowBits);
  std::string in = payload + std::string("\x00\x00\xff\xff", 4);
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int ret = Z_OK;
  while (ret == Z_OK && z.avail_in > 0) {
    char piece[64];
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    ret = inflate(&z, Z_SYNC_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
  }
  while (ret == Z_OK) {  // drain what is still pending
    char piece[64];
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    ret = inflate(&z, Z_SYNC_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
    if (z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (ret != Z_OK && ret != Z_BUF_ERROR) return std::nullopt;
  return out;
}

// Compresses as a client does: raw deflate, sync flush, trailing 00 00 FF FF removed.
inline std::string clientDeflate(const std::string& message, int flush = Z_SYNC_FLUSH, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, message.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z.avail_in = static_cast<uInt>(message.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (flush == Z_SYNC_FLUSH) out.resize(out.size() - 4);  // always 00 00 FF FF
  return out;
}

}  // namespace wsc::websocket::testing
