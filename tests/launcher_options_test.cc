// vornex-run's command line, read without starting anything: where the
// options end, what each sets, and every refusal with its message.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "preload/launcher_options.h"
#include "vornex_version.h"

namespace {

using vxrun::LaunchPlan;
using vxrun::PlanLaunch;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Each row runs with an empty environment, so the settings come from the options alone. Words
// after the command belong to it: in "-e 0.1 prog --loss x" the command is word 2 and --loss sets
// nothing.
TEST(LauncherOptionsTest, OptionsEndAtDashesOrTheFirstWordThatIsNotOne) {
  struct Case {
    std::vector<std::string> args;
    // Index in args of the command's first word, counted from 0. A "--" that ends the options is
    // stepped over, but only one: "-- -- x" gives 1, so the second "--" is itself the command.
    size_t command;
    // A list of pairs, not a map, because order and repeats count: "-q -v -q" must give -1, 1, -1.
    // Percentages arrive as fractions (".5%" as "0.005"), while a port keeps its text, zeros
    // included.
    Settings settings;
  };
  const Case cases[] = {
      {{"prog"}, 0, {}},
      {{"--", "prog", "-e", "x"}, 1, {}},
      {{"--", "--", "x"}, 1, {}},
      {{"-", "x"}, 0, {}},
      {{"-e", "0.1", "prog", "--loss", "x"}, 2, {{"VORNEX_OVERRIDE_ERR_RATE", "0.1"}}},
      {{"--loss", "5%", "--corrupt", ".5%", "--duplicate", "100%", "--", "p"},
       7,
       {{"VORNEX_PRELOAD_LOSS", "0.05"},
        {"VORNEX_PRELOAD_CORRUPT", "0.005"},
        {"VORNEX_PRELOAD_DUPLICATE", "1"}}},
      {{"-s", "-7", "-d", "-1", "--port", "00069", "--direction", "in", "p"},
       8,
       {{"VORNEX_OVERRIDE_SEEDRAND", "-7"},
        {"VORNEX_OVERRIDE_DEBUG", "-1"},
        {"VORNEX_PRELOAD_PORT", "00069"},
        {"VORNEX_PRELOAD_DIRECTION", "in"}}},
      {{"-q", "-v", "-q", "p"},
       3,
       {{"VORNEX_OVERRIDE_DEBUG", "-1"},
        {"VORNEX_OVERRIDE_DEBUG", "1"},
        {"VORNEX_OVERRIDE_DEBUG", "-1"}}},
      {{"--loss=5%", "--port=69", "--json", "r.jsonl", "--json=s.jsonl", "p", "--loss=1"},
       5,
       {{"VORNEX_PRELOAD_LOSS", "0.05"},
        {"VORNEX_PRELOAD_PORT", "69"},
        {"VORNEX_PRELOAD_JSON", "r.jsonl"},
        {"VORNEX_PRELOAD_JSON", "s.jsonl"}}},
      {{"--drop", "2,4", "--flip", "3", "--dup", "5", "p", "-h"},
       6,
       {{"VORNEX_OVERRIDE_ERR_DROP", "2,4"},
        {"VORNEX_OVERRIDE_ERR_FLIP", "3"},
        {"VORNEX_PRELOAD_DUP", "5"}}},
  };
  for (const Case &c : cases) {
    LaunchPlan plan = PlanLaunch(c.args, {});
    // Stops at the first row that is refused, as its command and settings would say nothing
    // useful. The label reads args[0], so every row here needs at least one word; the empty
    // command line is tried among the refusals below.
    ASSERT_EQ(LaunchPlan::kRun, plan.action) << c.args[0] << ": " << plan.err;
    EXPECT_EQ(c.command, plan.command) << c.args[0];
    EXPECT_EQ(c.settings, plan.settings) << c.args[0];
  }
}

// The first fault met in the words decides: "-e x -h" is refused for the rate, and the later -h
// does not turn it into help.
TEST(LauncherOptionsTest, EveryRefusalNamesTheFaultWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    // Variables set before the launch, which are checked too, and more strictly for the error
    // rate: "5%" is refused there, though -e takes "10%".
    std::map<std::string, std::string> env;
    // Given without the program's name and the help hint, which the loop adds to each row.
    std::string message;  // the first line on standard error
  };
  const Case cases[] = {
      {{}, {}, "no command given"},
      {{"-e", "0.1"}, {}, "no command given"},
      {{"-e"}, {}, "option -e needs a value"},
      {{"-e", "5", "p"}, {}, "-e needs a rate from 0 to 1 such as 0.1 (or 10%), not '5'"},
      {{"--loss", "150%", "p"},
       {},
       "--loss needs a rate from 0 to 1 such as 0.1 (or 10%), not '150%'"},
      {{"--corrupt", "1.2.", "p"},
       {},
       "--corrupt needs a rate from 0 to 1 such as 0.1 (or 10%), not '1.2.'"},
      {{"--duplicate", "5%%", "p"},
       {},
       "--duplicate needs a rate from 0 to 1 such as 0.1 (or 10%), not '5%%'"},
      {{"--direction", "up", "p"}, {}, "--direction needs out, in or both, not 'up'"},
      {{"-s", "12345678901", "p"}, {}, "-s needs a whole number, not '12345678901'"},
      {{"--drop", ",2", "p"}, {}, "--drop needs message numbers such as 2,4, not ',2'"},
      {{"--flip", "", "p"}, {}, "--flip needs message numbers such as 3, not ''"},
      {{"--dup", "1,,2", "p"}, {}, "--dup needs message numbers such as 5, not '1,,2'"},
      {{"-d", "4", "p"}, {}, "-d needs a level from -1 to 3, not '4'"},
      {{"--port", "65536", "p"}, {}, "--port needs a port from 1 to 65535, not '65536'"},
      {{"--port", "0", "p"}, {}, "--port needs a port from 1 to 65535, not '0'"},
      {{"--bogus", "p"},
       {},
       "unknown option '--bogus' (a command whose name starts with - follows --)"},
      {{"-e", "x", "-h"}, {}, "-e needs a rate from 0 to 1 such as 0.1 (or 10%), not 'x'"},
      {{"--loss=", "p"}, {}, "--loss needs a rate from 0 to 1 such as 0.1 (or 10%), not ''"},
      {{"--json", "", "p"}, {}, "--json needs a file name, not ''"},
      {{"--json"}, {}, "option --json needs a value"},
      {{"--bogus=7", "p"},
       {},
       "unknown option '--bogus' (a command whose name starts with - follows --)"},
      {{"-q=1", "p"}, {}, "unknown option '-q=1' (a command whose name starts with - follows --)"},
      {{"p"}, {{"VORNEX_PRELOAD_JSON", ""}}, "VORNEX_PRELOAD_JSON= is not a file name"},
      {{"p"},
       {{"VORNEX_OVERRIDE_ERR_RATE", "5%"}},
       "VORNEX_OVERRIDE_ERR_RATE=5% is not a rate from 0 to 1"},
      {{"p"}, {{"VORNEX_PRELOAD_PORT", ""}}, "VORNEX_PRELOAD_PORT= is not a port from 1 to 65535"},
      {{"p"},
       {{"VORNEX_PRELOAD_DUP", ""}},
       "VORNEX_PRELOAD_DUP= is not a list of message numbers such as 5"},
      {{"p"},
       {{"VORNEX_PRELOAD_DIRECTION", "up"}, {"VORNEX_OVERRIDE_SEEDRAND", "x"}},
       "VORNEX_OVERRIDE_SEEDRAND=x is not a whole number"},
  };
  for (const Case &c : cases) {
    LaunchPlan plan = PlanLaunch(c.args, c.env);
    // Rows are labelled by message because args may be empty here.
    EXPECT_EQ(LaunchPlan::kExit, plan.action) << c.message;
    EXPECT_EQ(2, plan.status) << c.message;
    EXPECT_EQ("", plan.out);
    // Compares the whole text, so an extra line or a missing final newline fails as well.
    EXPECT_EQ("vornex-run: " + c.message + "\nTry 'vornex-run -h' for help.\n", plan.err);
  }
}

