// Hostile input to the path's control language and scenario files: NUL
// bytes that would hide the rest of a line, terminal escapes and raw bytes
// echoed into messages, the step limit at its edge, and files that are no
// scenario at all (a folder, a device, a pipe, one too large).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netpath/control.h"
#include "netpath/scenario.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::TempDir;

// No byte a terminal acts on, and none above 0x7f, in a message.
bool Printable(const std::string &s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string Text(const char *p, size_t n) { return std::string(p, n); }

struct ControlCase {
  const char *name;
  std::string line;
  const char *errorHas;  // every case is refused
};

const ControlCase kControl[] = {
    {"NulAfterValue", Text("set loss 5%\0junk", 16), "NUL"},
    {"NulAlone", Text("show\0", 5), "NUL"},
    {"EscapeInName", "set lo\x1b[2Jss 5%", "no impairment named"},
    {"RawByteInVerb", "sh\xff\xfeow", "unknown command"},
};

class HostileControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(HostileControl, IsRefusedAndTheJsonAnswerStaysText) {
  const ControlCase &c = GetParam();
  eControlVerb_t verb;
  LinkSettings after;
  std::string err;
  EXPECT_FALSE(ParseControlCommand(c.line, LinkSettings(), ControlLimits(), &verb, &after, &err));
  EXPECT_NE(std::string::npos, err.find(c.errorHas)) << err;
  std::string answer = ControlErrorJson(err);
  EXPECT_TRUE(Printable(answer)) << answer;
}

INSTANTIATE_TEST_SUITE_P(Lines, HostileControl, ::testing::ValuesIn(kControl),
                         [](const ::testing::TestParamInfo<ControlCase> &i) {
                           return std::string(i.param.name);
                         });

struct ScenarioCase {
  const char *name;
  std::string text;
  const char *errorHas;  // nullptr: parses, to `steps` steps
  size_t steps;
};

const ScenarioCase kScenarios[] = {
    {"NulEndsNoLine", Text("at 1s set loss 5%\0junk\n", 23), "s.txt:1: the line holds a NUL byte",
     0},
    {"NulInComment", Text("# a\0b\nat 1s down\n", 17), "s.txt:1: the line holds a NUL byte", 0},
    {"EscapeEchoedVisibly", "at 1s set lo\x1b]0;owned\x07ss 5%\n", "\\x1B]0;owned\\x07", 0},
    {"RawBytesEchoedVisibly", "at \xff\xfe down\n", "'\\xFF\\xFE' is not a time", 0},
    {"ExactlyTheLimit", "at 0s repeat 100000 every 1ms {\nat 0s down\n}\n", nullptr, 100000},
    {"ExactlyTheLimitWithOneBefore", "at 0s down\nat 0s repeat 99999 every 1ms {\nat 0s up\n}\n",
     nullptr, 100000},
    {"OneOverTheLimitGivesTheCount", "at 0s down\nat 0s repeat 100000 every 1ms {\nat 0s up\n}\n",
     "s.txt:2: the scenario expands to more than 100000 steps: 100001", 0},
};

class HostileScenario : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(HostileScenario, IsReadWhole) {
  const ScenarioCase &c = GetParam();
  std::vector<ScenarioStep> steps;
  std::string err;
  bool ok = ParseScenario(c.text, "s.txt", LinkSettings(), ControlLimits(), &steps, &err);
  if (c.errorHas == nullptr) {
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(c.steps, steps.size());
    return;
  }
  EXPECT_FALSE(ok);
  EXPECT_NE(std::string::npos, err.find(c.errorHas)) << err;
  EXPECT_TRUE(Printable(err)) << err;
}

INSTANTIATE_TEST_SUITE_P(Files, HostileScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<ScenarioCase> &i) {
                           return std::string(i.param.name);
                         });

TEST(ScenarioFile, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string big = dir.file("big");
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kScenarioMaxBytes) + 1));
  close(fd);
  struct Case {
    std::string path;
    const char *errorHas;
  } cases[] = {
      {dir.path(), "folder"},       {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},  // and opening it does not wait for a writer
      {big, "larger than"},         {dir.file("absent"), "No such file"},
  };
  for (const Case &c : cases) {
    std::string text = "stale", err;
    EXPECT_FALSE(ReadScenarioFile(c.path, &text, &err)) << c.path;
    EXPECT_NE(std::string::npos, err.find(c.errorHas)) << c.path << ": " << err;
  }
  std::string good = dir.file("good");
  vxtest::WriteFile(good, "at 1s down\n");
  std::string text, err;
  ASSERT_TRUE(ReadScenarioFile(good, &text, &err)) << err;
  EXPECT_EQ("at 1s down\n", text);
}

// The program refuses a folder given as its scenario rather than running
// with none.
TEST(ScenarioFile, TheProxyRefusesAFolder) {
  TempDir dir;
  vxtest::BoundUdp target;
  vxtest::Process p({vxtest::ProxyBin(), "--scenario", dir.path(), "0", "127.0.0.1",
                     std::to_string(target.port())},
                    dir.path());
  EXPECT_EQ(2, p.Wait(5000));
  EXPECT_NE(std::string::npos, p.Stderr().find("cannot read --scenario file")) << p.Stderr();
}

}  // namespace
