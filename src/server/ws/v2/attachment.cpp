#include "server/ws/v2/attachment.hpp"

#include "log/log.hpp"
#include "server/ws/v2/session.hpp"

namespace wsc::server::ws::v2 {

asio::awaitable<void> Attachment::closeWithin(int code, std::string_view reason,
                                              std::chrono::steady_clock::duration limit) {
  co_await conn_->closeWithin(code, reason, limit);
}

asio::awaitable<void> refuse(std::shared_ptr<Attachment> attachment, std::string_view reason) {
  log::line("Error reading from websocket:", reason);
  co_await attachment->closeWithin(1008, reason, closeWait);
  attachment->close();
}

}  // namespace wsc::server::ws::v2
