// The real server when its client falls silent: each child gives up after
// 10 seconds without a datagram and is reaped by the server. Every case here
// waits that long, so each is a test of its own and CTest runs them side by
// side.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pdu.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

using Clock = std::chrono::steady_clock;

class SilenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.proc().Stderr(); }
  void TearDown() override { EXPECT_TRUE(NoSanitizerReport(server_.proc().Stderr())); }

  // The one child of the server.
  pid_t OnlyChild() {
    std::vector<ProcEntry> kids = server_.children();
    return kids.size() == 1 ? kids[0].pid : -1;
  }

  // Watches `child` from `since` until it ends, failing on any datagram the
  // client receives meanwhile. Returns the seconds from `since` to its end,
  // or -1 when it has not ended within 20 s.
  double WatchUntilEnd(Client *c, pid_t child, Clock::time_point since) {
    while (Clock::now() - since < std::chrono::seconds(20)) {
      EXPECT_TRUE(c->ExpectSilence(50));
      if (!Running(child)) {
        return std::chrono::duration<double>(Clock::now() - since).count();
      }
    }
    return -1;
  }

  // The ended child is reaped: no zombie stays behind, and the server goes
  // on serving requests.
  void ExpectReapedAndServing(pid_t child) {
    EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 2000));
    for (const ProcEntry &k : server_.children()) {
      EXPECT_NE(k.state, 'Z') << "zombie " << k.pid;
    }
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(child) + "/stat"), "");
    EXPECT_EQ(server_.proc().Wait(0), -1) << "the server ended";
    Client next(server_.port());
    std::vector<uint8_t> resp;
    ASSERT_TRUE(next.Request(0, 1000, "after", &resp));
    EXPECT_EQ(Payload32(resp), static_cast<uint32_t>(EINVAL));
  }

  TempDir dir_;
  Server server_{dir_.path()};
};

TEST_F(SilenceTest, VanishedClientChildEndsAfterTenSecondsAndIsReaped) {
  Client c(server_.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 1000, "vanish", &resp));
  ASSERT_EQ(Payload32(resp), 0u);
  c.SendData(0, DataFor(0));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  c.SendData(2, DataFor(2));  // a gap is open when the client goes away
  ASSERT_TRUE(c.ExpectReply(2, FLAG_SREJ, 1));
  Clock::time_point lastSent = Clock::now();
  pid_t child = OnlyChild();
  ASSERT_GT(child, 0);

  double ended = WatchUntilEnd(&c, child, lastSent);
  ASSERT_GT(ended, 0) << "the child did not end";
  EXPECT_GE(ended, 9.5);
  EXPECT_LE(ended, 15.0);
  EXPECT_EQ(ReadFile(dir_.file("vanish")), DataFor(0));  // buffered PDU 2 not written
  // A child that gave up still ends normally and reports its statistics.
  EXPECT_TRUE(WaitForCount([this] { return server_.proc().Stderr(); },
                           "======== SeqNo Report ========", 1, 2000))
      << server_.proc().Stderr();
  ExpectReapedAndServing(child);
}

TEST_F(SilenceTest, UnansweredEofAckIsSentOnceAndChildEnds) {
  Client c(server_.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 1000, "noack", &resp));
  ASSERT_EQ(Payload32(resp), 0u);
  c.SendData(0, DataFor(0));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  c.SendToChild(MakePDU(1, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(2));
  Clock::time_point acked = Clock::now();
  pid_t child = OnlyChild();
  ASSERT_GT(child, 0);

  double ended = WatchUntilEnd(&c, child, acked);  // no second acknowledgement
  ASSERT_GT(ended, 0) << "the child did not end";
  EXPECT_GE(ended, 9.5);
  EXPECT_LE(ended, 15.0);
  EXPECT_EQ(ReadFile(dir_.file("noack")), DataFor(0));
  EXPECT_EQ(server_.proc().Stdout().find("Expected EOF Ack"), std::string::npos);
  ExpectReapedAndServing(child);
}

// A file that could not be opened: the child answers a repeated request
// with the same error from its own port, and ends once the client has been
// silent for 10 s. (Data sent to it is answered with the error and ends it
// at once; see server_faults_test.cc.)
TEST_F(SilenceTest, ChildWithUnopenedFileEndsWhenClientStops) {
  Client c(server_.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 1000, "missing/dir", &resp));
  ASSERT_EQ(Payload32(resp), static_cast<uint32_t>(ENOENT));
  c.SendToServer(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, "missing/dir")));
  ASSERT_TRUE(c.ExpectReply(0, FLAG_FNAME_RESP, ENOENT));
  Clock::time_point lastSent = Clock::now();
  pid_t child = OnlyChild();
  ASSERT_GT(child, 0);

  double ended = WatchUntilEnd(&c, child, lastSent);
  ASSERT_GT(ended, 0) << "the child did not end";
  EXPECT_GE(ended, 9.5);
  EXPECT_LE(ended, 15.0);
  EXPECT_TRUE(ListDir(dir_.path()).empty());
  ExpectReapedAndServing(child);
}

// Datagrams the child does not take (from another sender, too short, with
// a bad checksum) do not restart its 10 s of silence, in the data phase or
// in the EOF handshake; `eof` chooses the phase.
class JunkSilenceTest : public SilenceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JunkSilenceTest, JunkDoesNotKeepChildAlive) {
  Client c(server_.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 1000, "junked", &resp));
  ASSERT_EQ(Payload32(resp), 0u);
  c.SendData(0, DataFor(0));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  if (GetParam()) {
    c.SendToChild(MakePDU(1, FLAG_EOF));
    ASSERT_TRUE(c.ExpectEofAck(2));
  }
  Clock::time_point lastValid = Clock::now();
  pid_t child = OnlyChild();
  ASSERT_GT(child, 0);

  UdpPeer stranger;
  std::vector<uint8_t> bad = MakePDU(1, FLAG_DATA, DataFor(1));
  bad[8] ^= 0x01;
  double ended = -1;
  for (int round = 0; round < 80 && ended < 0; round++) {  // 20 s at most
    if (round % 8 == 0) {                                  // every 2 s
      stranger.SendTo(c.childPort(), MakePDU(1, FLAG_DATA, "junk"));
      c.SendToChild({0x00, 0x00, 0xFF});
      c.SendToChild(bad);
    }
    EXPECT_TRUE(c.ExpectSilence(250));
    if (!Running(child)) ended = std::chrono::duration<double>(Clock::now() - lastValid).count();
  }
  ASSERT_GT(ended, 0) << "junk kept the child alive";
  EXPECT_GE(ended, 9.5);
  EXPECT_LE(ended, 12.5);
  EXPECT_EQ(ReadFile(dir_.file("junked")), DataFor(0));
  ExpectReapedAndServing(child);
}

INSTANTIATE_TEST_SUITE_P(Phases, JunkSilenceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? std::string("EofHandshake") : std::string("DataPhase");
                         });

}  // namespace
}  // namespace vxtest
