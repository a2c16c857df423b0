// The option reader over arbitrary argument lists: the input is split at NUL bytes into
// arguments. Whatever the arguments, the reader ends with a consistent outcome.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  using Outcome = wsc::cli::Options::Outcome;
  const wsc::cli::Options o = wsc::cli::readOptions(args);
  // A failure always says why; the other outcomes carry no message.
  if ((o.outcome == Outcome::Failure) == o.message.empty()) std::abort();
  // Reading stops at the first argument that is not an option, so anything after it is
  // never taken for one.
  std::vector<std::string> withTail = args;
  withTail.insert(withTail.begin(), "plain");
  if (wsc::cli::readOptions(withTail).outcome != Outcome::Run) std::abort();
  const std::string text = wsc::cli::usage(args.front());
  if (text.empty() || text.back() != '\n') std::abort();
  return 0;
}
