// The summaries' JSON lines: read back by Python's parser, escapes, nested
// objects, numbers JSON cannot hold, and a line too long for the buffer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "jsoncheck.h"
#include "libvornex/jsonline.h"

using vornex::JsonLine;

namespace {

// Copies the pointer and length that Finish gives into a string. A null pointer, the sign of a
// spoiled line, becomes an empty string, which no finished line can equal because even an empty
// object has its braces.
std::string Text(JsonLine *line) {
  size_t len = 0;
  const char *text = line->Finish(&len);
  return text == nullptr ? "" : std::string(text, len);
}

TEST(JsonLine, FieldsOfEveryKindReadBack) {
  JsonLine line;
  line.Str("name", "a \"quoted\" \\ name\twith\x01 bytes\n");
  line.Str("none", nullptr);
  // The largest 64-bit value, 2^64 - 1. Python's integers have no upper limit, so every digit must
  // come back, where a double would round it.
  line.Uint("big", 18446744073709551615ull);
  line.Int("neg", -42);
  line.Num("secs", 1.23456789, 3);
  // JSON has no form for NaN or infinity, so both must read back as null instead of breaking the
  // line.
  line.Num("nan", std::nan(""), 2);
  line.Num("inf", std::numeric_limits<double>::infinity(), 2);
  line.Bool("yes", true);
  line.Open("sent");
  line.Uint("datagrams", 7);
  line.Open("deeper");
  line.Bool("no", false);
  line.Close();
  // With "deeper" closed, this field belongs to "sent" again and flattens to sent.dropped, not
  // sent.deeper.dropped.
  line.Uint("dropped", 2);
  line.Close();
  line.Uint("after", 1);
  std::string text = Text(&line);
  ASSERT_FALSE(text.empty());
  // One line: the newline ends it and is the only one.
  EXPECT_EQ(text.size() - 1, text.find('\n'));
  EXPECT_EQ(text, Text(&line)) << "a second Finish adds nothing";

  std::vector<vxtest::JsonFields> objects = vxtest::JsonObjects(text);
  ASSERT_EQ(1u, objects.size()) << text;
  // The newline in "name" is expected as a backslash and an n because JsonObjects rewrites it to
  // keep one field per line. The tab and the control byte come back as themselves.
  vxtest::JsonFields want = {
      {"name", "a \"quoted\" \\ name\twith\x01 bytes\\n"},
      {"none", "null"},
      {"big", "18446744073709551615"},
      {"neg", "-42"},
      {"secs", "1.235"},
      {"nan", "null"},
      {"inf", "null"},
      {"yes", "true"},
      {"sent.datagrams", "7"},
      {"sent.deeper.no", "false"},
      {"sent.dropped", "2"},
      {"after", "1"},
  };
  EXPECT_EQ(want, objects[0]);
}

TEST(JsonLine, OpenObjectsAreClosedAtTheEnd) {
  JsonLine line;
  line.Open("a");
  line.Open("b");
  line.Uint("c", 1);
  // Finish supplies all three closing braces: for b, for a and for the outermost object.
  EXPECT_EQ("{\"a\":{\"b\":{\"c\":1}}}\n", Text(&line));
}

// A line that cannot be whole is not given at all: too long, nested too
// deep, closed once too often, or added to after it was finished.
TEST(JsonLine, ASpoiledLineIsNotGiven) {
  struct Case {
    const char *what;
    void (*build)(JsonLine *);
  } cases[] = {
      {"too long",
       [](JsonLine *l) {
         std::string big(vornex::kJsonLineCap, 'x');
         l->Str("big", big.c_str());
       }},
      {"escapes past the end",
       [](JsonLine *l) {
         // Each quote takes two bytes once escaped, so half the cap in quotes fills the buffer by
         // itself, though the raw text would fit.
         std::string quotes(vornex::kJsonLineCap / 2, '"');
         l->Str("q", quotes.c_str());
       }},
      {"too deep",
       [](JsonLine *l) {
         for (int i = 0; i < vornex::kJsonLineDepth; i++) l->Open("o");
       }},
      {"closed too often", [](JsonLine *l) { l->Close(); }},
      {"a huge number", [](JsonLine *l) { l->Num("n", 1e300, 2); }},
  };
  for (const Case &c : cases) {
    JsonLine line;
    // A good field comes first, so a null result shows that the whole line is withheld, not just
    // the bad field.
    line.Uint("before", 1);
    c.build(&line);
    // Starts at a value other than 0, so the check below proves that Finish sets the length on
    // failure too.
    size_t len = 99;
    EXPECT_EQ(nullptr, line.Finish(&len)) << c.what;
    EXPECT_EQ(0u, len) << c.what;
  }
  JsonLine done;
  size_t len = 0;
  ASSERT_NE(nullptr, done.Finish(&len));
  done.Uint("late", 1);
  EXPECT_EQ(nullptr, done.Finish(&len)) << "a field after Finish";
}

TEST(JsonLine, WrittenWithOneWrite) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  JsonLine line;
  line.Str("program", "test");
  EXPECT_TRUE(vornex::WriteJsonLine(fds[1], &line));
  // Closed before the read: had nothing been written, the read would otherwise wait for ever
  // instead of returning 0.
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ("{\"program\":\"test\"}\n", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  JsonLine closedFd;
  // The descriptor was closed above and nothing has been opened since, so its number is not in use
  // and the write must fail.
  EXPECT_FALSE(vornex::WriteJsonLine(fds[1], &closedFd));
}

}  // namespace
