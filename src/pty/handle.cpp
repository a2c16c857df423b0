#include "pty/handle.hpp"

#include <string>

#include "base/errno_text.hpp"

namespace wsc::pty {

bool closedHere(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

base::Failure ptyError(const char* op, const std::error_code& ec) {
  std::string text = std::string(op) + " /dev/ptmx: ";
  if (closedHere(ec)) return {text + "file already closed"};  // the session closed the handle
  return {text + base::errnoText(ec.value())};
}

}  // namespace wsc::pty
