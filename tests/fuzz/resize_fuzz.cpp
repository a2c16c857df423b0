// The resize payload parser over arbitrary bytes. A payload that conforms keeps its values
// when white space is put in front of it or text is added after the rows, and the numbers
// it yields read back the same when written out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/ws/resize.hpp"

using wsc::server::ws::parseResizePayload;

namespace {

bool same(const std::optional<wsc::server::ws::WindowSize>& a, const wsc::server::ws::WindowSize& b) {
  return a && a->cols == b.cols && a->rows == b.rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseResizePayload(payload);
  if (!parsed) return 0;
  const wsc::server::ws::WindowSize size2 = *parsed;
  const std::string written = std::to_string(size2.cols) + "," + std::to_string(size2.rows);
  if (!same(parseResizePayload(written), size2)) std::abort();
  if (!same(parseResizePayload(" \t\xc2\xa0" + std::string(payload)), size2)) std::abort();
  if (!same(parseResizePayload(std::string(payload) + "x"), size2)) std::abort();
  return 0;
}
