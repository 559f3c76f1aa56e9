// Sending, receiving and waiting for PDUs over a connection record, against
// hand-made datagrams from loopback peers.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "testutil.h"
#include "waitset.h"

namespace {

using vxtest::MakePDU;
using vxtest::UdpPeer;

// The poll set belongs to the process: set it up once for the program.
class PollSetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setupPollSet(); }
};
::testing::Environment *const g_pollEnv =
    ::testing::AddGlobalTestEnvironment(new PollSetEnvironment);

// A server-side connection whose socket (opened by openSocket) is bound to
// [::1]:port so that peers can reach it first.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&conn_, 0, sizeof(conn_));
    conn_.kind = kConnServer;
    conn_.socketNumber = -1;
    conn_.addrLen = static_cast<int>(sizeof(struct sockaddr_in6));
    ASSERT_GE(openSocket(&conn_), 0);
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, bind(conn_.socketNumber, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    ASSERT_EQ(0, getsockname(conn_.socketNumber, reinterpret_cast<sockaddr *>(&a), &len));
    port_ = ntohs(a.sin6_port);
  }
  void TearDown() override {
    if (conn_.socketNumber >= 0) {
      removeFromPollSet(conn_.socketNumber);
      close(conn_.socketNumber);
    }
  }

  // Sends from `peer` and receives it on the connection.
  int SendAndRecv(UdpPeer &peer, const std::vector<uint8_t> &datagram) {
    if (!peer.SendTo(port_, datagram)) return -100;
    return recvPDU(&conn_, &flag_, &buf_, &len_);
  }
  std::vector<uint8_t> Received(UdpPeer &peer) {
    std::vector<uint8_t> d;
    if (!peer.Recv(&d, 2000)) d.clear();
    return d;
  }
  // The payload that recvPDU handed out.
  std::string Payload() const {
    return std::string(reinterpret_cast<const char *>(buf_), static_cast<size_t>(len_));
  }
  // Marks the outputs so that "left alone" can be checked.
  void MarkOutputs() {
    flag_ = 0xEE;
    buf_ = &sentinel_;
    len_ = -1234;
  }
  bool OutputsLeftAlone() const { return flag_ == 0xEE && buf_ == &sentinel_ && len_ == -1234; }

  struct connection conn_;
  int port_ = 0;
  flag_t flag_ = 0;
  uint8_t *buf_ = nullptr;
  int len_ = 0;
  uint8_t sentinel_ = 0;
};

TEST_F(ExchangeTest, RoundTrip) {
  UdpPeer peer;
  EXPECT_EQ(5, SendAndRecv(peer, MakePDU(5, FLAG_DATA, "hello")));
  EXPECT_EQ(FLAG_DATA, flag_);
  EXPECT_EQ("hello", Payload());
  EXPECT_EQ(12, conn_.recvLen);
  EXPECT_EQ(buf_, conn_.recvBuf + kHeaderLen);

  conn_.seq = 9;
  uint8_t value[4];
  EncodeFixed32BE(value, 6);
  EXPECT_EQ(9, sendPDU(&conn_, FLAG_RR, value, 4));
  EXPECT_EQ(9u, conn_.seq);  // the caller counts
  EXPECT_EQ(11, conn_.sendLen);
  EXPECT_EQ(MakePDU(9, FLAG_RR, std::string("\0\0\0\6", 4)), Received(peer));
}

TEST_F(ExchangeTest, EmptyPayloadPDU) {
  UdpPeer peer;
  EXPECT_EQ(3, SendAndRecv(peer, MakePDU(3, FLAG_EOF)));
  EXPECT_EQ(FLAG_EOF, flag_);
  EXPECT_EQ(0, len_);
}

TEST_F(ExchangeTest, SendWithSeqReturnsSeqInBuffer) {
  UdpPeer peer;
  ASSERT_EQ(0, SendAndRecv(peer, MakePDU(0, FLAG_DATA)));
  conn_.seq = 1;
  EXPECT_EQ(77, sendPDUWithSeq(&conn_, 77, FLAG_DATA, nullptr, 0));
  EXPECT_EQ(MakePDU(77, FLAG_DATA), Received(peer));
}

