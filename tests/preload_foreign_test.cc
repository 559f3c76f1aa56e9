// vornex-run on traffic that is not ours: a datagram is decoded in the trace
// (SEQ#, FLAGS, label) only when it looks like a PDU, any other is traced by
// its length; the rate line names the rate in force; the SeqNo report counts
// the PDUs sent and is left out when there were none.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "checksum.h"
#include "proxy_harness.h"
#include "preload_support.h"
#include "testutil.h"

namespace {

using vxtest::Contains;
using vxtest::Hex;
using vxtest::LinesStarting;
using vxtest::RunInjected;

using vxtest::BoundUdp;
using vxtest::Lines;
using vxtest::Process;
using vxtest::TempDir;

typedef std::vector<uint8_t> Bytes;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A header-long datagram with an unused flag, and a checksum that holds.
Bytes SummedUserFlag() {
  Bytes d = {0, 0, 0, 9, 0, 0, 0, 'x', 'y'};
  uint16_t sum = in_cksum(d.data(), static_cast<int32_t>(d.size()));
  memcpy(&d[4], &sum, sizeof sum);
  return d;
}

struct Datagram {
  const char *name;
  Bytes bytes;
  const char *decoded;  // the head of its trace line after "SEQ#", or null: not a PDU
};

// A PDU with one byte inverted on its way: its checksum fails.
Bytes DamagedPdu() {
  Bytes d = vxtest::MakePDU(7, FLAG_DATA, "payload");
  d[9] = static_cast<uint8_t>(~d[9]);
  return d;
}

// What crosses the socket, in order: foreign datagrams between PDUs.
std::vector<Datagram> Traffic() {
  return {
      {"text", Text("hello world, this is not a pdu"), nullptr},
      {"pdu data", vxtest::MakePDU(5, FLAG_DATA, "data"), "  5 LEN   11 FLAGS  3   -Data #:    5"},
      {"short", Text("abc"), nullptr},
      {"zero flag, bad sum", Bytes{0x12, 0x34, 0x56, 0x78, 0, 1, 0, 7, 7, 7}, nullptr},
      {"pdu eof", vxtest::MakePDU(6, FLAG_EOF), "  6 LEN    7 FLAGS 10   -User defined "},
      {"summed user flag", SummedUserFlag(), "  9 LEN    9 FLAGS  0   -User defined "},
      {"binary", Bytes{0x68, 0x5e, 0x2b, 0x6c, 0xff, 0xff, 0xc8, 0x01}, nullptr},
      {"damaged pdu", DamagedPdu(), "  7 LEN   14 FLAGS  3   -Data #:    7"},
      // Our data flag by chance, a checksum no single inversion repairs.
      {"flag 3 by chance",
       Bytes{0, 0, 0x13, 0x73, 0, 5, 3, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}, nullptr},
  };
}

// Checks the trace lines `lines` (one per datagram of Traffic(), headed
// `head`), with `msg` telling whether the head numbers the messages.
void ExpectTraced(const std::vector<std::string> &lines, const std::string &head, bool msg,
                  const std::string &all) {
  std::vector<Datagram> traffic = Traffic();
  ASSERT_EQ(traffic.size(), lines.size()) << all;
  for (size_t i = 0; i < traffic.size(); i++) {
    SCOPED_TRACE(traffic[i].name);
    char number[32] = "";
    if (msg) snprintf(number, sizeof number, "MSG# %3zu ", i + 1);
    std::string want = head + number;
    if (traffic[i].decoded != nullptr) {
      want += std::string("SEQ# ") + traffic[i].decoded;
    } else {
      char len[32];
      snprintf(len, sizeof len, "LEN %4zu   -not a PDU", traffic[i].bytes.size());
      want += len;
    }
    EXPECT_EQ(want, lines[i].substr(0, want.size())) << lines[i];
  }
}

class PreloadForeignTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the preloaded library needs the sanitizer runtime loaded first";
#endif
  }
};

TEST_F(PreloadForeignTest, SentTracesDecodeOnlyPdusAndTheReportCountsThem) {
  TempDir dir;
  BoundUdp sink;
  std::vector<std::string> cmd = {vxtest::TestProg("udpsendhex"), std::to_string(sink.port())};
  for (const Datagram &d : Traffic()) cmd.push_back(Hex(d.bytes));
  // Message 1 (text) dropped, message 3 (short) sent twice.
  auto p = RunInjected(dir, {"-v", "-e", "0.1", "--drop", "1", "--dup", "3"}, cmd);
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::string err = p->Stderr();

  std::vector<std::string> sends = LinesStarting(err, "SEND ");
  ExpectTraced(sends, "SEND ", true, err);
  if (sends.size() == Traffic().size()) {
    EXPECT_TRUE(Contains(sends[0], " - DROPPED")) << sends[0];
    EXPECT_TRUE(Contains(sends[2], " - DUPLICATED")) << sends[2];
  }

  EXPECT_TRUE(Contains(err, "Send Err-INIT ErrRate: 0.10 ")) << err;
  EXPECT_FALSE(Contains(err, "ErrRate: 0.00")) << err;
  EXPECT_TRUE(Contains(err, "  Not PDUs :     5 sent, 0 received")) << err;
  // Four PDUs sent, four numbers; the foreign datagrams are not among them.
  // One report: the injector's, in place of the library's own.
  EXPECT_EQ(1u, LinesStarting(err, "======== SeqNo Report").size()) << err;
  EXPECT_TRUE(Contains(err, "  Msgs (Total)       :     4\n  Msgs (Unique SeqNo):     4\n")) << err;
}

TEST_F(PreloadForeignTest, ReceivedTracesDecodeOnlyPdus) {
  TempDir dir;
  BoundUdp peer;
  std::vector<Datagram> traffic = Traffic();
  auto p = RunInjected(dir, {"-v"},
                       {vxtest::TestProg("preload_udp"), "recv", "recvfrom",
                        std::to_string(traffic.size()), "2000"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  ASSERT_GT(port, 0);
  for (const Datagram &d : traffic) ASSERT_TRUE(peer.SendTo(port, d.bytes));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::string err = p->Stderr();

  std::vector<std::string> recvs = LinesStarting(err, "RECV");
  ExpectTraced(recvs, "RECV          ", false, err);
  // Only the damaged PDU is marked: a foreign datagram has no checksum to fail.
  for (size_t i = 0; i < recvs.size() && i < traffic.size(); i++) {
    bool damaged = std::string(traffic[i].name) == "damaged pdu";
    EXPECT_EQ(damaged, Contains(recvs[i], " - RECV Corrupted packet")) << recvs[i];
  }
  EXPECT_TRUE(Contains(err, "  Not PDUs :     0 sent, 5 received")) << err;
}

TEST_F(PreloadForeignTest, OnlyForeignTrafficHasNoSeqNoReportAndTheRateIsGivenInFull) {
  TempDir dir;
  BoundUdp sink;
  auto p = RunInjected(dir, {"-v", "-e", "0.005"},
                       {vxtest::TestProg("udpsendhex"), std::to_string(sink.port()),
                        Hex(Text("not ours")), Hex(Text("nor this"))});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::string err = p->Stderr();
  EXPECT_TRUE(Contains(err, "  (ErrRate in force: 0.005)\n")) << err;
  EXPECT_TRUE(Contains(err, "  Sent     :     2 datagrams")) << err;
  EXPECT_TRUE(Contains(err, "  Not PDUs :     2 sent, 0 received")) << err;
  EXPECT_FALSE(Contains(err, "SeqNo Report")) << err;
  EXPECT_FALSE(Contains(err, "SEQ#")) << err;
}

}  // namespace
