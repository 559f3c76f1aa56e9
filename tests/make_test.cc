// The Makefile's commands as the README gives them: `make test` and
// `make asan` run as many tests at once as the machine has cores, and
// `make run` builds quietly, so that the first line on standard output is the
// server's port.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace vxtest {
namespace {

const int kDryRunWaitMs = 30000;
const int kRunWaitMs = 180000;  // a configure and an up-to-date build first

std::string Make() { return FindInPath("make"); }

// A make started as from a fresh shell, with `args` after it. The suite
// itself runs under `make test JOBS=2`, whose variables reach this process
// both as environment variables and through MAKEFLAGS (with the job server);
// either would decide what the dry runs print.
std::vector<std::string> FreshMake(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const char *name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "JOBS", "TEST_JOBS"}) {
    argv.push_back("-u");
    argv.push_back(name);
  }
  argv.push_back(Make());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The line of `text` that starts with `prefix` ("" when there is none).
std::string LineStarting(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

TEST(Makefile, TestRunsAsManyTestsAtOnceAsTheMachineHasCores) {
  if (Make().empty()) GTEST_SKIP() << "make is not installed";
  TempDir dir;
  // What nproc counts: the cores this process may run on.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(cpus), &cpus));
  const std::string jobs = "-j " + std::to_string(CPU_COUNT(&cpus));
  for (const char *target : {"test", "asan"}) {
    SCOPED_TRACE(target);
    Process dry(FreshMake({"-C", VORNEX_SOURCE_DIR, "--no-print-directory", "-n", target}),
                dir.path());
    ASSERT_EQ(0, dry.Wait(kDryRunWaitMs)) << dry.Stderr();
    std::string ctest = LineStarting(dry.Stdout(), "ctest ");
    EXPECT_NE(std::string::npos, ctest.find(jobs + " ")) << dry.Stdout();
  }
}

// TEST_JOBS sets how many tests run at once, apart from the build's jobs.
TEST(Makefile, TestJobsSetsHowManyTestsRunAtOnce) {
  if (Make().empty()) GTEST_SKIP() << "make is not installed";
  TempDir dir;
  for (const char *target : {"test", "asan"}) {
    SCOPED_TRACE(target);
    Process dry(FreshMake({"-C", VORNEX_SOURCE_DIR, "--no-print-directory", "-n", target, "JOBS=3",
                           "TEST_JOBS=7"}),
                dir.path());
    ASSERT_EQ(0, dry.Wait(kDryRunWaitMs)) << dry.Stderr();
    std::string out = dry.Stdout();
    EXPECT_NE(std::string::npos, LineStarting(out, "ctest ").find("-j 7 ")) << out;
    EXPECT_NE(std::string::npos, LineStarting(out, "cmake --build ").find("-j 3")) << out;
  }
}

TEST(Makefile, RunBuildsQuietlyAndPrintsThePortFirst) {
  if (Make().empty()) GTEST_SKIP() << "make is not installed";
  TempDir dir;
  // This test's own build tree, already built: make run configures and
  // builds it again (nothing to do), then starts the server in `received`
  // on a port the system picks.
  Process run(FreshMake({"-C", VORNEX_SOURCE_DIR, "--no-print-directory", "run",
                         std::string("BUILD=") + VORNEX_BIN_DIR, "PORT=0",
                         "RECEIVED=" + dir.file("received")}),
              dir.path());
  const std::string marker = "Server using Port #: ";
  bool started = run.WaitForStdout(marker, kRunWaitMs);
  // make passes SIGTERM on to the server and waits for it.
  run.Kill(SIGTERM);
  run.Wait(kDryRunWaitMs);
  ASSERT_TRUE(started) << run.Stdout() << run.Stderr();
  std::string out = run.Stdout();
  EXPECT_EQ(0u, out.rfind(marker, 0)) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  // Nothing of the configure or the build reaches the terminal.
  std::string err = run.Stderr();
  for (const char *noise : {"-- Configuring", "-- Build files", "Built target"}) {
    EXPECT_EQ(std::string::npos, err.find(noise)) << err;
  }
  EXPECT_TRUE(FileExists(dir.file("received")));
}

}  // namespace
}  // namespace vxtest
