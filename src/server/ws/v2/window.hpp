#pragma once
// How much output a wsconsole.v2 session may still have on its way: the bytes sent, the
// highest acknowledgement, and the window the client chose.
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/ws/v2/message.hpp"

namespace wsc::server::ws::v2 {

class OutputWindow {
 public:
  // The output bytes that may be read for the client now; 0 while the window is full.
  std::uint64_t room() const;

  // Counts the payload bytes of an output message just sent.
  void sent(std::uint64_t n) { sent_ += n; }

  // The output bytes sent since the session began, and the highest acknowledgement.
  std::uint64_t sentTotal() const { return sent_; }
  std::uint64_t acked() const { return acked_; }

  // Takes an acknowledgement: one not above the highest so far is ignored (it arrived late).
  // The close reason when it acknowledges output never sent.
  std::optional<std::string_view> acknowledge(std::uint64_t total);

  // A window in range (the message reader has checked it) takes effect at once.
  void resize(std::uint64_t window) { window_ = window; }

  // While the terminal does not take the client's input at once, the window is not applied:
  // a command that writes before it reads would otherwise hold its own input back, with the
  // acknowledgements that would free it waiting behind that input.
  void holdingInput(bool held) { inputHeld_ = held; }
  bool holdingInput() const { return inputHeld_; }

 private:
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t window_ = defaultWindow;
  bool inputHeld_ = false;
};

}  // namespace wsc::server::ws::v2
