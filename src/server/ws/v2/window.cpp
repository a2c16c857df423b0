#include "server/ws/v2/window.hpp"

#include <limits>

namespace wsc::server::ws::v2 {

std::uint64_t OutputWindow::room() const {
  if (inputHeld_) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t unacked = sent_ - acked_;
  return unacked < window_ ? window_ - unacked : 0;
}

std::optional<std::string_view> OutputWindow::acknowledge(std::uint64_t total) {
  if (total > sent_) return "wsconsole.v2: acknowledgement beyond the output sent";
  if (total > acked_) acked_ = total;
  return std::nullopt;
}

}  // namespace wsc::server::ws::v2
