/*
 * Looks up headers by name; the returned views are valid only while the request's headers stay
 * unchanged.
 */
#include "http/request.hpp"

#include "base/ascii.hpp"

namespace wsc::http {

std::vector<std::string_view> Request::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (base::equalFold(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

}  // namespace wsc::http
