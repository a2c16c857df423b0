#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pty/pty.hpp"

namespace wsc::pty {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

base::Failure failure(const std::string& word, const char* why) { return {"exec: \"" + word + "\": " + why}; }

}  // namespace

std::optional<base::Failure> lookPath(const std::string& word, std::string& found) {
  if (word.find('/') != std::string::npos) {
    found = word;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  // An unset or empty PATH lists no directory; an empty entry in a longer one is the
  // current directory.
  if (env == nullptr || *env == '\0') return failure(word, "executable file not found in $PATH");
  for (std::string_view path = env;;) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? word : std::string(dir) + "/" + word;
    if (isExecutableFile(candidate)) {
      // A program reached through a relative directory depends on where the server happens
      // to run; it is refused rather than started.
      if (candidate.front() != '/') return failure(word, "cannot run executable found relative to current directory");
      found = std::move(candidate);
      return std::nullopt;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return failure(word, "executable file not found in $PATH");
}

}  // namespace wsc::pty
