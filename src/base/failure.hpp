#pragma once
// The one shape of a failure across the layers: a call that can fail returns
// [[nodiscard]] std::optional of its failure (nothing on success) and hands what it made back
// through an out-parameter. Readers of bytes (the request parser, the frame reader) return
// their state instead, and socket operations their std::error_code.
#include <optional>
#include <string>

namespace wsc::base {

// What went wrong, in the words the log shows. A layer whose failures say more (the WebSocket
// layer's close reports) extends it.
struct Failure {
  std::string text;
};

// The failure's text, or "" when there is none.
inline std::string failureText(const std::optional<Failure>& f) { return f ? f->text : std::string(); }

}  // namespace wsc::base