// Flag 0 with a negative length sends what sendBuf holds again, unchanged.
TEST_F(ExchangeTest, ResendPutsSameBytesAgain) {
  UdpPeer peer;
  ASSERT_EQ(0, SendAndRecv(peer, MakePDU(0, FLAG_DATA)));
  conn_.seq = 4;
  uint8_t payload[3] = {1, 2, 3};
  ASSERT_EQ(4, sendPDU(&conn_, FLAG_SREJ, payload, 3));
  std::vector<uint8_t> first = Received(peer);
  ASSERT_EQ(10u, first.size());
  conn_.seq = 99;  // not used for a resend
  EXPECT_EQ(4, sendPDU(&conn_, 0, nullptr, -1));
  EXPECT_EQ(first, Received(peer));
}

TEST_F(ExchangeTest, ResendLastSendsHeaderWithFlag7) {
  UdpPeer peer;
  ASSERT_EQ(0, SendAndRecv(peer, MakePDU(0, FLAG_DATA)));
  conn_.seq = 12;
  ASSERT_EQ(12,
            sendPDU(&conn_, FLAG_DATA, reinterpret_cast<uint8_t *>(const_cast<char *>("abc")), 3));
  ASSERT_EQ(10u, Received(peer).size());
  conn_.seq = 50;
  EXPECT_EQ(0, resendLast(&conn_));
  std::vector<uint8_t> again = Received(peer);
  ASSERT_EQ(7u, again.size());
  EXPECT_EQ(12u, vxtest::Seq(again));
  EXPECT_EQ(FLAG_TIMEOUT_RESENT, vxtest::Flag(again));
  EXPECT_EQ(0, in_cksum(again.data(), static_cast<int>(again.size())));
}

// A corrupt datagram is refused, but its sender becomes the peer.
TEST_F(ExchangeTest, CorruptDatagramRefusedButSenderRecorded) {
  UdpPeer first, second;
  ASSERT_EQ(1, SendAndRecv(first, MakePDU(1, FLAG_DATA, "one")));
  std::vector<uint8_t> bad = MakePDU(2, FLAG_DATA, "two");
  bad[8] ^= 0x01;
  MarkOutputs();
  EXPECT_EQ(-1, SendAndRecv(second, bad));
  EXPECT_TRUE(OutputsLeftAlone());
  conn_.seq = 3;
  ASSERT_EQ(3, sendPDU(&conn_, FLAG_RR, nullptr, 0));
  EXPECT_EQ(MakePDU(3, FLAG_RR), Received(second));
}

// Datagrams shorter than a header are refused even when their checksum
// comes out 0 (all 0xFF bytes sum to 0xFFFF).
TEST_F(ExchangeTest, ShortDatagramRefused) {
  UdpPeer peer;
  for (size_t n : {0, 2, 4, 6}) {
    std::vector<uint8_t> d(n, 0xFF);
    if (n > 0) {
      ASSERT_EQ(0, in_cksum(d.data(), static_cast<int>(n)));
    }
    MarkOutputs();
    EXPECT_EQ(-1, SendAndRecv(peer, d)) << n << " bytes";
    EXPECT_TRUE(OutputsLeftAlone()) << n << " bytes";
  }
  // A whole header after them is fine.
  EXPECT_EQ(8, SendAndRecv(peer, MakePDU(8, FLAG_RR)));
}

TEST_F(ExchangeTest, HighSequenceNumbers) {
  UdpPeer peer;
  MarkOutputs();
  EXPECT_EQ(-1, SendAndRecv(peer, MakePDU(0xFFFFFFFFu, FLAG_DATA, "x")));
  int r = SendAndRecv(peer, MakePDU(0x80000000u, FLAG_DATA, "y"));
  EXPECT_EQ(INT_MIN, r);
  EXPECT_EQ("y", Payload());
}

