// An EOF that comes while PDUs are missing: the server answers as the
// protocol has it (the EOF is acknowledged) but does not call the file
// stored, says so on standard error and in its --json line, and does not
// remember the transfer, so that the client may send it again at once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jsoncheck.h"
#include "pdu.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

// One datagram of the client and the replies the child must send to it.
struct Step {
  uint32_t seq;
  flag_t flag;                                       // FLAG_DATA or FLAG_EOF
  std::vector<std::pair<flag_t, uint32_t>> replies;  // RR/SREJ and their values
};

struct Case {
  const char *name;
  std::vector<Step> steps;
  const char *result;
  uint32_t written;  // data PDUs written in order, from 0
  const char *missing;
  const char *buffered;
};

// Waits up to `ms` until `path` holds `n` lines that start with "{".
bool WaitForObjects(const std::string &path, size_t n, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    size_t have = 0;
    for (const std::string &line : Lines(ReadFile(path))) have += !line.empty() && line[0] == '{';
    if (have >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ServerIncomplete, EofWithPdusMissingIsAcknowledgedButNotStored) {
  const Case cases[] = {
      // PDU 1 never comes: RR 1, SREJ 1, then the EOF.
      {"gap",
       {{0, FLAG_DATA, {{FLAG_RR, 1}}}, {2, FLAG_DATA, {{FLAG_SREJ, 1}}}, {3, FLAG_EOF, {}}},
       "incomplete",
       1,
       "1",
       "1"},
      // Two missing below one buffered PDU, and one far behind a second gap.
      {"gaps",
       {{0, FLAG_DATA, {{FLAG_RR, 1}}},
        {3, FLAG_DATA, {{FLAG_SREJ, 1}}},
        {5, FLAG_DATA, {}},
        {6, FLAG_EOF, {}}},
       "incomplete",
       1,
       "3",
       "2"},
      // Nothing at 0 at all.
      {"nothing-first",
       {{1, FLAG_DATA, {{FLAG_SREJ, 0}}}, {2, FLAG_EOF, {}}},
       "incomplete",
       0,
       "1",
       "1"},
      // A PDU beyond the window is not held, but counts: 1 to 20 missing.
      {"far",
       {{0, FLAG_DATA, {{FLAG_RR, 1}}}, {20, FLAG_DATA, {{FLAG_SREJ, 1}}}, {21, FLAG_EOF, {}}},
       "incomplete",
       1,
       "20",
       "0"},
      // The gap is filled before the EOF: the file is whole.
      {"filled",
       {{0, FLAG_DATA, {{FLAG_RR, 1}}},
        {2, FLAG_DATA, {{FLAG_SREJ, 1}}},
        {1, FLAG_DATA, {}},
        {3, FLAG_EOF, {{FLAG_RR, 3}}}},
       "stored",
       3,
       "0",
       "0"},
  };
  TempDir dir;
  Process server({ServerBin(), "-q", "--json=ends.jsonl", "0"}, dir.path());
  const std::string marker = "Server using Port #: ";
  ASSERT_TRUE(server.WaitForStdout(marker, 5000)) << server.Stderr();
  int port = atoi(server.Stdout().c_str() + server.Stdout().find(marker) + marker.size());
  ChildKiller children{server.pid()};

  size_t lines = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Client c(port);
    std::vector<uint8_t> resp;
    ASSERT_TRUE(c.Request(8, 1000, k.name, &resp));
    ASSERT_EQ(resp, MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0')));
    uint32_t serverSeq = 1;
    for (const Step &s : k.steps) {
      c.SendToChild(MakePDU(s.seq, s.flag, s.flag == FLAG_DATA ? DataFor(s.seq) : ""));
      for (const auto &r : s.replies) ASSERT_TRUE(c.ExpectReply(serverSeq++, r.first, r.second));
    }
    // The protocol's closing exchange, whatever is missing.
    ASSERT_TRUE(c.ExpectEofAck(serverSeq));
    c.SendToChild(MakePDU(k.steps.back().seq + 1, FLAG_EOF_ACK));
    ASSERT_TRUE(c.ExpectEofAck(serverSeq + 1));
    ASSERT_TRUE(WaitForObjects(dir.file("ends.jsonl"), ++lines, 5000));

    std::vector<JsonFields> objects = JsonObjects(ReadFile(dir.file("ends.jsonl")));
    ASSERT_EQ(lines, objects.size());
    JsonFields &o = objects.back();
    std::string want;
    for (uint32_t n = 0; n < k.written; n++) want += DataFor(n);
    EXPECT_EQ(k.name, o["file"]);
    EXPECT_EQ(k.result, o["result"]);
    EXPECT_EQ(std::to_string(k.written), o["pdus"]);
    EXPECT_EQ(std::to_string(want.size()), o["bytes"]);
    EXPECT_EQ(k.missing, o["missing"]);
    EXPECT_EQ(k.buffered, o["buffered"]);
    EXPECT_EQ(want, ReadFile(dir.file(k.name)));
    std::string line = "server: '" + std::string(k.name) + "' is not stored: the EOF came with " +
                       "PDUs missing (" + k.missing + " missing, " + k.buffered +
                       " received behind them and not written, " + std::to_string(want.size()) +
                       " bytes written)\n";
    EXPECT_EQ(std::string(k.result) == "incomplete" ? 1u : 0u, CountOf(server.Stderr(), line))
        << server.Stderr();
    ASSERT_TRUE(WaitChildCount(server.pid(), 0, 5000));

    // The same request from the same port again: an incomplete transfer is
    // not remembered and is served by a new child; a stored one is not.
    c.SendToServer(MakePDU(0, FLAG_FNAME, FilenamePayload(8, 1000, k.name)));
    std::vector<uint8_t> again;
    bool answered = c.peer().Recv(&again, 1000);
    if (std::string(k.result) == "incomplete") {
      ASSERT_TRUE(answered);
      EXPECT_EQ(again, MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0')));
      EXPECT_NE(c.peer().lastPort(), port) << "answered by a child";
      // That child ends by the silence rule; kill it rather than wait.
      for (const ProcEntry &e : ChildrenOf(server.pid())) kill(e.pid, SIGKILL);
      ASSERT_TRUE(WaitChildCount(server.pid(), 0, 5000));
    } else if (answered) {
      EXPECT_NE(Payload32(again), 0u) << "a stored transfer is never served again";
    }
  }
  EXPECT_TRUE(NoSanitizerReport(server.Stderr()));
}

}  // namespace
}  // namespace vxtest
