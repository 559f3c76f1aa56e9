// The call hooks and library initialisation: the initialisation line and
// chains, seeds handed to forked children, the port override of bindMod and
// the diagnostics of selectMod. Most cases run the probe program, since the
// hooks work on the process's global engine.

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "libtestutil.h"
#include "libvornex/callshims.h"

using namespace vornex;  // the library's internals

namespace {

// Hands a list of command words to the probe program, which carries them out in order in its own
// process, and compares its status, standard output and standard error with exact text.
// Environment strings supply the overrides. DrawModel predicts the random draws for a seed, and
// Report gives the closing report expected from each tally at exit. The last two tests call the
// hooks directly, one in the test process and one in a forked child.
vxlib::ProbeRun Probe(const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {}) {
  return vxlib::RunProbe("libprobe", args, env);
}

// Seventeen significant digits tell any two doubles apart, so equal lines mean equal draws.
std::string DrawLine(const char *prefix, double v) {
  char b[96];
  snprintf(b, sizeof(b), "%s%.17g\n", prefix, v);
  return b;
}

TEST(SendErrInit, LineChainsAndLevel) {
  // The initialisation line and the engine can differ. The line rounds the caller's rate to two
  // decimals, so 0.333 shows as 0.33, and it keeps showing 0.20 when an override makes the engine
  // use 0.7. The chains and level commands print what is really in force.
  struct Case {
    const char *name;
    std::vector<std::string> init;  // rate drop flip debug random
    std::vector<std::string> env;
    // Override announcements come before the initialisation line, because the settings are read
    // first.
    std::string err;  // before the report
    std::string out;
  } cases[] = {
      {"the server's call",
       {"0.1", "1", "1", "1", "0"},
       {},
       "Send Err-INIT ErrRate: 0.10 Drop: Y Flip: Y Rand: N Debug: Y\n",
       "std:statTally rnd:faultDiscard,faultGarble rate:0.1\nlevel 1\n"},
      {"debug off prints no line",
       {"0.5", "0", "1", "0", "0"},
       {},
       "",
       "std:statTally rnd:faultGarble rate:0.5\nlevel 0\n"},
      {"debug switch kept as given",
       {"0.333", "1", "0", "2", "0"},
       {},
       "Send Err-INIT ErrRate: 0.33 Drop: Y Flip: N Rand: N Debug: Y\n",
       "std:statTally rnd:faultDiscard rate:0.333\nlevel 2\n"},
      {"letters show the caller's switches, not the overrides",
       {"0.2", "1", "1", "1", "0"},
       {"VORNEX_OVERRIDE_ERR_DROP=1", "VORNEX_OVERRIDE_ERR_RATE=0.7"},
       "** ENV - OVERRIDE ERROR RATE: 0.700000 **\n"
       "** ENV - OVERRIDE ERROR DROP: __List__ **\n1\n"
       "Send Err-INIT ErrRate: 0.20 Drop: Y Flip: Y Rand: N Debug: Y\n",
       "std:faultDiscard,statTally rnd:faultGarble rate:0.7\nlevel 1\n"},
      {"pinned debug 3 shows the opening blank line",
       {"0", "0", "0", "0", "0"},
       {"VORNEX_OVERRIDE_DEBUG=3"},
       "** ENV - OVERRIDE DEBUG: 3 **\n\n"
       "Send Err-INIT ErrRate: 0.00 Drop: N Flip: N Rand: N Debug: N\n",
       "std:statTally rnd: rate:0\nlevel 3\n"},
      {"pinned debug 0 silences the line",
       {"1", "1", "1", "1", "1"},
       {"VORNEX_OVERRIDE_DEBUG=0"},
       "** ENV - OVERRIDE DEBUG: 0 **\n",
       "std:statTally rnd:faultDiscard,faultGarble rate:1\nlevel 0\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), c.init.begin(), c.init.end());
    args.push_back("chains");
    args.push_back("level");
    vxlib::ProbeRun r = Probe(args, c.env);
    EXPECT_EQ(0, r.status) << c.name;
    // No case sends a datagram, so both figures of the closing report are 0.
    EXPECT_EQ(c.err + vxlib::Report(0, 0), r.err) << c.name;
    EXPECT_EQ(c.out, r.out) << c.name;
  }
}

// A second init appends to the standard chain and does not replace it, and each of the two tallies
// then writes its own report at exit.
TEST(SendErrInit, EachCallAddsAnotherTally) {
  vxlib::ProbeRun r =
      Probe({"init", "0", "0", "0", "0", "0", "init", "0", "0", "0", "0", "0", "chains"});
  EXPECT_EQ("std:statTally,statTally rnd: rate:0\n", r.out);
  EXPECT_EQ(vxlib::Report(0, 0) + vxlib::Report(0, 0), r.err);
}

TEST(ForkMod, ChildrenGetTheNextSeeds) {
  vxlib::ProbeRun r = Probe({"init", "0", "0", "0", "0", "0", "spawn", "spawn", "draw"});
  ASSERT_EQ(0, r.status) << r.err;
  // The parent starts from seed 10 and its children get 11 and 12. The parent's own draw comes
  // last and is still the first value of seed 10, so spawning uses up none of its sequence.
  std::string want = DrawLine("child fork 0 draw ", vxlib::DrawModel(11).Next()) + "spawn ok\n" +
                     DrawLine("child fork 0 draw ", vxlib::DrawModel(12).Next()) + "spawn ok\n" +
                     DrawLine("draw ", vxlib::DrawModel(10).Next());
  EXPECT_EQ(want, r.out);
  // Each process writes its own report at exit: two children and the parent.
  EXPECT_EQ(vxlib::Report(0, 0) + vxlib::Report(0, 0) + vxlib::Report(0, 0), r.err);
}

TEST(ForkMod, SeedOverrideMakesChildrenContinueTheParentsSequence) {
  vxlib::ProbeRun r = Probe({"init", "0", "0", "0", "0", "0", "draw", "spawn", "draw"},
                            {"VORNEX_OVERRIDE_SEEDRAND=77"});
  ASSERT_EQ(0, r.status) << r.err;
  // With the seed pinned, the child is not reseeded and goes on from the parent's position, so it
  // draws the second value. It draws from its own copy of the engine, which is why the parent then
  // gets the second value as well.
  vxlib::DrawModel m(77);
  double first = m.Next();
  double second = m.Next();
  EXPECT_EQ(DrawLine("draw ", first) + DrawLine("child fork 0 draw ", second) + "spawn ok\n" +
                DrawLine("draw ", second),
            r.out);
}

TEST(ForkMod, RandomSeedingUsesTheClockForParentAndFirstChild) {
  // The probe reads the clock at some moment between these two readings, so the seeds can only be
  // narrowed to a range.
  time_t before = time(nullptr);
  vxlib::ProbeRun r = Probe({"init", "0", "0", "0", "0", "1", "draw", "spawn"});
  time_t after = time(nullptr);
  ASSERT_EQ(0, r.status) << r.err;
  bool matched = false;
  // Tries each pair of seconds in which the child's seed is not earlier than the parent's. If the
  // run spans seconds 100 to 101, the pairs are 100 and 100, 100 and 101, and 101 and 101.
  for (time_t t = before; t <= after && !matched; t++) {
    vxlib::DrawModel m(static_cast<long>(t));
    std::string parent = DrawLine("draw ", m.Next());
    for (time_t t2 = t; t2 <= after && !matched; t2++) {
      matched = r.out ==
                parent + DrawLine("child fork 0 draw ", vxlib::DrawModel(t2).Next()) + "spawn ok\n";
    }
  }
  EXPECT_TRUE(matched) << r.out;
}

// Commands after fork are carried out by the child alone. Its sequence numbers start again at 1,
// so the first figure of its report rises to 3 while the second stays at 2.
TEST(ForkMod, ChildKeepsTheMessageCountAndTally) {
  vxlib::ProbeRun r =
      Probe({"init", "0", "0", "0", "1", "0", "send", "2", "7", "fork", "send", "1", "7"});
  ASSERT_EQ(0, r.status) << r.err;
  // The child's datagram is message 3, and its report includes the
  // parent's two; the parent's report follows the child's.
  EXPECT_EQ(
      "Send Err-INIT ErrRate: 0.00 Drop: N Flip: N Rand: N Debug: Y\n"
      "SEND MSG#   1 SEQ#   1 LEN    7 FLAGS  3   -Data #:    1\n"
      "SEND MSG#   2 SEQ#   2 LEN    7 FLAGS  3   -Data #:    2\n"
      "SEND MSG#   3 SEQ#   1 LEN    7 FLAGS  3   -Data #:    1\n" +
          vxlib::Report(3, 2) + vxlib::Report(2, 2),
      r.err);
}

// A free loopback port, found by binding port 0 and closing again.
int FreePort() {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is still zero from the memset, which makes the system choose one; getsockname then
  // reads it back.
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  // Closed before the number is handed out, since the probe has to bind the same port.
  close(s);
  return ntohs(a.sin6_port);
}

// The same bind command runs twice in one process: the first must get the override port and the
// second one chosen by the system. The override line therefore appears once. There is no closing
// report, because no init command has added a tally.
TEST(BindMod, PortOverrideAppliesToTheFirstBindOnly) {
  struct Case {
    const char *name;
    std::string bindCmd;
  } cases[] = {{"IPv6", "bind6"}, {"IPv4", "bind4"}};
  for (const Case &c : cases) {
    int port = FreePort();
    vxlib::ProbeRun r =
        Probe({c.bindCmd, c.bindCmd}, {"VORNEX_OVERRIDE_PORT=" + std::to_string(port)});
    ASSERT_EQ(0, r.status) << c.name;
    EXPECT_EQ("** ENV - OVERRIDE PORT: " + std::to_string(port) + " **\nPort Override - " +
                  std::to_string(port) + "\n",
              r.err)
        << c.name;
    // The group captures the second port, which is not known beforehand and only has to differ
    // from the override.
    std::regex want("bind 0 bound " + std::to_string(port) + "\nbind 0 bound ([0-9]+)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, want)) << c.name << ": " << r.out;
    EXPECT_NE(std::to_string(port), m[1].str()) << c.name;
  }
}

TEST(BindMod, LargeValueBindsModuloAndWordGivesPortZero) {
  int port = FreePort();
  // A port has 16 bits: 40000 + 65536 = 105536 is announced in full, but binds 105536 mod 65536 =
  // 40000.
  vxlib::ProbeRun big = Probe({"bind6"}, {"VORNEX_OVERRIDE_PORT=" + std::to_string(port + 65536)});
  EXPECT_EQ("** ENV - OVERRIDE PORT: " + std::to_string(port + 65536) + " **\nPort Override - " +
                std::to_string(port + 65536) + "\n",
            big.err);
  EXPECT_EQ("bind 0 bound " + std::to_string(port) + "\n", big.out);

  // Not a number: no announcement (the settings ignore it), yet bindMod
  // reads it itself and binds port 0, so the system picks one.
  vxlib::ProbeRun word = Probe({"bind6"}, {"VORNEX_OVERRIDE_PORT=any"});
  EXPECT_EQ("Port Override - 0\n", word.err);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(word.out, m, std::regex("bind 0 bound ([0-9]+)\n"))) << word.out;
  // The probe prints the port actually bound, so a request for port 0 must still show a real
  // number.
  EXPECT_NE("0", m[1].str());
}

TEST(BindMod, BoundPortTracedAtLevelTwo) {
  int port = FreePort();
  // Without an init command, the debug level has to come from the environment. Level 2 adds the
  // last line, the port that was bound.
  vxlib::ProbeRun r =
      Probe({"bind4"}, {"VORNEX_OVERRIDE_PORT=" + std::to_string(port), "VORNEX_OVERRIDE_DEBUG=2"});
  EXPECT_EQ("** ENV - OVERRIDE PORT: " + std::to_string(port) +
                " **\n** ENV - OVERRIDE DEBUG: 2 **\nPort Override - " + std::to_string(port) +
                "\nPort " + std::to_string(port) + "\n",
            r.err);
}

// A zero timeout is a plain poll and prints nothing. A missing timeout is reported, but the call
// still returns 1. A non-standard value gets a warning first and then the usual timeout line.
TEST(SelectMod, Diagnostics) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // %PID% stands for the probe's process id
  } cases[] = {
      {"zero timeout passes silently", {"select", "0", "0"}, "select 0\n", ""},
      {"no timeout",
       {"selectnull"},
       "select 1\n",
       "Selected called with NULL Time value - not allowed in this program.\n"},
      {"non-standard value warned, then timed out",
       {"select", "0", "5000"},
       "select 0\n",
       "Selected called with non standard value - was sec: 0 usec: 5000 should be either 0, 1 or "
       "10 seconds\n"
       "Select Timed Out - pid: %PID% sec: 0 usec: 5000\n"},
      {"one second is standard",
       {"select", "1", "0"},
       "select 0\n",
       "Select Timed Out - pid: %PID% sec: 1 usec: 0\n"},
  };
  for (const Case &c : cases) {
    // Debug is switched on here, so each expected text begins with the initialisation line.
    std::vector<std::string> args = {"init", "0", "0", "0", "1", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vxlib::ProbeRun r = Probe(args);
    EXPECT_EQ(0, r.status) << c.name;
    EXPECT_EQ(c.out, r.out) << c.name;
    // The process id is known only after the run, so it is filled in at this point.
    std::string err = std::regex_replace(c.err, std::regex("%PID%"), std::to_string(r.pid));
    EXPECT_EQ("Send Err-INIT ErrRate: 0.00 Drop: N Flip: N Rand: N Debug: Y\n" + err +
                  vxlib::Report(0, 0),
              r.err)
        << c.name;
  }
}

// The warning does not change the timeout: the closing line still reports the 2 seconds that were
// asked for.
TEST(SelectMod, TwoSecondsWarnsAndStillWaits) {
  vxlib::ProbeRun r = Probe({"init", "0", "0", "0", "1", "0", "select", "2", "0"});
  EXPECT_EQ("select 0\n", r.out);
  EXPECT_EQ(
      "Send Err-INIT ErrRate: 0.00 Drop: N Flip: N Rand: N Debug: Y\n"
      "Selected called with non standard value - was sec: 2 usec: 0 should be either 0, 1 "
      "or 10 seconds\n"
      "Select Timed Out - pid: " +
          std::to_string(r.pid) + " sec: 2 usec: 0\n" + vxlib::Report(0, 0),
      r.err);
}

TEST(SelectMod, ChildTimeoutLineIsMarked) {
  vxlib::ProbeRun r = Probe({"init", "0", "0", "0", "1", "0", "fork", "select", "0", "1000"});
  ASSERT_EQ(0, r.status);
  // The child's line, then the child's report and the parent's.
  const std::string reports = vxlib::Report(0, 0) + vxlib::Report(0, 0);
  std::smatch m;
  // The first group takes the process id, which must not be the parent's. The second uses [^]
  // because a dot does not match line breaks, and so captures both reports whole.
  ASSERT_TRUE(std::regex_match(
      r.err, m,
      std::regex("Send Err-INIT ErrRate: 0.00 Drop: N Flip: N Rand: N Debug: Y\n"
                 "Selected called with non standard value - was sec: 0 usec: 1000 should be "
                 "either 0, 1 or 10 seconds\n"
                 " Child process - Select Timed Out - pid: ([0-9]+) sec: 0 usec: 1000\n"
                 "([^]*)")))
      << r.err;
  EXPECT_NE(std::to_string(r.pid), m[1].str());
  EXPECT_EQ(reports, m[2].str());
}

TEST(Hooks, NegativeLengthsAreRefusedWithEinval) {
  vxlib::Loopback net;
  uint8_t buf[16] = {0};
  unsigned before = g_FaultEngine.getMsgCount();
  // Tracing is on, so a refused call that still printed something would show up in the capture.
  vxlib::ScopedDbgLevel level(1);
  vxlib::StderrCapture cap;
  // Reset before each call, so that EINVAL left by the previous one cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(-1, sendtoErr(net.tx(), buf, -1, 0, net.dest(), net.destLen()));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, sendErr(net.tx(), buf, -8, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  // The receive hooks take an unsigned length, so -1 arrives as the largest possible value and
  // must still be refused as negative.
  EXPECT_EQ(-1, recvfromErr(net.rx(), buf, static_cast<unsigned long>(-1L), 0, nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, recvErr(net.rx(), buf, static_cast<unsigned long>(-2L), 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ("", cap.Finish());
  // A refused send must neither use up a message number nor put a datagram on the wire.
  EXPECT_EQ(before, g_FaultEngine.getMsgCount());
  EXPECT_TRUE(net.Drain(20).empty());
}

TEST(Hooks, ForkModReturnsChildPidToParent) {
  vxlib::ScopedDbgLevel quiet(0);
  int before = nextSeed;
  // Forking changes nextSeed, so the whole exchange happens in a child and the test process keeps
  // its own value.
  vxlib::ChildResult r = vxlib::RunInChild([] {
    // Text still buffered at the fork would be printed by both processes.
    fflush(stdout);
    int pid = forkMod();
    if (pid == 0) {
      printf("child %d flag %d\n", pid, childProcess);
      // _exit does not flush standard output, so the line would be lost without this.
      fflush(stdout);
      _exit(0);
    }
    int st = 0;
    // Waiting here puts the child's line ahead of the parent's, the order the expected text relies
    // on.
    waitpid(pid, &st, 0);
    printf("parent got %s flag %d seed %d\n", pid > 0 ? "pid" : "error", childProcess, nextSeed);
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("child 0 flag 1\nparent got pid flag 0 seed " + std::to_string(before + 1) + "\n",
            r.out);
}

}  // namespace
