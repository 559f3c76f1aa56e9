// File names with any bytes in them: the server's lines on standard error
// show them with visible escapes (no name ends a line or drives a
// terminal), and its --json lines stay valid JSON.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jsoncheck.h"
#include "pdu.h"
#include "server_harness.h"
#include "testutil.h"
#include "transferjson.h"

namespace vxtest {
namespace {

struct NameCase {
  const char *name;
  const char *text;  // as a line of text shows it
  const char *json;  // as valid UTF-8 for the JSON line
};

const NameCase kNames[] = {
    {"plain.bin", "plain.bin", "plain.bin"},
    {"new\nline", "new\\nline", "new\nline"},
    {"tab\tcr\r", "tab\\tcr\\r", "tab\tcr\r"},
    {"esc\x1b[31mred", "esc\\x1b[31mred", "esc\x1b[31mred"},
    {"del\x7f", "del\\x7f", "del\x7f"},
    {"back\\slash", "back\\\\slash", "back\\slash"},
    {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 stays
    {"csi\xc2\x9b"
     "2J",
     "csi\\xc2\\x9b2J",
     "csi\xc2\x9b"
     "2J"},                                                              // a C1 control
    {"bad\xff\xfe", "bad\\xff\\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},     // not UTF-8
    {"cut\xe2\x82", "cut\\xe2\\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},     // a sequence cut short
    {"long\xc0\xaf", "long\\xc0\\xaf", "long\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong '/'
    {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"big\xf4\x90\x80\x80", "big\\xf4\\x90\\x80\\x80",
     "big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
    {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
};

TEST(ServerNames, EscapedForTextAndMadeValidForJson) {
  for (const NameCase &k : kNames) {
    SCOPED_TRACE(k.text);
    char out[kShownNameLen];
    textName(k.name, out, sizeof out);
    EXPECT_EQ(std::string(k.text), out);
    jsonName(k.name, out, sizeof out);
    EXPECT_EQ(std::string(k.json), out);
  }
  // The longest name, all of it shown, in either form.
  std::string worst(kMaxNameLen, '\x1b');
  char out[kShownNameLen];
  textName(worst.c_str(), out, sizeof out);
  EXPECT_EQ(4u * kMaxNameLen, strlen(out));
  worst.assign(kMaxNameLen, '\xff');
  jsonName(worst.c_str(), out, sizeof out);
  EXPECT_EQ(3u * kMaxNameLen, strlen(out));
  // A short buffer is cut, never overrun, and stays terminated.
  char small[6];
  memset(small, 'z', sizeof small);
  textName("\x1b\x1b\x1b", small, sizeof small);
  EXPECT_STREQ("\\x1b", small);
}

// The real server, for a name in a folder that does not exist: the child
// answers ENOENT, then says on standard error that it cannot write the
// name, and its --json line names the file.
TEST(ServerNames, ServerLinesShowNamesSafely) {
  TempDir dir;
  Process server({ServerBin(), "-q", "--json=ends.jsonl", "0"}, dir.path());
  const std::string marker = "Server using Port #: ";
  ASSERT_TRUE(server.WaitForStdout(marker, 5000)) << server.Stderr();
  int port = atoi(server.Stdout().c_str() + server.Stdout().find(marker) + marker.size());
  ChildKiller children{server.pid()};

  for (const NameCase &k : kNames) {
    SCOPED_TRACE(k.text);
    Client c(port);
    std::vector<uint8_t> resp;
    std::string name = std::string("nodir/") + k.name;
    ASSERT_TRUE(c.Request(4, 1000, name, &resp));
    ASSERT_EQ(ENOENT, static_cast<int>(Payload32(resp)));
    c.SendData(0, DataFor(0));
    ASSERT_TRUE(c.ExpectReply(1, FLAG_FNAME_RESP, ENOENT));
    std::string line =
        std::string("server: cannot write 'nodir/") + k.text + "': " + strerror(ENOENT) + "\n";
    EXPECT_TRUE(WaitForCount([&] { return server.Stderr(); }, line, 1, 5000)) << server.Stderr();
  }
  ASSERT_TRUE(WaitChildCount(server.pid(), 0, 5000));
  // No name broke a line, and no byte of one reached the terminal raw.
  for (const std::string &l : Lines(server.Stderr())) {
    if (l.find(strerror(ENOENT)) == std::string::npos) continue;
    EXPECT_EQ(0u, l.rfind("server: cannot write 'nodir/", 0)) << l;
  }
  for (char raw : {'\x1b', '\r', '\x7f', '\x9b', '\xff', '\xed'}) {
    EXPECT_EQ(std::string::npos, server.Stderr().find(raw)) << int(raw);
  }
  std::vector<JsonFields> objects = JsonObjects(ReadFile(dir.file("ends.jsonl")));
  ASSERT_EQ(sizeof(kNames) / sizeof(kNames[0]), objects.size());
  for (const NameCase &k : kNames) {
    std::string want = std::string("nodir/") + k.json;
    // The reader prints a newline in a value as "\n".
    for (size_t at = want.find('\n'); at != std::string::npos; at = want.find('\n', at + 2)) {
      want.replace(at, 1, "\\n");
    }
    size_t found = 0;
    for (JsonFields &o : objects) found += o["file"] == want;
    EXPECT_EQ(1u, found) << k.text;
  }
}

}  // namespace
}  // namespace vxtest
