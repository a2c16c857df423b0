#pragma once
// Reading the command line: the options -port and -cmd, the help options, the usage text.
// Failures in cli/: the result's outcome is Failure, with the message to print.
#include <string>
#include <string_view>
#include <vector>

namespace wsc::cli {

struct Options {
  enum class Outcome { Run, Help, Failure };
  Outcome outcome = Outcome::Run;
  std::string port;
  std::string cmd;
  std::string message;  // for Failure: the message line, without newline
};

// Reads `args`, the arguments after the program name.
Options readOptions(const std::vector<std::string>& args);

// The five-line usage text naming the program as it was invoked.
std::string usage(std::string_view program);

}  // namespace wsc::cli
