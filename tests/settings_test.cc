// Environment overrides, read before main runs: the probe program is started
// with a prepared environment and its standard error is compared exactly.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "libtestutil.h"

using namespace vornex;  // the library's internals

namespace {

// Runs the probe as a new process for one set of variables and commands, then compares what it
// printed with text worked out beforehand. A process is needed per case because the overrides take
// effect at start-up and could not be changed between cases inside one process. The commands run
// in order and share the probe's state, so a "chains" or "level" at the end shows what the
// environment and the earlier "user" commands left behind. The tables cover announcements, bad
// lists and refused callers; the later tests check the random draws and the messages sent.
// Expected text is literal except where a process id or padded number forces a regular expression.
vxlib::ProbeRun Probe(const std::vector<std::string> &env, const std::vector<std::string> &args) {
  // RunProbe takes the arguments before the environment, the reverse of this helper. Both have the
  // same type, so a swap would still compile.
  return vxlib::RunProbe("libprobe", args, env);
}

// Returns regular expression text, not a literal line: the brackets of the message are escaped,
// and the number after SettingsManager may be any digits with leading spaces. The process id must
// be that of the run under test; 812 gives a line that starts "  (812)(libvornex".
std::string InvalidValueLine(int pid) {
  return "  \\(" + std::to_string(pid) +
         "\\)\\(libvornex/SettingsManager\\( *[0-9]+\\)::parser2ListLong - ERROR - "
         "Invalid Value in String\n";
}

// Start-up announcements, chains, rate and level; no library initialisation.
TEST(Settings, AnnouncementsAndEffects) {
  // For drop and flip the value picks the chain: with at least one number that is not negative the
  // fault goes on the standard chain, otherwise on the random one. So "-1" acts like an empty
  // value, while "0" is a list of one. Numbers keep their order and their repeats, and 4294967299
  // wraps to 3 in 32 bits.
  struct Case {
    const char *name;
    std::vector<std::string> env;
    // Compared whole, so an empty string demands silence. In the last row the port and grading
    // lines still print because they come before the debug level of -1 takes hold; the later
    // overrides lose their lines but keep their effect.
    std::string err;
    // The rate is printed in short form here, 0.25, but with six decimals in the announcement,
    // 0.250000.
    std::string out;  // of "chains level"
  } cases[] = {
      {"nothing set", {}, "", "std: rnd: rate:0\nlevel 0\n"},
      {"grading flag, even empty",
       {"VORNEX_AUTOGRADER="},
       "** ENV - Autograder **\n",
       "std: rnd: rate:0\nlevel 0\n"},
      {"port",
       {"VORNEX_OVERRIDE_PORT=5000"},
       "** ENV - OVERRIDE PORT: 5000 **\n",
       "std: rnd: rate:0\nlevel 0\n"},
      {"port with trailing text",
       {"VORNEX_OVERRIDE_PORT= 77x"},
       "** ENV - OVERRIDE PORT: 77 **\n",
       "std: rnd: rate:0\nlevel 0\n"},
      {"debug",
       {"VORNEX_OVERRIDE_DEBUG=2"},
       "** ENV - OVERRIDE DEBUG: 2 **\n",
       "std: rnd: rate:0\nlevel 2\n"},
      {"debug empty", {"VORNEX_OVERRIDE_DEBUG="}, "", "std: rnd: rate:0\nlevel 0\n"},
      {"debug letters", {"VORNEX_OVERRIDE_DEBUG=abc"}, "", "std: rnd: rate:0\nlevel 0\n"},
      {"rate",
       {"VORNEX_OVERRIDE_ERR_RATE=0.25"},
       "** ENV - OVERRIDE ERROR RATE: 0.250000 **\n",
       "std: rnd: rate:0.25\nlevel 0\n"},
      {"rate letters", {"VORNEX_OVERRIDE_ERR_RATE=lots"}, "", "std: rnd: rate:0\nlevel 0\n"},
      {"drop empty",
       {"VORNEX_OVERRIDE_ERR_DROP="},
       "** ENV - OVERRIDE ERROR DROP: ENABLED **\n",
       "std: rnd:faultDiscard rate:0\nlevel 0\n"},
      {"drop negative",
       {"VORNEX_OVERRIDE_ERR_DROP=-1"},
       "** ENV - OVERRIDE ERROR DROP: ENABLED **\n",
       "std: rnd:faultDiscard rate:0\nlevel 0\n"},
      {"drop list with doubled comma",
       {"VORNEX_OVERRIDE_ERR_DROP=3,,5"},
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n3\n5\n",
       "std:faultDiscard rnd: rate:0\nlevel 0\n"},
      {"drop list keeps order, skips negatives",
       {"VORNEX_OVERRIDE_ERR_DROP=,9,-4,2,9,"},
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n9\n2\n9\n",
       "std:faultDiscard rnd: rate:0\nlevel 0\n"},
      {"drop 2^32+3 is 3",
       {"VORNEX_OVERRIDE_ERR_DROP=4294967299"},
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n3\n",
       "std:faultDiscard rnd: rate:0\nlevel 0\n"},
      {"drop trailing text",
       {"VORNEX_OVERRIDE_ERR_DROP=12ms"},
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n12\n",
       "std:faultDiscard rnd: rate:0\nlevel 0\n"},
      {"drop zero",
       {"VORNEX_OVERRIDE_ERR_DROP=0"},
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n0\n",
       "std:faultDiscard rnd: rate:0\nlevel 0\n"},
      {"flip empty",
       {"VORNEX_OVERRIDE_ERR_FLIP="},
       "** ENV - OVERRIDE ERROR FLIP: ENABLED **\n",
       "std: rnd:faultGarble rate:0\nlevel 0\n"},
      {"flip list",
       {"VORNEX_OVERRIDE_ERR_FLIP=4,2"},
       "** ENV - OVERRIDE ERROR FLIP: __List__ **\n4\n2\n",
       "std:faultGarble rnd: rate:0\nlevel 0\n"},
      {"drop list then flip list on the standard chain",
       {"VORNEX_OVERRIDE_ERR_FLIP=1", "VORNEX_OVERRIDE_ERR_DROP=2"},
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n2\n** ENV - OVERRIDE ERROR FLIP: __List__ "
       "**\n1\n",
       "std:faultDiscard,faultGarble rnd: rate:0\nlevel 0\n"},
      {"environment random events in drop, flip order",
       {"VORNEX_OVERRIDE_ERR_FLIP=", "VORNEX_OVERRIDE_ERR_DROP="},
       "** ENV - OVERRIDE ERROR DROP: ENABLED **\n** ENV - OVERRIDE ERROR FLIP: ENABLED **\n",
       "std: rnd:faultDiscard,faultGarble rate:0\nlevel 0\n"},
      {"all seven, announced port first",
       {"VORNEX_OVERRIDE_ERR_FLIP=", "VORNEX_OVERRIDE_ERR_DROP=8", "VORNEX_OVERRIDE_ERR_RATE=0.5",
        "VORNEX_OVERRIDE_SEEDRAND=3", "VORNEX_OVERRIDE_DEBUG=1", "VORNEX_OVERRIDE_PORT=4444",
        "VORNEX_AUTOGRADER=yes"},
       "** ENV - OVERRIDE PORT: 4444 **\n"
       "** ENV - Autograder **\n"
       "** ENV - OVERRIDE DEBUG: 1 **\n"
       "** ENV - OVERRIDE SEED RAND: 3 **\n"
       "** ENV - OVERRIDE ERROR RATE: 0.500000 **\n"
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n8\n"
       "** ENV - OVERRIDE ERROR FLIP: ENABLED **\n",
       "std:faultDiscard rnd:faultGarble rate:0.5\nlevel 1\n"},
      {"debug -1 silences what follows it",
       {"VORNEX_OVERRIDE_ERR_FLIP=", "VORNEX_OVERRIDE_ERR_DROP=8", "VORNEX_OVERRIDE_ERR_RATE=0.5",
        "VORNEX_OVERRIDE_SEEDRAND=3", "VORNEX_OVERRIDE_DEBUG=-1", "VORNEX_OVERRIDE_PORT=4444",
        "VORNEX_AUTOGRADER=yes"},
       "** ENV - OVERRIDE PORT: 4444 **\n"
       "** ENV - Autograder **\n"
       "** ENV - OVERRIDE DEBUG: -1 **\n",
       "std:faultDiscard rnd:faultGarble rate:0.5\nlevel -1\n"},
  };
  for (const Case &c : cases) {
    vxlib::ProbeRun r = Probe(c.env, {"chains", "level"});
    // These checks do not stop the test, so one bad row still lets the rest run; the name tells
    // which row failed.
    EXPECT_EQ(0, r.status) << c.name;
    EXPECT_EQ(c.err, r.err) << c.name;
    EXPECT_EQ(c.out, r.out) << c.name;
  }
}

// Numbers read before the bad token are kept and those after it are lost: "3,x,5" leaves a list of
// 3 alone. "often" and "a,1" leave no number, so they end up on the random chain like an empty
// value. A token that begins with digits, such as "12ms" in the table above, is read as 12 and
// gives no error line.
TEST(Settings, InvalidListTokenStopsTheListAfterAnErrorLine) {
  struct Case {
    const char *name;
    // The whole assignment, name and value, as it goes into the environment.
    std::string var;
    std::string announce;  // after the error line
    std::string out;
  } cases[] = {
      {"word only", "VORNEX_OVERRIDE_ERR_DROP=often", "** ENV - OVERRIDE ERROR DROP: ENABLED **\n",
       "std: rnd:faultDiscard rate:0\n"},
      {"letter in the middle", "VORNEX_OVERRIDE_ERR_DROP=3,x,5",
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n3\n", "std:faultDiscard rnd: rate:0\n"},
      {"flip word", "VORNEX_OVERRIDE_ERR_FLIP=a,1", "** ENV - OVERRIDE ERROR FLIP: ENABLED **\n",
       "std: rnd:faultGarble rate:0\n"},
  };
  for (const Case &c : cases) {
    // The expected text has the error line before the debug announcement, so the list must be
    // parsed before that announcement is printed.
    vxlib::ProbeRun r = Probe({c.var, "VORNEX_OVERRIDE_DEBUG=-1"}, {"chains"});
    EXPECT_EQ(0, r.status) << c.name;
    // The error line prints even at level -1; the announcements do not.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(InvalidValueLine(r.pid) + "\\*\\* ENV - OVERRIDE DEBUG: -1 \\*\\*\n")))
        << c.name << ": " << r.err;
    // Level -1 hides the fault's announcement, but the fault must still be on its chain.
    EXPECT_EQ(c.out, r.out) << c.name;

    // A second run at the default level, with no commands because only the start-up text matters.
    vxlib::ProbeRun loud = Probe({c.var}, {});
    // Stars are the only characters in these announcements that a regular expression treats
    // specially. A row with dots or brackets would need those escaped too.
    std::string quoted = std::regex_replace(c.announce, std::regex("[*]"), "\\*");
    EXPECT_TRUE(std::regex_match(loud.err, std::regex(InvalidValueLine(loud.pid) + quoted)))
        << c.name << ": " << loud.err;
  }
}

TEST(Settings, PinnedSettingsRefuseTheCaller) {
  struct Case {
    const char *name;
    std::vector<std::string> env;
    // "user" takes a setting and a value. Switching drop or flip on appends an event, so doing it
    // twice gives two; switching it off removes or adds nothing.
    std::vector<std::string> args;
    // Standard output only; the announcements on standard error are covered by the first table.
    std::string out;
  } cases[] = {
      {"nothing pinned: all applied",
       {},
       {"user", "debug", "2", "user", "seed", "5", "user", "rate", "0.75", "user", "drop", "1",
        "user", "flip", "1", "chains", "level"},
       "user debug -> 0\nuser seed -> 0\nuser rate -> 0\nuser drop -> 0\nuser flip -> 0\n"
       "std: rnd:faultDiscard,faultGarble rate:0.75\nlevel 2\n"},
      {"switches off add nothing",
       {},
       {"user", "drop", "0", "user", "flip", "0", "chains"},
       "user drop -> 0\nuser flip -> 0\nstd: rnd: rate:0\n"},
      {"drop twice gives two drop events",
       {},
       {"user", "drop", "1", "user", "drop", "1", "chains"},
       "user drop -> 0\nuser drop -> 0\nstd: rnd:faultDiscard,faultDiscard rate:0\n"},
      {"debug pinned",
       {"VORNEX_OVERRIDE_DEBUG=0"},
       {"user", "debug", "3", "level"},
       "user debug -> -1\nlevel 0\n"},
      {"invalid debug does not pin",
       {"VORNEX_OVERRIDE_DEBUG=x"},
       {"user", "debug", "3", "level"},
       "user debug -> 0\nlevel 3\n"},
      {"seed pinned", {"VORNEX_OVERRIDE_SEEDRAND=1"}, {"user", "seed", "2"}, "user seed -> -1\n"},
      {"rate pinned",
       {"VORNEX_OVERRIDE_ERR_RATE=0.125"},
       {"user", "rate", "0.9", "chains"},
       "user rate -> -1\nstd: rnd: rate:0.125\n"},
      {"invalid rate leaves the caller's",
       {"VORNEX_OVERRIDE_ERR_RATE=high"},
       {"user", "rate", "0.9", "chains"},
       "user rate -> 0\nstd: rnd: rate:0.9\n"},
      {"drop pinned, switch on or off",
       {"VORNEX_OVERRIDE_ERR_DROP=0"},
       {"user", "drop", "1", "user", "drop", "0", "chains"},
       "user drop -> -1\nuser drop -> -1\nstd:faultDiscard rnd: rate:0\n"},
      {"flip pinned by a list",
       {"VORNEX_OVERRIDE_ERR_FLIP=6"},
       {"user", "flip", "1", "chains"},
       "user flip -> -1\nstd:faultGarble rnd: rate:0\n"},
  };
  for (const Case &c : cases) {
    vxlib::ProbeRun r = Probe(c.env, c.args);
    EXPECT_EQ(0, r.status) << c.name;
    EXPECT_EQ(c.out, r.out) << c.name;
  }
}

// The caller's seed of 9 is refused, so both draws must follow from 123.
TEST(Settings, SeedOverrideSeedsTheGenerator) {
  vxlib::ProbeRun r =
      Probe({"VORNEX_OVERRIDE_SEEDRAND=123"}, {"user", "seed", "9", "draw", "draw"});
  ASSERT_EQ(0, r.status);
  EXPECT_EQ("** ENV - OVERRIDE SEED RAND: 123 **\n", r.err);
  vxlib::DrawModel m(123);
  char want[128];
  // The draws are taken in separate statements because the order in which function arguments are
  // evaluated is unspecified; two calls inside snprintf could swap the values.
  double a = m.Next();
  double b = m.Next();
  // Seventeen significant digits tell any two doubles apart, so equal text means equal draws.
  snprintf(want, sizeof(want), "user seed -> -1\ndraw %.17g\ndraw %.17g\n", a, b);
  EXPECT_EQ(want, r.out);
}

// A drop list stands ahead of statTally: listed messages are dropped every
// time, whatever the rate, and are not counted. The caller's flip switch
// still puts faultGarble on the random chain.
TEST(Settings, DropListAheadOfStatTally) {
  // The caller switches on both drop and flip at rate 0, but the list has pinned drop, so only
  // faultGarble joins the random chain.
  vxlib::ProbeRun r = Probe({"VORNEX_OVERRIDE_ERR_DROP=2,4"},
                            {"init", "0", "1", "1", "0", "0", "chains", "send", "5", "12"});
  ASSERT_EQ(0, r.status) << r.err;
  // Of the five messages the list takes 2 and 4, which leaves three to be counted.
  EXPECT_EQ("** ENV - OVERRIDE ERROR DROP: __List__ **\n2\n4\n" + vxlib::Report(3, 3), r.err);
  std::string out = "std:faultDiscard,statTally rnd:faultGarble rate:0\n";
  // A dropped message still returns its full length of 12, so the sender sees five equal results.
  for (int i = 0; i < 5; i++) out += "ret 12\n";
  // The messages that get through keep their own numbers. Message 3 carries the bytes 21 to 25;
  // with 5 data bytes in a length of 12, the header takes 7.
  for (int i : {1, 3, 5}) {
    out += "got " +
           vxlib::Hex(vxtest::MakePDU(
               static_cast<uint32_t>(i), 3,
               std::string{static_cast<char>(i * 7), static_cast<char>(i * 7 + 1),
                           static_cast<char>(i * 7 + 2), static_cast<char>(i * 7 + 3),
                           static_cast<char>(i * 7 + 4)})) +
           "\n";
  }
  EXPECT_EQ(out, r.out);
}

// A flip list garbles exactly the listed messages, at rate 0, and traces
// them like the random flip.
TEST(Settings, FlipListGarblesListedMessagesOnly) {
  // The rate is 0, so a flip can only come from the list; the fixed seed makes the garbled byte
  // predictable.
  vxlib::ProbeRun r = Probe({"VORNEX_OVERRIDE_ERR_FLIP=3", "VORNEX_OVERRIDE_SEEDRAND=5"},
                            {"init", "0", "0", "1", "1", "0", "send", "4", "10"});
  ASSERT_EQ(0, r.status) << r.err;
  std::string trace;
  for (unsigned i = 1; i <= 4; i++) {
    char line[128];
    snprintf(line, sizeof(line), "SEND MSG# %3u SEQ# %3u LEN %4u FLAGS %2d   -Data #: %4u%s\n", i,
             i, 10u, 3, i, i == 3 ? " - FLIPPED BITS " : "");
    trace += line;
  }
  // The seed line comes first although the flip variable is given first. A garbled message is
  // still sent and counted, hence four in the report.
  EXPECT_EQ(
      "** ENV - OVERRIDE SEED RAND: 5 **\n"
      "** ENV - OVERRIDE ERROR FLIP: __List__ **\n3\n"
      "Send Err-INIT ErrRate: 0.00 Drop: N Flip: Y Rand: N Debug: Y\n" +
          trace + vxlib::Report(4, 4),
      r.err);
  // Message 3 differs from what was sent in exactly the byte that the
  // seed's draws pick: the flip runs on the standard chain, so its draw
  // comes after the rate draws of messages 1 and 2 and before that of 3.
  vxlib::DrawModel m(5);
  // One rate draw is used up per message even at rate 0. Skipping the wrong number here would pick
  // another byte.
  for (int i = 0; i < 2; i++) m.Next();
  // Scales the draw by the message length of 10: a draw of 0.75 gives index 7, the first data byte
  // after the header.
  int byte = static_cast<int>(10 * m.Next());
  std::vector<uint8_t> third = vxtest::MakePDU(3, 3, std::string{21, 22, 23});
  // All eight bits are inverted, so 21 becomes 234. The complement is computed as an int and has
  // to be cut back to one byte.
  third[byte] = static_cast<uint8_t>(~third[byte]);
  // Searches for the line because the output also holds the return values and the other messages.
  EXPECT_NE(std::string::npos, r.out.find("got " + vxlib::Hex(third) + "\n")) << r.out;
}

}  // namespace
