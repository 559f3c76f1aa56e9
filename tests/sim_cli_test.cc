// vornex-sim's command line as a user meets it: outputs that cannot be
// written end the program with status 3, sweeps too large to run are
// refused before the first run, and the swept values are echoed as valid
// JSON in their parsed form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsoncheck.h"
#include "testutil.h"

namespace {

using vxtest::Process;
using vxtest::TempDir;

std::string SimBin() { return vxtest::BinDir() + "/sim/vornex-sim"; }

// Runs `script` with /bin/sh, where $SIM is the simulator; returns the status.
int RunShell(const TempDir &dir, const std::string &script, std::string *out, std::string *err) {
  Process p({"/bin/sh", "-c", script}, dir.path(), {"SIM=" + SimBin()});
  int status = p.Wait(60000);
  *out = p.Stdout();
  *err = p.Stderr();
  return status;
}

// Every output that cannot be written gives status 3 and a line naming it;
// a run's result never hides it.
TEST(SimCliTest, AnOutputThatCannotBeWrittenEndsWithStatusThree) {
  struct Case {
    const char *script;
    const char *message;
  };
  const Case cases[] = {
      {"exec \"$SIM\" --size 100K --json > /dev/full", "cannot write standard output"},
      {"exec \"$SIM\" --size 100K > /dev/full", "cannot write standard output"},
      {"exec \"$SIM\" --size 100K --sweep window=4,8 > /dev/full", "cannot write standard output"},
      {"exec \"$SIM\" --size 100K -q --client-trace /dev/full",
       "cannot write the trace '/dev/full'"},
      {"exec \"$SIM\" --size 100K -q --server-trace /dev/full",
       "cannot write the trace '/dev/full'"},
      // A file that fills up after the first lines of a sweep (1024 bytes).
      {"trap '' XFSZ; ulimit -f 2; exec \"$SIM\" --size 1K --sweep seed=1,2,3,4,5,6,7,8 > out",
       "cannot write standard output"},
      // A trace that fills up long after its first lines.
      {"trap '' XFSZ; ulimit -f 2; exec \"$SIM\" --size 1M -q --client-trace trace",
       "cannot write the trace 'trace'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(RunShell(dir, c.script, &out, &err), 3) << err;
    EXPECT_NE(err.find(std::string("vornex-sim: ") + c.message), std::string::npos) << err;
  }
  // A pipe whose reader is gone before the first line.
  {
    TempDir dir;
    std::string out, err;
    RunShell(dir,
             "mkfifo go && { read x < go; \"$SIM\" --size 1K --json; echo \"status $?\" >&2; } | "
             "{ exec 0<&-; echo > go; }",
             &out, &err);
    EXPECT_NE(err.find("vornex-sim: cannot write standard output: Broken pipe"), std::string::npos)
        << err;
    EXPECT_NE(err.find("status 3"), std::string::npos) << err;
  }
  // The same runs with outputs that can be written succeed.
  TempDir dir;
  std::string out, err;
  EXPECT_EQ(RunShell(dir, "exec \"$SIM\" --size 1M -q --client-trace trace", &out, &err), 0) << err;
  EXPECT_GT(vxtest::ReadFile(dir.file("trace")).size(), 50000u);
}

// A sweep of more runs than it allows, or one whose count would wrap, is
// refused with status 2 before any run (64 keys of two values gave 2^64,
// counted as 0 runs and status 0; 2000 x 2000 were built in memory first).
TEST(SimCliTest, ASweepTooLargeIsRefusedBeforeItRuns) {
  std::string twice, wide, many;
  for (int i = 0; i < 64; i++) twice += " --sweep seed=1,2";
  std::string thousand = "1";
  for (int i = 2; i <= 1000; i++) thousand += "," + std::to_string(i);
  wide = " --sweep window=" + thousand + ",1001,1002 --sweep buffer=" + thousand;
  for (const char *k : {"seed", "client-seed", "server-seed", "window", "cpu-write"}) {
    many += std::string(" --sweep ") + k + "=" + thousand;
  }
  struct Case {
    std::string args;
    const char *message;
  };
  const Case cases[] = {
      {twice, "--sweep: the key \"seed\" is swept twice"},
      {wide, "--sweep: more than 1000000 runs"},
      {many, "--sweep: more than 1000000 runs"},  // 10^15: wraps nothing
      {" --sweep window=4,0", "bad value '0' for --window"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(RunShell(dir, "exec \"$SIM\" --size 1K" + c.args, &out, &err), 2) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(out, "");  // no run before the refusal
  }
}

// The swept values are echoed as they were parsed: numbers in their shortest
// form, anything else as a JSON string, whatever bytes were typed.
TEST(SimCliTest, SweptValuesAreEchoedAsValidJson) {
  struct Case {
    std::string sweep;
    const char *key;
    const char *shown;  // as Python prints the parsed JSON value
  };
  const Case cases[] = {
      {"window=008", "window", "8"},
      {"rtt=5.", "rtt", "5"},
      {"rtt=.50", "rtt", "0.5"},
      {"rtt=0010.250", "rtt", "10.25"},
      {"seed=-007", "seed", "-7"},
      {"loss=1%", "loss", "1%"},
      {"delay=up:5", "delay", "up:5"},
      {"remote=007", "remote", "007"},  // a name, not a number
      {"remote=a\"b\\c", "remote", "a\"b\\c"},
      {"remote=caf\xc3\xa9", "remote", "caf\xc3\xa9"},
      {"remote=x\xff\xfey", "remote", "x\xc3\xbf\xc3\xbey"},  // \u00ff\u00fe
      {"remote=a\tb", "remote", "a\tb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sweep);
    TempDir dir;
    Process p({SimBin(), "--size", "1K", "--sweep", "server-seed=11,12", "--sweep", c.sweep},
              dir.path());
    ASSERT_EQ(p.Wait(60000), 0) << p.Stderr();
    std::vector<vxtest::JsonFields> runs = vxtest::JsonObjects(p.Stdout());
    ASSERT_EQ(runs.size(), 2u) << p.Stdout();
    for (auto &run : runs) {
      EXPECT_EQ(run["sweep." + std::string(c.key)], c.shown) << p.Stdout();
      EXPECT_EQ(run["result"], "sent");
    }
  }
}

// A transfer in no simulated time (no delay, no processing cost) has no
// rate: the summary says so instead of 0 MiB/s, and its JSON has null.
TEST(SimCliTest, NoSimulatedTimeGivesNoRate) {
  TempDir dir;
  Process text({SimBin(), "--size", "10M", "--cpu-datagram", "0", "--cpu-write", "0"}, dir.path());
  ASSERT_EQ(text.Wait(60000), 0) << text.Stderr();
  EXPECT_NE(text.Stdout().find("in 0.000000 s simulated, no rate: no simulated time passed"),
            std::string::npos)
      << text.Stdout();
  Process json({SimBin(), "--size", "10M", "--cpu-datagram", "0", "--cpu-write", "0", "--json"},
               dir.path());
  ASSERT_EQ(json.Wait(60000), 0) << json.Stderr();
  std::vector<vxtest::JsonFields> runs = vxtest::JsonObjects(json.Stdout());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["goodput"], "null");
  EXPECT_EQ(runs[0]["seconds"], "0.0");
  // Any cost gives time, and a rate.
  Process timed({SimBin(), "--size", "10M", "--cpu-datagram", "0", "--cpu-write", "1", "--json"},
                dir.path());
  ASSERT_EQ(timed.Wait(60000), 0) << timed.Stderr();
  runs = vxtest::JsonObjects(timed.Stdout());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GT(std::stod(runs[0]["goodput"]), 0);
}

// A request the server refuses ends the run before the sender starts: the
// sender's figures are zero, not whatever its memory held.
TEST(SimCliTest, ARefusedRequestReportsNoSenderFigures) {
  TempDir dir;
  std::string out, err;
  EXPECT_EQ(RunShell(dir, "exec \"$SIM\" --size 64M -w 65536 --json", &out, &err), 1) << err;
  EXPECT_NE(out.find("\"result\":\"refused\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"srtt_us\":0,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"resent\":0,"), std::string::npos) << out;
}

}  // namespace
