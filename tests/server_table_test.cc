// The server's table of stored transfers, at its limit: a full table
// forgets no transfer younger than its keeping time, so new requests are
// refused (EAGAIN) rather than a late repeat ever being served and
// truncating a stored file; and a request for a stored name from the same
// address and port is answered with EALREADY.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pdu.h"
#include "server.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.proc().Stderr(); }
  void TearDown() override { EXPECT_TRUE(NoSanitizerReport(server_.proc().Stderr())); }

  // Asks for `name`; returns the error number of the answer, or -1 for none
  // within `ms`. `fromChild` tells whether a child answered.
  long Ask(Client *c, const std::string &name, bool *fromChild, int ms = 2000) {
    std::vector<uint8_t> resp;
    if (!c->Request(4, 1000, name, &resp, ms)) return -1;
    EXPECT_EQ(Flag(resp), FLAG_FNAME_RESP);
    *fromChild = c->childPort() != server_.port();
    return Payload32(resp);
  }

  // Sends `data` (one PDU, or none when empty) and closes the transfer, then
  // waits until no child is left.
  void Store(Client *c, const std::string &data) {
    uint32_t n = 0;
    if (!data.empty()) {
      c->SendData(0, data);
      ASSERT_TRUE(c->ExpectReply(1, FLAG_RR, 1));
      n = 1;
    }
    c->SendToChild(MakePDU(n, FLAG_EOF));
    ASSERT_TRUE(c->ExpectEofAck(n + 1));
    c->SendToChild(MakePDU(n + 1, FLAG_EOF_ACK));
    ASSERT_TRUE(c->ExpectEofAck(n + 2));
    ASSERT_TRUE(WaitChildCount(server_.pid(), 0, 5000));
  }

  void StoreNew(Client *c, const std::string &name, const std::string &data) {
    bool fromChild = false;
    ASSERT_EQ(0, Ask(c, name, &fromChild));
    ASSERT_TRUE(fromChild);
    Store(c, data);
  }

  static const int kEntries = 4;
  TempDir dir_;
  Server server_{dir_.path(), {std::string(kEnvFinishedEntries) + "=" + std::to_string(kEntries)}};
};

// Stored transfers and a live child fill the table: new requests are
// refused with EAGAIN from the server's port, and one line says so. The
// victim's late repeat is still known and never truncates its file.
TEST_F(TableTest, FullTableRefusesNewRequestsAndKeepsEveryStoredTransfer) {
  Client victim(server_.port());
  StoreNew(&victim, "victim", DataFor(3));
  ASSERT_EQ(ReadFile(dir_.file("victim")), DataFor(3));
  for (int i = 1; i + 1 < kEntries; i++) {
    Client c(server_.port());
    StoreNew(&c, "f" + std::to_string(i), DataFor(static_cast<uint32_t>(i)));
  }
  // One entry is left, and a running child may need it.
  Client holder(server_.port());
  bool fromChild = false;
  ASSERT_EQ(0, Ask(&holder, "held", &fromChild));
  holder.SendData(0, DataFor(0));
  ASSERT_TRUE(holder.ExpectReply(1, FLAG_RR, 1));
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    Client late(server_.port());
    EXPECT_EQ(EAGAIN, Ask(&late, "new" + std::to_string(i), &fromChild));
    EXPECT_FALSE(fromChild);
  }
  EXPECT_EQ(1u, CountOf(server_.proc().Stderr(), "the table of stored transfers is full"))
      << server_.proc().Stderr();
  EXPECT_FALSE(FileExists(dir_.file("new0")));

  // The running child stores its file in the entry kept for it; the table
  // is then full of stored transfers, and stays closed to new ones.
  holder.SendToChild(MakePDU(1, FLAG_EOF));
  ASSERT_TRUE(holder.ExpectEofAck(2));
  holder.SendToChild(MakePDU(2, FLAG_EOF_ACK));
  ASSERT_TRUE(holder.ExpectEofAck(3));
  ASSERT_TRUE(WaitChildCount(server_.pid(), 0, 5000));
  Client after(server_.port());
  EXPECT_EQ(EAGAIN, Ask(&after, "after", &fromChild));

  // Every stored transfer is still remembered: the victim's repeat, byte
  // for byte, starts no child and leaves its file whole.
  victim.SendToServer(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, "victim")));
  std::vector<uint8_t> d;
  if (victim.peer().Recv(&d, 500)) {
    EXPECT_EQ(victim.peer().lastPort(), server_.port());
    EXPECT_NE(Payload32(d), 0u);
  }
  EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 1000));
  EXPECT_EQ(ReadFile(dir_.file("victim")), DataFor(3));
  EXPECT_EQ(ReadFile(dir_.file("held")), DataFor(0));
}

// A request for a name stored less than 30 s ago, from the address and
// port that stored it, whether it repeats the first request byte for byte
// (a late repeat) or asks anew (a client that keeps its port): the
// server's port answers EALREADY, no child starts, the file stays whole.
TEST(ServerAlready, StoredNameFromTheSameAddressAndPortIsAnsweredAlready) {
  TempDir dir;
  Server server(dir.path());
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  Client c(server.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 1000, "dup", &resp));
  ASSERT_EQ(resp, MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0')));
  c.SendData(0, DataFor(1));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  c.SendToChild(MakePDU(1, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(2));
  c.SendToChild(MakePDU(2, FLAG_EOF_ACK));
  ASSERT_TRUE(c.ExpectEofAck(3));
  ASSERT_TRUE(WaitChildCount(server.pid(), 0, 5000));

  const std::string asks[] = {
      FilenamePayload(4, 1000, "dup"),                    // the first request again
      FilenamePayload(32, 1400, "dup"),                   // a new upload of the name
      FilenamePayload(4, 1000, std::string("dup\0", 4)),  // with a terminator
  };
  for (const std::string &ask : asks) {
    SCOPED_TRACE(ask.size());
    c.SendToServer(MakePDU(0, FLAG_FNAME, ask));
    std::vector<uint8_t> d;
    ASSERT_TRUE(c.peer().Recv(&d, 2000)) << "no answer";
    EXPECT_EQ(c.peer().lastPort(), server.port());
    uint8_t err[4];
    EncodeFixed32BE(err, EALREADY);
    EXPECT_EQ(d, MakePDU(0, FLAG_FNAME_RESP, std::string(reinterpret_cast<char *>(err), 4)));
    EXPECT_TRUE(server.children().empty());
    EXPECT_EQ(ReadFile(dir.file("dup")), DataFor(1));
  }
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

}  // namespace
}  // namespace vxtest
