// The control language of vornex-proxy as pure units: commands turned into
// settings (a bad one changing nothing), scenario files turned into timed
// steps, and a direction taken down and up again without disturbing the
// seeded decisions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netpath/control.h"
#include "netpath/impair.h"
#include "netpath/livepath.h"
#include "netpath/scenario.h"

namespace {

// Two tables drive the parser tests: each row of kCommands is parsed against the same impaired
// start state and judged by its own lambda, and each row of kScenarios must give a list of timed
// steps or an error. The other tests build their objects by hand: JSON answers are compared as
// text, two Impairers with equal seeds run side by side, and a LivePath is led through commands,
// due steps and held copies. Time is passed in as a nanosecond argument, so no test here sleeps or
// reads a clock. Index 0 is the up direction and index 1 the down direction throughout.
struct CommandCase {
  const char *line;
  bool ok;
  // For a good change: whether the settings after it are as meant.
  bool (*check)(const LinkSettings &s);
  // Searched for anywhere in the error text, so a row may quote just the telling part. A row with
  // ok false must set it; in a good row it is not read.
  const char *errorHas;  // for a bad one
};

// The two directions differ on purpose: only down has a delay and only up has a drop list. A
// command that reaches the wrong direction therefore shows in the row's check.
LinkSettings Start() {
  // A link already impaired, so that clearing shows.
  LinkSettings s;
  s.dir[0].loss = 0.1;
  s.dir[1].loss = 0.1;
  s.dir[1].delayNs = 5000000;
  s.dir[0].dropList = {4};
  s.dir[0].limit = s.dir[1].limit = 500;
  return s;
}

// A value without a prefix goes to both directions, while "up:" or "down:" limits it to one. Rows
// are independent, since each starts again from Start(): "clear loss down" still finds loss 0.1 on
// up. Plain delays are milliseconds, so "down:30" becomes 30000000 ns. A null check is kept for
// the row that shows rather than changes.
const CommandCase kCommands[] = {
    {"show", true, nullptr, nullptr},
    {"set loss 20%", true,
     [](const LinkSettings &s) { return s.dir[0].loss == 0.2 && s.dir[1].loss == 0.2; }, nullptr},
    {"set --loss 0.3", true,
     [](const LinkSettings &s) { return s.dir[0].loss == 0.3 && s.dir[1].loss == 0.3; }, nullptr},
    {"set delay down:30", true,
     [](const LinkSettings &s) { return s.dir[0].delayNs == 0 && s.dir[1].delayNs == 30000000; },
     nullptr},
    {"set loss up:50%  rate 10mbit", true,
     [](const LinkSettings &s) {
       // A prefix holds only for the value it stands on: loss moves to 0.5 on up and stays 0.1 on
       // down, while the rate after it, with no prefix, reaches both. The unit is decimal, so
       // 10mbit is 10000000 bits per second.
       return s.dir[0].loss == 0.5 && s.dir[1].loss == 0.1 && s.dir[0].rateBitsPerSec == 10000000 &&
              s.dir[1].rateBitsPerSec == 10000000;
     },
     nullptr},
    {"set drop up:7,8", true,
     [](const LinkSettings &s) {
       // The new list replaces the {4} from Start() rather than adding to it.
       return s.dir[0].dropList == std::vector<uint32_t>{7, 8};
     },
     nullptr},
    {"set gemodel 0.01,0.3", true,
     [](const LinkSettings &s) { return s.dir[0].geOn && s.dir[1].geR == 0.3; }, nullptr},
    {"set limit up:100", true,
     [](const LinkSettings &s) { return s.dir[0].limit == 100 && s.dir[1].limit == 500; }, nullptr},
    {"clear loss", true,
     [](const LinkSettings &s) { return s.dir[0].loss == 0 && s.dir[1].loss == 0; }, nullptr},
    {"clear loss down", true,
     [](const LinkSettings &s) { return s.dir[0].loss == 0.1 && s.dir[1].loss == 0; }, nullptr},
    {"clear all", true,
     [](const LinkSettings &s) {
       // The queue limit survives "clear all" and does not count as an active impairment: both
       // directions are inactive with the limit still at 500.
       return !s.dir[0].Active() && !s.dir[1].Active() && s.dir[0].limit == 500 &&
              s.dir[1].limit == 500;
     },
     nullptr},
    {"clear all up", true,
     [](const LinkSettings &s) { return !s.dir[0].Active() && s.dir[1].delayNs == 5000000; },
     nullptr},
    {"clear drop delay", true,
     [](const LinkSettings &s) { return s.dir[0].dropList.empty() && s.dir[1].delayNs == 0; },
     nullptr},
    {"down", true, [](const LinkSettings &s) { return s.down[0] && s.down[1]; }, nullptr},
    {"down up", true, [](const LinkSettings &s) { return s.down[0] && !s.down[1]; }, nullptr},
    {"down both", true, [](const LinkSettings &s) { return s.down[0] && s.down[1]; }, nullptr},
    {"up", true, [](const LinkSettings &s) { return !s.down[0] && !s.down[1]; }, nullptr},
    {"  set\tloss 1%\r", true, [](const LinkSettings &s) { return s.dir[1].loss == 0.01; },
     nullptr},

    {"", false, nullptr, "empty command"},
    {"   ", false, nullptr, "empty command"},
    {"reboot", false, nullptr, "unknown command 'reboot'"},
    {"SHOW", false, nullptr, "unknown command"},
    {"show all", false, nullptr, "show takes no arguments"},
    {"set", false, nullptr, "NAME VALUE pairs"},
    {"set loss", false, nullptr, "NAME VALUE pairs"},
    {"set loss 20% delay", false, nullptr, "NAME VALUE pairs"},
    {"set loss 120%", false, nullptr, "--loss needs a probability"},
    {"set loss -1", false, nullptr, "--loss needs a probability"},
    {"set loss sideways:5%", false, nullptr, "--loss needs"},
    // The first pair is good, the second is not: neither is applied.
    {"set loss 20% delay soon", false, nullptr, "--delay needs milliseconds"},
    {"set bogus 1", false, nullptr, "no impairment named 'bogus'"},
    {"set limit 501", false, nullptr, "limit can be at most 500"},
    {"set limit 0", false, nullptr, "--limit needs"},
    {"set rate 1zbit", false, nullptr, "--rate needs"},
    {"clear", false, nullptr, "clear needs"},
    {"clear up", false, nullptr, "no impairment named 'up'"},
    {"clear all loss", false, nullptr, "'clear all' takes no names"},
    {"clear loss bogus", false, nullptr, "no impairment named 'bogus'"},
    {"down sideways", false, nullptr, "one direction at most"},
    {"up up down", false, nullptr, "one direction at most"},
};

TEST(ControlCommand, EachCommandGivesItsSettingsAndABadOneChangesNothing) {
  ControlLimits limits;
  // Same value as the limits in Start(). It is the ceiling for "set limit": up:100 is accepted and
  // 501 is refused.
  limits.startLimit[0] = limits.startLimit[1] = 500;
  for (const CommandCase &c : kCommands) {
    SCOPED_TRACE(std::string("'") + c.line + "'");
    const LinkSettings before = Start();
    LinkSettings now = before;
    LinkSettings after = Start();
    after.dir[0].loss = 0.77;  // a marker: a refused command must not write it
    // Preset to Change, so the show row passes only if the parser writes the verb.
    eControlVerb_t verb = eControl_Change;
    std::string err;
    bool ok = ParseControlCommand(c.line, now, limits, &verb, &after, &err);
    EXPECT_EQ(c.ok, ok) << err;
    // `now` is the running state: it is never changed by parsing.
    EXPECT_EQ(before.dir[0].loss, now.dir[0].loss);
    EXPECT_EQ(before.dir[1].delayNs, now.dir[1].delayNs);
    EXPECT_EQ(before.dir[0].dropList, now.dir[0].dropList);
    if (!c.ok) {
      EXPECT_NE(std::string::npos, err.find(c.errorHas)) << err;
      EXPECT_EQ(0.77, after.dir[0].loss);
      continue;
    }
    // The show row is judged by its verb alone; its settings are not looked at.
    if (c.check == nullptr) {
      EXPECT_EQ(eControl_Show, verb);
    } else {
      EXPECT_EQ(eControl_Change, verb);
      EXPECT_TRUE(c.check(after));
    }
  }
}

TEST(ControlCommand, TooLongALineIsRefused) {
  LinkSettings now, after;
  ControlLimits limits;
  eControlVerb_t verb;
  std::string err;
  // The command is valid and 11 characters long, so with the padding only the length,
  // kControlLineMax + 11, gives a reason to refuse it.
  std::string line = "set loss 1%" + std::string(kControlLineMax, ' ');
  EXPECT_FALSE(ParseControlCommand(line, now, limits, &verb, &after, &err));
  EXPECT_NE(std::string::npos, err.find("longer than")) << err;
}

TEST(ControlJson, AnswersAreSingleLinesOfEscapedJson) {
  EXPECT_EQ("{\"ok\":false,\"error\":\"bad \\\"x\\\" \\\\ \\u000a\\u00ff\"}",
            ControlErrorJson("bad \"x\" \\ \n\xff"));
  EXPECT_EQ("{\"ok\":true,\"t_ms\":1500}", ControlOkJson(1500000000ull));
  LinkSettings s;
  s.dir[0].loss = 0.25;
  s.dir[0].dropList = {3, 9};
  s.down[1] = true;
  DirCounters c[2];
  c[0].received = 7;
  c[1].dropped[eDrop_Down] = 4;
  uint32_t held[2] = {2, 0};
  // The last argument is the time in nanoseconds, so 2000000 comes out as "t_ms":2.
  std::string j = ControlStatusJson(s, c, held, 2000000);
  EXPECT_EQ(std::string::npos, j.find('\n'));
  EXPECT_EQ(0u, j.find("{\"ok\":true,\"t_ms\":2,\"up\":{\"link\":\"up\",\"loss\":0.25,")) << j;
  EXPECT_NE(std::string::npos, j.find("\"drop\":[3,9]")) << j;
  EXPECT_NE(std::string::npos, j.find("\"received\":7,")) << j;
  // "down" is a key twice over, for the direction and for the drop reason. The search takes in the
  // "link" field to hit the direction; the count of 4 is found through "queue", the key before it.
  EXPECT_NE(std::string::npos, j.find("\"down\":{\"link\":\"down\"")) << j;
  EXPECT_NE(std::string::npos, j.find("\"queue\":0,\"down\":4}")) << j;
  EXPECT_NE(std::string::npos, j.find("\"held\":2,")) << j;
}

// Taking a direction down drops everything it decides, and bringing it up
// again gives exactly the decisions a link never taken down gives: the
// generators go on drawing while it is down.
TEST(ImpairerDown, DropsWhileDownAndLeavesTheSeededDecisionsAlone) {
  // Loss, duplication and jitter all depend on chance, so draws skipped during the outage would
  // show as different fates from datagram 90 on.
  ImpairSettings s;
  s.loss = 0.3;
  s.duplicate = 0.2;
  s.delayNs = 1000000;
  s.jitterNs = 500000;
  // Same settings, seed and last argument, so SetDown is the only thing that can make the two
  // differ.
  Impairer paused(s, 42, 0), plain(s, 42, 0);
  uint8_t a[64] = {}, b[64] = {};
  for (uint32_t m = 1; m <= 200; m++) {
    // Switched before the decision, so datagram 50 is the first one dropped and 89 the last, 40 in
    // all.
    if (m == 50) paused.SetDown(true);
    if (m == 90) paused.SetDown(false);
    Fate fp = paused.Decide(a, sizeof a, m * 1000000ull, 0);
    Fate fq = plain.Decide(b, sizeof b, m * 1000000ull, 0);
    // Compared ahead of the outage branch, because datagrams dropped while down must still use up
    // a message number.
    EXPECT_EQ(fq.msgNum, fp.msgNum);
    if (m >= 50 && m < 90) {
      EXPECT_EQ(eDrop_Down, fp.dropped) << m;
      EXPECT_EQ(0, fp.copies) << m;
      continue;
    }
    EXPECT_EQ(fq.dropped, fp.dropped) << m;
    EXPECT_EQ(fq.copies, fp.copies) << m;
    EXPECT_EQ(fq.sendAtNs, fp.sendAtNs) << m;
  }
}

// New settings take effect at the next decision; the draws before and
// after are the ones the same generators give.
TEST(ImpairerChange, NewSettingsApplyFromTheNextDatagram) {
  // Loss 0 and loss 1.0 leave nothing to chance, so each expected fate holds whatever the
  // generator draws.
  ImpairSettings none, all;
  all.loss = 1.0;
  Impairer imp(none, 7, 1);
  uint8_t d[16] = {};
  EXPECT_EQ(eDrop_None, imp.Decide(d, sizeof d, 1, 0).dropped);
  imp.Change(all);
  EXPECT_EQ(eDrop_Loss, imp.Decide(d, sizeof d, 2, 0).dropped);
  imp.Change(none);
  Fate f = imp.Decide(d, sizeof d, 3, 0);
  EXPECT_EQ(eDrop_None, f.dropped);
  // Numbering runs on across both changes and counts the dropped second datagram.
  EXPECT_EQ(3u, f.msgNum);
}

// In a failing row, error must be the very start of the message and steps is not read.
struct ScenarioCase {
  const char *name;
  const char *text;
  const char *error;                                    // nullptr: parses, to `steps`
  std::vector<std::pair<uint64_t, std::string>> steps;  // milliseconds, command
};

// Expected steps stand in the order they come due, and steps at equal times keep their file order:
// in UnitsAndOrder "down" precedes "set delay 5", both at 250 ms. A repeat adds each offset to the
// start of its round: rounds at 10, 14 and 18 s with offsets 0 and 1500 ms give 10000, 11500,
// 14000 and so on. An offset must be shorter than the round, so 1s in a 1 s round is refused. Line
// numbers count from 1 and include blank lines.
const ScenarioCase kScenarios[] = {
    {"Simple",
     "# an outage\nat 5s set loss 20%\nat 7s down\n\nat 9s up   # back\nat 12s set rate 10mbit\n",
     nullptr,
     {{5000, "set loss 20%"}, {7000, "down"}, {9000, "up"}, {12000, "set rate 10mbit"}}},
    {"UnitsAndOrder",
     "at 1.5m up\nat 250ms down\nat 250ms set delay 5\nat 0s clear all",
     nullptr,
     {{0, "clear all"}, {250, "down"}, {250, "set delay 5"}, {90000, "up"}}},
    {"Repeat",
     "at 1s set loss 1%\nat 10s repeat 3 every 4s {\n  at 0s down\n  at 1500ms up\n}\nat 30s "
     "clear all\n",
     nullptr,
     {{1000, "set loss 1%"},
      {10000, "down"},
      {11500, "up"},
      {14000, "down"},
      {15500, "up"},
      {18000, "down"},
      {19500, "up"},
      {30000, "clear all"}}},
    {"Empty", "# nothing\n\n", nullptr, {}},
    {"NoAt", "set loss 5%\n", "s.txt:1: a step starts with 'at TIME', not 'set'", {}},
    {"NoUnit", "\nat 5 down\n", "s.txt:2: '5' is not a time", {}},
    {"BadTime", "at -1s down\n", "s.txt:1: '-1s' is not a time", {}},
    {"TooLate", "at 200h down\n", "s.txt:1: '200h' is not a time", {}},
    {"BadCommand", "at 1s down\nat 2s set loss 200%\n", "s.txt:2: --loss needs a probability", {}},
    {"UnknownVerb", "at 1s jump\n", "s.txt:1: unknown command 'jump'", {}},
    {"Show", "at 1s show\n", "s.txt:1: 'show' changes nothing", {}},
    {"NoCommand", "at 1s\n", "s.txt:1: empty command", {}},
    {"UnclosedBlock",
     "at 1s repeat 2 every 1s {\nat 0s down\n",
     "s.txt:1: the repeat block opened here is not closed",
     {}},
    {"StrayBrace", "at 1s down\n}\n", "s.txt:2: '}' closes no repeat block", {}},
    {"Nested",
     "at 1s repeat 2 every 5s {\nat 1s repeat 2 every 1s {\n",
     "s.txt:2: repeat blocks do not nest",
     {}},
    {"BadRepeat", "at 1s repeat 0 every 1s {\n}\n", "s.txt:1: a repeat block opens with", {}},
    {"NoBrace", "at 1s repeat 2 every 1s\n", "s.txt:1: a repeat block opens with", {}},
    {"OutsideRound",
     "at 1s repeat 2 every 1s {\nat 1s down\n}\n",
     "s.txt:2: '1s' falls outside a round",
     {}},
    {"TooMany",
     "at 0s repeat 100000 every 1ms {\nat 0s down\nat 0ms up\n}\n",
     "s.txt:1: the scenario expands to more than",
     {}},
};

// GoogleTest finds this by argument type and prints the row's name instead of its raw bytes. It
// has to stay in the same namespace as ScenarioCase.
void PrintTo(const ScenarioCase &c, std::ostream *os) { *os << c.name; }

class ScenarioTest : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(ScenarioTest, ParsesToTimedStepsOrNamesTheLine) {
  const ScenarioCase &c = GetParam();
  // A successful parse must replace what the vector held; the Empty row, which expects no steps,
  // would catch a leftover.
  std::vector<ScenarioStep> steps = {{1, 1, "stale"}};
  std::string err;
  bool ok = ParseScenario(c.text, "s.txt", LinkSettings(), ControlLimits(), &steps, &err);
  if (c.error != nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(0u, err.find(c.error)) << err;
    return;
  }
  ASSERT_TRUE(ok) << err;
  // Stops the test on a mismatch, since the loop below indexes c.steps by the size of the parsed
  // list.
  ASSERT_EQ(c.steps.size(), steps.size());
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(c.steps[i].first * 1000000ull, steps[i].atNs) << i;
    EXPECT_EQ(c.steps[i].second, steps[i].command) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<ScenarioCase> &i) {
                           // The name becomes part of the test's name, so it must be unique among
                           // the rows and hold only letters, digits or underscores.
                           return std::string(i.param.name);
                         });

