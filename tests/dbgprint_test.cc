// The debug print: the level rule, and the text written exactly as given.

#include <gtest/gtest.h>

#include <string>

#include "libtestutil.h"
#include "libvornex/dbg_print.h"

using namespace vornex;  // the library's internals

namespace {

// Checks which debug messages reach stderr and when their bytes arrive there. Each test sets a
// level, prints through dbg_print, and compares the captured text byte for byte. The level is
// shared by the whole process, so it is set before printing. Later tests cover text held back
// until a newline, a flush or process exit.
TEST(DbgPrint, LevelRule) {
  struct Case {
    int current;
    int level;
    // The rows fit one rule: shown when level <= current, or when level is -1. So current -9 hides
    // -5 but still shows -1.
    bool shown;
  } cases[] = {
      {0, -1, true},  {0, 0, true},    {0, 1, false},  {3, 3, true},
      {3, 4, false},  {3, -1, true},   {3, 2, true},   {-1, -1, true},
      {-1, 0, false}, {-2, -1, true},  {-2, -2, true}, {-2, -3, true},
      {-9, -1, true}, {-9, -5, false}, {1, -3, true},  {2, 100, false},
  };
  for (const Case &c : cases) {
    vxlib::ScopedDbgLevel level(c.current);
    vxlib::StderrCapture cap;
    dbg_print(c.level, "line %d\n", c.level);
    std::string want = c.shown ? "line " + std::to_string(c.level) + "\n" : "";
    EXPECT_EQ(want, cap.Finish()) << "current " << c.current << " level " << c.level;
  }
}

TEST(DbgPrint, SetLevelAcceptsAnyValueAndPrintsNothing) {
  vxlib::ScopedDbgLevel keep(0);
  vxlib::StderrCapture cap;
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int
  // literal.
  for (int v : {-2147483647 - 1, -5, -1, 0, 7, 2147483647}) {
    dbg_setlevel(v);
    EXPECT_EQ(v, dbg_getlevel());
  }
  EXPECT_EQ("", cap.Finish());
}

TEST(DbgPrint, AddsNothingAndJoinsPiecesOfALine) {
  vxlib::ScopedDbgLevel level(1);
  vxlib::StderrCapture cap;
  // %3u pads 7 to two spaces and a digit, hence three spaces after SEND in the expected text.
  dbg_print(1, "SEND %3u", 7u);
  dbg_print(1, "%s", " - DROPPED ");
  dbg_print(2, "hidden");
  dbg_print(-1, "[%-4s]", "ab");
  dbg_print(1, "\n");
  dbg_print(0, "%c%c", 'x', '\n');
  EXPECT_EQ("SEND   7 - DROPPED [ab  ]\nx\n", cap.Finish());
}

TEST(DbgPrint, CompletedLineIsWrittenBeforeTheCallReturns) {
  vxlib::ScopedDbgLevel level(1);
  char tmpl[] = "/tmp/vornex-dbg-XXXXXX";
  int fd = mkstemp(tmpl);
  int saved = dup(2);
  dup2(fd, 2);
  dbg_print(1, "head ");
  std::string partial = vxtest::ReadFile(tmpl);
  dbg_print(1, "tail\nnext ");
  std::string afterLine = vxtest::ReadFile(tmpl);
  dbg_flush();
  std::string afterFlush = vxtest::ReadFile(tmpl);
  dup2(saved, 2);
  close(saved);
  close(fd);
  unlink(tmpl);
  // The unfinished tail may wait; the completed line may not.
  const std::string all = "head tail\nnext ";
  // A find result of 0 means a prefix, and an empty string passes too, so nothing need be written
  // yet.
  EXPECT_EQ(0u, all.find(partial));
  EXPECT_EQ(0u, all.find(afterLine));
  // "head tail\n" is 10 bytes, so the whole completed line must already be in the file.
  EXPECT_GE(afterLine.size(), 10u);
  EXPECT_EQ(all, afterFlush);
}

TEST(DbgPrint, LongTextIsWrittenWhole) {
  vxlib::ScopedDbgLevel level(1);
  std::string big(20000, 'q');
  vxlib::StderrCapture cap;
  dbg_print(1, "start ");
  dbg_print(1, "%s", big.c_str());
  dbg_print(1, " end\n");
  EXPECT_EQ("start " + big + " end\n", cap.Finish());
}

TEST(DbgPrint, UnfinishedLineIsWrittenAtExit) {
  // Runs in a child because the text must come out through process exit, with no newline or
  // dbg_flush.
  vxlib::ChildResult r = vxlib::RunInChild([] {
    dbg_setlevel(1);
    dbg_print(1, "no line end");
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("no line end", r.err);
}

}  // namespace