TEST_F(ExchangeTest, OpenSocketReplacesOldSocket) {
  int old = conn_.socketNumber;
  int fresh = openSocket(&conn_);
  ASSERT_GE(fresh, 0);
  EXPECT_NE(old, fresh);
  EXPECT_EQ(fresh, conn_.socketNumber);
  EXPECT_EQ(-1, fcntl(old, F_GETFD));  // closed
}

// Once locked to its peer, a connection drops strangers' datagrams and keeps
// replying to the peer.
TEST_F(ExchangeTest, LockedPeerDropsStranger) {
  UdpPeer client, stranger;
  ASSERT_EQ(0, SendAndRecv(client, MakePDU(0, FLAG_DATA, "a")));
  conn_.peerLocked = 1;
  struct sockaddr_in6 peerBefore = conn_.srcAddr;
  MarkOutputs();
  EXPECT_EQ(-1, SendAndRecv(stranger, MakePDU(1, FLAG_DATA, "b")));
  EXPECT_TRUE(OutputsLeftAlone());
  EXPECT_EQ(0, memcmp(&peerBefore, &conn_.srcAddr, sizeof(peerBefore)));
  EXPECT_EQ(1, SendAndRecv(client, MakePDU(1, FLAG_DATA, "c")));
  EXPECT_EQ("c", Payload());
  ASSERT_EQ(0, sendPDU(&conn_, FLAG_RR, nullptr, 0));
  EXPECT_EQ(MakePDU(0, FLAG_RR), Received(client));
  std::vector<uint8_t> none;
  EXPECT_FALSE(stranger.Recv(&none, 100));
}

// A timeout callback that counts its calls and ends the wait with 7 on call
// number g_stopAt.
int g_calls = 0;
int g_stopAt = 0;
int CountingCallback(struct connection *) {
  g_calls++;
  return g_calls == g_stopAt ? 7 : 0;
}

TEST_F(ExchangeTest, MustRecvShortTimeoutWaitsNineTimes) {
  g_calls = 0;
  g_stopAt = -1;
  EXPECT_EQ(-1, mustRecv(&conn_, &flag_, &buf_, &len_, 10, CountingCallback));
  EXPECT_EQ(9, g_calls);
}

TEST_F(ExchangeTest, MustRecvCallbackEndsWait) {
  g_calls = 0;
  g_stopAt = 3;
  EXPECT_EQ(7, mustRecv(&conn_, &flag_, &buf_, &len_, 10, CountingCallback));
  EXPECT_EQ(3, g_calls);
}

// Corrupt datagrams do not count as waits; a PDU with a number of 2^31 or
// more (other than 2^32 - 1) counts as received.
TEST_F(ExchangeTest, MustRecvSkipsCorruptAndTakesNegativeSeq) {
  UdpPeer peer;
  std::vector<uint8_t> bad = MakePDU(1, FLAG_DATA, "zz");
  bad[0] ^= 0x40;
  for (int i = 0; i < 12; i++) ASSERT_TRUE(peer.SendTo(port_, bad));
  ASSERT_TRUE(peer.SendTo(port_, MakePDU(0x80000001u, FLAG_EOF_ACK)));
  g_calls = 0;
  g_stopAt = -1;
  EXPECT_EQ(0, mustRecv(&conn_, &flag_, &buf_, &len_, 1000, CountingCallback));
  EXPECT_EQ(FLAG_EOF_ACK, flag_);
  EXPECT_EQ(0, len_);
  EXPECT_EQ(0, g_calls);
}

TEST_F(ExchangeTest, MustRecvLongTimeoutWaitsOnce) {
  g_calls = 0;
  g_stopAt = -1;
  EXPECT_EQ(-1, mustRecv(&conn_, &flag_, &buf_, &len_, 10000, CountingCallback));
  EXPECT_EQ(1, g_calls);
}

}  // namespace
