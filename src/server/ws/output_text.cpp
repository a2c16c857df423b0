/*
 * Holds back an unfinished last character and copies the rest only when it needs repair.
 */
#include "server/ws/output_text.hpp"

#include "base/utf8.hpp"

namespace wsc::server::ws {

OutputText completeCharacters(std::string_view bytes, std::string& repaired) {
  const std::size_t complete = base::utf8::completePrefix(bytes);
  std::string_view send = bytes.substr(0, complete);
  if (!base::utf8::valid(send)) {
    repaired.clear();
    base::utf8::appendSanitized(send, repaired);
    send = repaired;
  }
  // Repair can change the length of send, so the carried count uses complete.
  return {send, bytes.size() - complete};
}

}  // namespace wsc::server::ws
