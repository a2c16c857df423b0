#include "cli/options.hpp"

namespace wsc::cli {
namespace {

enum class Step { Next, Stop };

bool isDefined(std::string_view name) { return name == "port" || name == "cmd"; }

Step fail(Options& o, std::string message) {
  o.outcome = Options::Outcome::Failure;
  o.message = std::move(message);
  return Step::Stop;
}

// Reads the option at args[i]; may consume the next argument as its value.
Step readOne(Options& o, const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  std::string_view text(arg);
  text.remove_prefix(1);
  if (text.front() == '-') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '=') {
    return fail(o, "bad flag syntax: " + arg);
  }
  std::string_view name = text;
  bool hasValue = false;
  std::string value;
  if (auto eq = text.find('=', 1); eq != std::string_view::npos) {
    name = text.substr(0, eq);
    value = std::string(text.substr(eq + 1));
    hasValue = true;
  }
  if (name == "help" || name == "h") {
    o.outcome = Options::Outcome::Help;
    return Step::Stop;
  }
  if (!isDefined(name)) {
    return fail(o, "flag provided but not defined: -" + std::string(name));
  }
  if (!hasValue) {
    if (i + 1 >= args.size()) return fail(o, "flag needs an argument: -" + std::string(name));
    value = args[++i];
  }
  (name == "port" ? o.port : o.cmd) = std::move(value);  // the last one given wins
  return Step::Next;
}

}  // namespace

Options readOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option ends reading
    if (arg == "--") break;
    if (readOne(o, args, i) == Step::Stop) break;
  }
  return o;
}

std::string usage(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program);
  out.append(":\n");
  out.append("  -cmd string\n    \tCommand to run (required)\n");
  out.append("  -port string\n    \tPort to listen on (required)\n");
  return out;
}

}  // namespace wsc::cli