// The "5%" would be refused if it stood alone, as a row above shows; here -e supplies 0.1 in its
// place.
TEST(LauncherOptionsTest, VariablesSetByHandThatMakeSenseAreKept) {
  // An option's value replaces the variable's before the check; a list may
  // be empty for the library's own variables.
  LaunchPlan plan = PlanLaunch({"-e", "10%", "p"}, {{"VORNEX_OVERRIDE_ERR_RATE", "5%"},
                                                    {"VORNEX_OVERRIDE_ERR_DROP", ""},
                                                    {"VORNEX_PRELOAD_LOSS", "25%"}});
  ASSERT_EQ(LaunchPlan::kRun, plan.action) << plan.err;
  // Holds just what the options set; the two variables that were kept are not repeated. The extra
  // parentheses stop the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ((Settings{{"VORNEX_OVERRIDE_ERR_RATE", "0.1"}}), plan.settings);
}

// Neither needs a command. Reading stops at -h, so the unknown --bogus after it is not refused.
TEST(LauncherOptionsTest, HelpAndVersionEndTheRunWithStatus0) {
  LaunchPlan help = PlanLaunch({"--loss", "5%", "-h", "--bogus"}, {});
  EXPECT_EQ(LaunchPlan::kExit, help.action);
  EXPECT_EQ(0, help.status);
  // Position 0 means the text starts with the usage line; text found further on, or not at all,
  // fails.
  EXPECT_EQ(0u, help.out.find("Usage: vornex-run ")) << help.out;
  EXPECT_EQ("", help.err);
  LaunchPlan version = PlanLaunch({"--version"}, {});
  EXPECT_EQ(0, version.status);
  // The literals are joined at compile time, so VORNEX_VERSION has to be a string literal.
  EXPECT_EQ("vornex-run " VORNEX_VERSION "\n", version.out);
}

}  // namespace
