/*
 * Checks how a command line turns into an outcome, a port, a command and a message, using one
 * table of cases and a single test body run for each row. A row holds the arguments and the
 * expected result; the body reads the arguments once and compares. The usage text has a separate
 * test, because it depends on the program name and not on the arguments.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using wsc::cli::Options;
using wsc::cli::readOptions;
using Outcome = Options::Outcome;

struct Case {
  // Arguments start after the program name, so an empty list means the program was run bare.
  std::vector<std::string> args;
  Outcome outcome;
  std::string port;
  std::string cmd;
  std::string message;
};

// A case shows as its command line, in test names and failure messages alike.
void PrintTo(const Case& c, std::ostream* os) {
  if (c.args.empty()) *os << "(no arguments)";
  // Quotes keep empty and blank arguments visible: {"-port", ""} prints as '-port' ''.
  for (std::size_t i = 0; i < c.args.size(); ++i) *os << (i > 0 ? " " : "") << '\'' << c.args[i] << '\'';
}

class ReadOptions : public ::testing::TestWithParam<Case> {};

TEST_P(ReadOptions, ReadsAsTheRulesSay) {
  const Case& c = GetParam();
  Options o = readOptions(c.args);
  EXPECT_EQ(o.outcome, c.outcome);
  EXPECT_EQ(o.message, c.message);
  // Port and command count only for Run. The row ending in -x leaves both empty in the table
  // although 8080 and bash come before the failing option, and that is not compared.
  if (c.outcome == Outcome::Run) {
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.cmd, c.cmd);
  }
}

// Order decides many rows. In {"-cmd", "-port", "8080"} the command takes "-port" as its value,
// then "8080" is no option and ends the reading, so the port stays empty. Likewise "x" hides a
// later -help, and whichever of -x and -help comes first settles the outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadOptions,
    ::testing::Values(
        Case{{}, Outcome::Run, "", "", ""},
        Case{{"-port", "8080", "-cmd", "bash"}, Outcome::Run, "8080", "bash", ""},
        Case{{"--port=8080", "--cmd=bash"}, Outcome::Run, "8080", "bash", ""},
        Case{{"-cmd=bash", "-port", "8080"}, Outcome::Run, "8080", "bash", ""},
        Case{{"-port", "1", "-port", "2"}, Outcome::Run, "2", "", ""},
        Case{{"-cmd=env A=B"}, Outcome::Run, "", "env A=B", ""},
        Case{{"-cmd=a=b=c"}, Outcome::Run, "", "a=b=c", ""},
        Case{{"-port="}, Outcome::Run, "", "", ""},
        Case{{"-port", ""}, Outcome::Run, "", "", ""},
        Case{{"-cmd", "-port", "8080"}, Outcome::Run, "", "-port", ""},
        Case{{"-port", "8080", "-cmd", "bash", "extra", "-x"}, Outcome::Run, "8080", "bash", ""},
        Case{{"-port", "8080", "--", "-cmd", "bash"}, Outcome::Run, "8080", "", ""},
        Case{{"-port", "8080", "-", "-cmd", "bash"}, Outcome::Run, "8080", "", ""},
        Case{{"x", "-help"}, Outcome::Run, "", "", ""},
        Case{{"-cmd", "   "}, Outcome::Run, "", "   ", ""},
        Case{{"-port", "8080", "-cmd", "bash", "-x"}, Outcome::Failure, "", "", "flag provided but not defined: -x"},
        Case{{"--x=1"}, Outcome::Failure, "", "", "flag provided but not defined: -x"},
        Case{{"-H"}, Outcome::Failure, "", "", "flag provided but not defined: -H"},
        Case{{"-Port=1"}, Outcome::Failure, "", "", "flag provided but not defined: -Port"},
        Case{{"-port"}, Outcome::Failure, "", "", "flag needs an argument: -port"},
        Case{{"--cmd"}, Outcome::Failure, "", "", "flag needs an argument: -cmd"},
        Case{{"---port=1"}, Outcome::Failure, "", "", "bad flag syntax: ---port=1"},
        Case{{"-=1"}, Outcome::Failure, "", "", "bad flag syntax: -=1"},
        Case{{"--=x"}, Outcome::Failure, "", "", "bad flag syntax: --=x"},
        Case{{"-x", "-help"}, Outcome::Failure, "", "", "flag provided but not defined: -x"},
        Case{{"-h"}, Outcome::Help, "", "", ""},
        Case{{"--help"}, Outcome::Help, "", "", ""},
        Case{{"-help=1"}, Outcome::Help, "", "", ""},
        Case{{"-port", "1", "-cmd", "x", "-help"}, Outcome::Help, "", "", ""},
        Case{{"-help", "-x"}, Outcome::Help, "", "", ""}));

TEST(Usage, NamesTheProgramAndListsOptionsInOrder) {
  EXPECT_EQ(wsc::cli::usage("./bin/wsconsole"),
            "Usage of ./bin/wsconsole:\n"
            "  -cmd string\n"
            "    \tCommand to run (required)\n"
            "  -port string\n"
            "    \tPort to listen on (required)\n");
}

}  // namespace