// The path as the proxy and the link run it: a refused command says why and
// changes nothing, scenario steps come due in order, and every held copy is
// let go once, whether sent, failed or discarded.
TEST(LivePathTest, ControlStepsAndCountsAsTheProgramsUseThem) {
  ImpairSettings dir[2];
  LivePath path(dir, 7);
  std::string err;
  ASSERT_TRUE(path.LoadScenario("at 1s set loss 100%\nat 2s clear loss\n", "s.txt", &err)) << err;
  // Scenario times count from this start, so the step at 1s comes due at 1000 + 1000000000 ns.
  path.SetStart(1000);

  // Starts as true so that the refused command has to write false.
  bool changed = true;
  std::string refused;
  std::string answer = path.Control("set loss 300%", 1500, &changed, &refused);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(ControlErrorJson(refused), answer);
  EXPECT_EQ(0.0, path.settings().dir[0].loss);
  path.Control("set delay 5", 1500, &changed, &refused);
  EXPECT_TRUE(changed);
  // The same string held the last refusal, so success must empty it.
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(5000000u, path.settings().dir[1].delayNs);

  std::string command;
  EXPECT_EQ(1000u + 1000000000u, path.NextStepNs());
  // One nanosecond early gives no step; the exact due time on the next line does.
  EXPECT_FALSE(path.NextDueStep(1000 + 999999999, &command, &refused));
  ASSERT_TRUE(path.NextDueStep(1000 + 1000000000, &command, &refused));
  EXPECT_EQ("set loss 100%", command);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(1.0, path.settings().dir[0].loss);
  uint8_t data[8] = {0};
  Fate f = path.Decide(0, data, sizeof data, 1000 + 1000000001);
  EXPECT_EQ(eDrop_Loss, f.dropped);
  // Called a full second after the step was due: a late step is still handed out. Each call gives
  // at most one, so the next call reports that none is left.
  ASSERT_TRUE(path.NextDueStep(1000 + 3000000000ull, &command, &refused));
  EXPECT_EQ("clear loss", command);
  EXPECT_FALSE(path.NextDueStep(1000 + 3000000000ull, &command, &refused));
  // Zero means no step remains.
  EXPECT_EQ(0u, path.NextStepNs());

  // Each pass decides one datagram and holds one copy, with the loss already cleared by the
  // scenario.
  for (int i = 0; i < 3; i++) {
    f = path.Decide(1, data, sizeof data, 1000 + 3000000000ull);
    ASSERT_EQ(eDrop_None, f.dropped);
    path.Held(1);
  }
  EXPECT_EQ(3u, path.held(1));
  // The three ways a held copy can end, each taking one off the count: 3, 2, 1, 0.
  path.Sent(1, true, 4000);
  path.Sent(1, false, 0);
  path.Discarded(1);
  EXPECT_EQ(0u, path.held(1));
  const DirCounters &up = path.counters(0);
  const DirCounters &down = path.counters(1);
  EXPECT_EQ(1u, up.received);
  EXPECT_EQ(1u, up.dropped[eDrop_Loss]);
  // Received counts the three decisions, not their outcomes. The discarded copy appears neither as
  // forwarded nor as a send error, and the 4000 ns comes from the one successful send.
  EXPECT_EQ(3u, down.received);
  EXPECT_EQ(1u, down.forwarded);
  EXPECT_EQ(1u, down.sendErrors);
  EXPECT_EQ(4000u, down.delaySumNs);
}

}  // namespace
