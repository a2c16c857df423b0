#include "http/token.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace wsc::http {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The parameter is unsigned so that bytes above 0x7f compare as large values, not negative ones.
bool isFieldByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view trimSpace(std::string_view s) {
  skipSpace(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  const std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

std::optional<std::string_view> ListReader::next() {
  while (!done_) {
    if (how_ == Strictness::Strict) {
      skipSpace(rest_);
      if (rest_.empty()) break;
      if (rest_.front() == ',') {  // an empty element: lists may carry them
        rest_.remove_prefix(1);
        continue;
      }
      const std::string_view t = takeToken(rest_);
      skipSpace(rest_);
      if (t.empty() || (!rest_.empty() && rest_.front() != ',')) break;
      if (rest_.empty()) {
        done_ = true;
      } else {
        rest_.remove_prefix(1);
      }
      return t;
    }
    const std::size_t comma = rest_.find(',');
    const std::string_view item = trimSpace(rest_.substr(0, comma));
    if (comma == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(comma + 1);
    }
    if (!item.empty()) return item;
  }
  done_ = true;
  return std::nullopt;
}

bool listContains(std::string_view value, std::string_view token, Strictness how) {
  ListReader list(value, how);
  while (const auto item = list.next()) {
    if (base::equalFold(*item, token)) return true;
  }
  return false;
}

}  // namespace wsc::http
