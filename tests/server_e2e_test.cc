// The real server program on loopback, driven with hand-made datagrams:
// the file-name handshake and its refusals, the receiver's replies one by
// one, the EOF handshake, junk of every kind, and the command line.
//
// Tests that must wait out the server's 10-second silence live in
// server_silence_test.cc.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "pdu.h"
#include "queue.h"
#include "receiver.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

// Runs a real server process on loopback and compares its replies, files and output with exact
// expectations. ServerTest starts a fresh server in a temporary directory for each test. Open
// makes the file-name request, and later PDUs go to the child port that answered it; RunScript
// then plays data and reply steps, and CloseNormally does the EOF exchange. The child numbers its
// replies in one sequence, with 0 for the file-name response, so the number expected next is the
// last one plus 1 and a surplus or missing reply shows up at the next check. The command-line
// tests start their own processes, without the fixture.
const char kReportHead[] = "======== SeqNo Report ========";

// One step of a scripted exchange with a child: send data PDU `seq`, expect
// a reply with header sequence number `seq`, or expect no reply at all.
struct Step {
  // The kind decides which fields count: kData uses only seq, as the PDU number; kReply uses seq
  // as the server's header number, with flag and value for the reply's flag and 32-bit payload;
  // kQuiet uses none of them.
  enum Kind { kData, kReply, kQuiet } kind;
  uint32_t seq;
  flag_t flag;
  uint32_t value;
};
Step Data(uint32_t n) { return Step{Step::kData, n, 0, 0}; }
// The two numbers are independent: serverSeq counts what the server has sent, next is the PDU it
// wants. Rr(4, 6) is the server's reply number 4, asking for data PDU 6.
Step Rr(uint32_t serverSeq, uint32_t next) { return Step{Step::kReply, serverSeq, FLAG_RR, next}; }
Step Srej(uint32_t serverSeq, uint32_t missing) {
  return Step{Step::kReply, serverSeq, FLAG_SREJ, missing};
}
Step Quiet() { return Step{Step::kQuiet, 0, 0, 0}; }

// Plays the steps strictly in order. A failed ASSERT returns from this function only, not from the
// calling test; the trace adds the index of the failing step, counted from 0.
void RunScript(Client *c, const std::vector<Step> &script) {
  for (size_t i = 0; i < script.size(); i++) {
    const Step &s = script[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.kind) {
      case Step::kData:
        // The payload is derived from the sequence number, so a repeated step sends the same bytes
        // again and the final file can be compared with DataRange.
        c->SendData(s.seq, DataFor(s.seq));
        break;
      case Step::kReply:
        ASSERT_TRUE(c->ExpectReply(s.seq, s.flag, s.value));
        break;
      case Step::kQuiet:
        ASSERT_TRUE(c->ExpectSilence());
        break;
    }
  }
}

// Joins the payloads of a half-open range: DataRange(0, 6) covers PDUs 0 to 5, and equal bounds
// give an empty string.
std::string DataRange(uint32_t from, uint32_t to) {
  std::string s;
  for (uint32_t i = from; i < to; i++) s += DataFor(i);
  return s;
}

// umask() can only be read by setting it, so the mask is cleared and put back at once. It belongs
// to the whole process: a file created by another thread between the two calls would get no
// masking.
mode_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

class ServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a server that
  // never announced its port.
  void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.proc().Stderr(); }
  // gtest calls this before the fixture's members are destroyed, so the server's stderr can still
  // be read. It puts the sanitizer check on every test of the fixture, whatever the test itself
  // looks at.
  void TearDown() override { EXPECT_TRUE(NoSanitizerReport(server_.proc().Stderr())); }

  // Opens a transfer and checks the successful response: 11 bytes from a
  // port other than the server's, sequence number 0, flag 9, errno 0.
  void Open(Client *c, const std::string &name, uint32_t window = 4, uint16_t bufferSize = 1000) {
    std::vector<uint8_t> resp;
    ASSERT_TRUE(c->Request(window, bufferSize, name, &resp));
    // The answer has to come from the child's own socket, because the rest of the transfer is sent
    // to that port and the server's port stays free for other requests.
    ASSERT_NE(c->childPort(), server_.port());
    // 11 bytes are the 7-byte header (4 of sequence number, 2 of checksum, 1 of flag) and a 4-byte
    // errno.
    ASSERT_EQ(resp.size(), 11u);
    EXPECT_EQ(Seq(resp), 0u);
    EXPECT_EQ(Flag(resp), FLAG_FNAME_RESP);
    EXPECT_EQ(Payload32(resp), 0u);
  }

  // EOF with data sequence number `eofSeq`, then the two acknowledgements
  // starting at server sequence number `ackSeq`.
  void CloseNormally(Client *c, uint32_t eofSeq, uint32_t ackSeq) {
    // Both sides use up two numbers. After one data PDU, CloseNormally(c, 1, 2) sends EOF 1,
    // expects acknowledgement 2, sends EOF_ACK 2 and expects acknowledgement 3. A wrong ackSeq
    // therefore means that the caller miscounted the replies before it.
    c->SendToChild(MakePDU(eofSeq, FLAG_EOF));
    ASSERT_TRUE(c->ExpectEofAck(ackSeq));
    c->SendToChild(MakePDU(eofSeq + 1, FLAG_EOF_ACK));
    ASSERT_TRUE(c->ExpectEofAck(ackSeq + 1));
  }

  std::string Stderr() { return server_.proc().Stderr(); }
  std::string Stdout() { return server_.proc().Stdout(); }

  // Must stay declared before server_: members are built in order and destroyed in reverse, so the
  // directory exists before the server starts in it and outlives the server.
  TempDir dir_;
  Server server_{dir_.path()};
};

// ---- File-name handshake ----

TEST_F(ServerTest, RequestIsAnsweredFromChildPortAndCreatesFile) {
  Client c(server_.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(10, 1000, "out.bin", &resp));  // a 13-byte payload
  // The checksum can be worked out by hand: with its own field zero, the only nonzero 16-bit word
  // is 0x0900 (the flag and the first payload byte), and its complement is 0xF6FF.
  const std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x00, 0xF6, 0xFF,
                                     0x09, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(resp, want);
  EXPECT_NE(c.childPort(), server_.port());
  EXPECT_GT(c.childPort(), 0);

  struct stat st;
  // There is no wait before this check: the file must already exist when the response arrives, not
  // only once data comes in.
  ASSERT_EQ(stat(dir_.file("out.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The server process inherits this process's umask, so the expected mode is 0700 less the masked
  // bits. With a mask of 022 that is still 0700; with 0277 it would be 0500.
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~CurrentUmask());
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ServerTest, ExistingFileIsTruncated) {
  WriteFile(dir_.file("old.txt"), "previous contents");
  Client c(server_.port());
  Open(&c, "old.txt");
  // Checked before any data is sent, so the truncation has to be part of the handshake.
  EXPECT_EQ(ReadFile(dir_.file("old.txt")), "");
}

TEST_F(ServerTest, AcceptedNames) {
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  // A name may arrive with or without a closing NUL, which does not count towards the limit of
  // 100: the last case sends 101 bytes and is accepted, while 101 bytes of plain name are refused
  // in RefusalTest.
  struct Case {
    std::string name;  // as sent
    std::string file;  // what must appear
  } cases[] = {
      {"plain", "plain"},
      {std::string("zeroed\0", 7), "zeroed"},
      {"sub/inner", "sub/inner"},
      {"./dotted", "dotted"},
      {std::string(100, 'n'), std::string(100, 'n')},
      {std::string(100, 'm') + std::string(1, '\0'), std::string(100, 'm')},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.file);
    Client c(server_.port());
    Open(&c, k.name);
    EXPECT_TRUE(FileExists(dir_.file(k.file)));
  }
}

// Adds a second directory outside the server's own and two symbolic links that lead there, so that
// a request can try to leave the working directory without a suspicious-looking name.
class RefusalTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside_.path().c_str(), dir_.file("dirlink").c_str()), 0);
    // The link's target does not exist. An open that followed the link with creation enabled would
    // make it, and the empty listing of outside_ at the end of the test would then fail.
    ASSERT_EQ(symlink(outside_.file("target").c_str(), dir_.file("filelink").c_str()), 0);
  }
  TempDir outside_;
};

TEST_F(RefusalTest, RefusedRequestsGetErrnoAndCreateNothing) {
  // Only the last path component is kept, so that "../" plus this name reaches the outside
  // directory from the server's directory when both share a parent.
  std::string outsideBase = outside_.path().substr(outside_.path().rfind('/') + 1);
  // Any ".." is refused, even in "sub/../inside", which would resolve to a place within the
  // directory. In the size cases 65536 * 1025 is 67174400 bytes, above the 67108864 of 64 MiB;
  // 2^26 slots of 1 byte make exactly 64 MiB, so there it is the slot array that goes over.
  struct Case {
    const char *what;
    uint32_t window;
    uint16_t bufferSize;
    std::string name;
    uint32_t err;
  } cases[] = {
      {"missing directory", 4, 1000, "nodir/f", ENOENT},
      {"absolute path", 4, 1000, outside_.file("abs"), EACCES},
      {"dot-dot out", 4, 1000, "../" + outsideBase + "/up", EACCES},
      {"dot-dot inside", 4, 1000, "sub/../inside", EACCES},
      {"symlinked directory out", 4, 1000, "dirlink/through", EACCES},
      {"symlinked file out", 4, 1000, "filelink", EACCES},
      {"101-byte name", 4, 1000, std::string(101, 'x'), ENAMETOOLONG},
      {"window 0", 0, 1000, "zero-window", EINVAL},
      {"buffer over 64 MiB", 65536, 1025, "huge", ENOMEM},
      {"slot table over 64 MiB", 1u << 26, 1, "many", ENOMEM},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client c(server_.port());
    std::vector<uint8_t> resp;
    ASSERT_TRUE(c.Request(k.window, k.bufferSize, k.name, &resp));
    ASSERT_EQ(resp.size(), 11u);
    EXPECT_EQ(Seq(resp), 0u);
    EXPECT_EQ(Flag(resp), FLAG_FNAME_RESP);
    // A refusal has the same 11-byte form as a success and differs only in the payload, which
    // carries the errno in place of 0.
    EXPECT_EQ(Payload32(resp), k.err);
    EXPECT_NE(c.childPort(), server_.port());
  }
  // Only what the test made itself is there, inside and outside.
  std::vector<std::string> inside = ListDir(dir_.path());
  // Directory order is not defined, so the names are sorted before the comparison with a fixed
  // list.
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"dirlink", "filelink", "sub"}));
  EXPECT_TRUE(ListDir(dir_.file("sub")).empty());
  EXPECT_TRUE(ListDir(outside_.path()).empty());
}

TEST_F(ServerTest, RefusedRequestEndsItsChild) {
  struct Case {
    const char *what;
    uint32_t window;
    uint16_t bufferSize;
    std::string name;
  } cases[] = {
      {"window 0", 0, 1000, "a"},
      {"buffer over 64 MiB", 65536, 1025, "b"},
      {"101-byte name", 4, 1000, std::string(101, 'c')},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client c(server_.port());
    std::vector<uint8_t> resp;
    ASSERT_TRUE(c.Request(k.window, k.bufferSize, k.name, &resp));
    // 3 seconds is well below the 10-second silence limit, so a child that merely timed out after
    // its refusal would fail here.
    EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  }
}

TEST_F(ServerTest, LargestAllowedBufferIsAccepted) {
  // 64 MiB at most, the slot array included.
  const uint32_t window = static_cast<uint32_t>(kMaxBufferBytes / (sizeof(slice_t) + 4096));
  Client c(server_.port());
  Open(&c, "edge", window, 4096);
  // A successful response alone would not show that the transfer works at this size, so one PDU is
  // sent through it as well.
  c.SendData(0, "x");
  EXPECT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  Client over(server_.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(over.Request(window + 1, 4096, "over", &resp));
  EXPECT_EQ(Payload32(resp), static_cast<uint32_t>(ENOMEM));
}

// Datagrams at the server's port that must not be answered; after each the
// server still serves a good request.
TEST_F(ServerTest, JunkAtServerPortIsIgnored) {
  std::vector<uint8_t> badSum = MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, "badsum"));
  // Byte 9 lies in the payload, behind the 7-byte header. The checksum is not recomputed, so it no
  // longer matches.
  badSum[9] ^= 0x01;
  // The six-byte datagram sums to 0xFFFF and so passes the checksum, but it is one byte short of a
  // header: length has to be checked separately. The last case is well formed apart from a
  // sequence number with the top bit set.
  struct Case {
    const char *what;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"request with bad checksum", badSum},
      {"request without a name", MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, ""))},
      {"request of 3 payload bytes", MakePDU(0, FLAG_FNAME, std::string("\0\0\4", 3))},
      {"request without payload", MakePDU(0, FLAG_FNAME)},
      {"data PDU", MakePDU(0, FLAG_DATA, "datafile")},
      {"EOF", MakePDU(0, FLAG_EOF)},
      {"file-name response", MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0'))},
      {"empty datagram", {}},
      {"short datagram with good checksum", {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {"request seq 2^31", MakePDU(0x80000000u, FLAG_FNAME, FilenamePayload(4, 1000, "high"))},
  };
  // Counts the good transfers so far, each of which leaves one file. The directory must hold
  // exactly that many, so a file created by junk is noticed at once.
  int served = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client junk(server_.port());
    junk.SendToServer(k.datagram);
    EXPECT_TRUE(junk.ExpectSilence(300));
    EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
    EXPECT_EQ(ListDir(dir_.path()).size(), static_cast<size_t>(served));

    Client good(server_.port());
    Open(&good, "good" + std::to_string(served++));
    CloseNormally(&good, 0, 1);
    // The child has to be gone before the next round, whose check for zero children would
    // otherwise see this one.
    EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  }
  // With the server still running there is no exit status to collect, and Wait(0) gives -1.
  EXPECT_EQ(server_.proc().Wait(0), -1);  // still running
  EXPECT_EQ(ListDir(dir_.path()).size(), static_cast<size_t>(served));
}

// The same request twice from one client (a retransmission while the first
// answer was on its way): one child answers both, and serves the transfer.
TEST_F(ServerTest, TwoRequestsInARowGetOneChild) {
  // A bare UdpPeer sends both copies from one socket, so they share a source address, and lets the
  // test read each answer and its port separately.
  UdpPeer peer;
  std::vector<uint8_t> req = MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, "same.txt"));
  peer.SendTo(server_.port(), req);
  peer.SendTo(server_.port(), req);

  int ports[2];
  for (int &port : ports) {
    std::vector<uint8_t> resp;
    ASSERT_TRUE(peer.Recv(&resp, 3000));
    EXPECT_EQ(resp, MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0')));
    port = peer.lastPort();
    EXPECT_NE(port, server_.port());
  }
  // Equal ports mean that one socket gave both answers; two children would have answered from two
  // different ports.
  ASSERT_EQ(ports[0], ports[1]);
  EXPECT_EQ(server_.children().size(), 1u);

  int port = ports[0];
  std::vector<uint8_t> d;
  peer.SendTo(port, MakePDU(0, FLAG_DATA, DataFor(0)));
  ASSERT_TRUE(peer.Recv(&d, 3000));
  EXPECT_EQ(peer.lastPort(), port);
  // Both answers carried number 0 and the first RR carries 1, so repeating the response did not
  // use up a number.
  EXPECT_EQ(d, MakePDU(1, FLAG_RR, std::string("\0\0\0\1", 4)));
  peer.SendTo(port, MakePDU(1, FLAG_EOF));
  ASSERT_TRUE(peer.Recv(&d, 3000));
  EXPECT_EQ(d, MakePDU(2, FLAG_EOF_ACK));
  peer.SendTo(port, MakePDU(2, FLAG_EOF_ACK));
  ASSERT_TRUE(peer.Recv(&d, 3000));
  EXPECT_EQ(d, MakePDU(3, FLAG_EOF_ACK));
  EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  EXPECT_TRUE(WaitForCount([this] { return Stderr(); }, kReportHead, 1, 3000)) << Stderr();
  EXPECT_EQ(ReadFile(dir_.file("same.txt")), DataFor(0));
}

// ---- Data phase ----

TEST_F(ServerTest, WorkedExampleOneLostPdu) {
  Client c(server_.port());
  Open(&c, "example1");
  // A reply number is spent only when something is sent: after SREJ 3 come three silent steps, and
  // the next reply is 4. The second copy of PDU 2 draws two replies, one for the finished flush
  // and one for the copy itself, both asking for 6.
  RunScript(&c, {
                    Data(0), Rr(1, 1),    //
                    Data(1), Rr(2, 2),    //
                    Data(3), Srej(3, 2),  // gap at 2: buffering
                    Data(4), Quiet(),     //
                    Data(5), Quiet(),     // the buffer of 4 slots is full
                    Data(2), Quiet(),     // written; flushing waits for a datagram
                    Data(2),              // the client's retransmission wakes it
                    Rr(4, 6),             // 3, 4, 5 written
                    Rr(5, 6),             // the retransmission itself
                });
  // Read while the transfer is still open, so the payloads must have reached the file by the time
  // their replies arrive, not only when it is closed.
  EXPECT_EQ(ReadFile(dir_.file("example1")), DataRange(0, 6));
  CloseNormally(&c, 6, 6);
}

TEST_F(ServerTest, WorkedExampleTwoGaps) {
  Client c(server_.port());
  Open(&c, "example2");
  // PDU 5 arrives while 4 is missing too, yet only the gap at 2 is asked for at first. The SREJ
  // for 4 comes when the flush reaches its marker, after writing 3. That wake therefore draws
  // three replies (4, 5, 6), and the second, which empties the buffer, only two (7, 8).
  RunScript(&c, {
                    Data(0),    Rr(1, 1),    //
                    Data(1),    Rr(2, 2),    //
                    Data(3),    Srej(3, 2),  //
                    Data(5),    Quiet(),     // gap marker at 4
                    Data(2),    Quiet(),     // flushing
                    Data(2),                 // wakes the flush: 3 written, stops at 4
                    Srej(4, 4), Rr(5, 4),    //
                    Rr(6, 4),                // the retransmission of 2
                    Data(4),    Quiet(),     // written; flushing
                    Data(4),                 // wakes the flush: 5 written
                    Rr(7, 6),                //
                    Rr(8, 6),                // the retransmission of 4
                });
  EXPECT_EQ(ReadFile(dir_.file("example2")), DataRange(0, 6));
  CloseNormally(&c, 6, 9);
}

TEST_F(ServerTest, DuplicatesAreAnsweredAndNotWrittenAgain) {
  Client c(server_.port());
  Open(&c, "dups");
  // While a gap is open, a copy of a PDU above the expected number gets no answer, but one below
  // it gets an RR. The flush is woken here by an old PDU 0, so the waking datagram need not be a
  // copy of the one that closed the gap.
  RunScript(&c, {
                    Data(0),  Rr(1, 1),    //
                    Data(0),  Rr(2, 1),    // in order: RR repeats expected
                    Data(2),  Srej(3, 1),  //
                    Data(3),  Quiet(),     //
                    Data(2),  Quiet(),     // a second copy of a buffered PDU
                    Data(3),  Quiet(),     //
                    Data(0),  Rr(4, 1),    // below expected while buffering
                    Data(1),  Quiet(),     //
                    Data(0),               // wakes the flush
                    Rr(5, 4), Rr(6, 4),    //
                });
  EXPECT_EQ(ReadFile(dir_.file("dups")), DataRange(0, 4));
}

TEST_F(ServerTest, AnyFlagButEofIsDataInDataPhase) {
  Client c(server_.port());
  Open(&c, "flags");
  const flag_t flags[] = {FLAG_FNAME, FLAG_FNAME_RESP, FLAG_EOF_ACK,         FLAG_RR,
                          FLAG_SREJ,  FLAG_RESENT,     FLAG_TIMEOUT_RESENT2, 255};
  std::string want;
  // Serves as both the PDU to send and, once incremented, the number of the reply and the PDU it
  // asks for. They agree only because each PDU arrives in order and draws exactly one RR: data 0
  // is answered by reply 1 asking for 1.
  uint32_t n = 0;
  for (flag_t f : flags) {
    SCOPED_TRACE(int(f));
    c.SendData(n, DataFor(n), f);
    want += DataFor(n);
    n++;
    ASSERT_TRUE(c.ExpectReply(n, FLAG_RR, n));
  }
  // An empty payload in order moves on and writes nothing.
  c.SendData(n, "");
  n++;
  ASSERT_TRUE(c.ExpectReply(n, FLAG_RR, n));
  EXPECT_EQ(ReadFile(dir_.file("flags")), want);
}

TEST_F(ServerTest, OversizedPayloadAheadOfGapIsAskedForAgain) {
  Client c(server_.port());
  Open(&c, "oversized", 4, 10);
  // With a buffer size of 10, p0 and p1 fill a slot exactly and p2 is 15 bytes too long for one.
  const std::string p0(10, 'a'), p1(10, 'b'), p2(25, 'c');
  c.SendData(0, p0);
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  c.SendData(2, p2);  // does not fit a slot: not kept
  ASSERT_TRUE(c.ExpectReply(2, FLAG_SREJ, 1));
  c.SendData(1, p1);
  ASSERT_TRUE(c.ExpectSilence());
  c.SendData(1, p1);  // wakes the flush, which finds 2 still missing
  // Nothing was kept for PDU 2, not even a gap marker, so the flush answers with an RR for 2
  // rather than an SREJ. The second RR answers the repeated PDU 1.
  ASSERT_TRUE(c.ExpectReply(3, FLAG_RR, 2));
  ASSERT_TRUE(c.ExpectReply(4, FLAG_RR, 2));
  c.SendData(2, p2);  // in order it is written whole
  ASSERT_TRUE(c.ExpectReply(5, FLAG_RR, 3));
  EXPECT_EQ(ReadFile(dir_.file("oversized")), p0 + p1 + p2);
}

TEST_F(ServerTest, PduBeyondWindowIsNotKept) {
  Client c(server_.port());
  Open(&c, "beyond", 2, 1000);
  // PDU 5 lies beyond a window of 2: the buffer keeps gap markers for 3
  // and 4 only, and the receiver goes on asking for what it expects.
  RunScript(&c, {
                    Data(0),    Rr(1, 1),              //
                    Data(5),    Srej(2, 1),            //
                    Data(1),    Quiet(),               //
                    Data(1),                           // wakes the flush: stops at 3
                    Srej(3, 2), Rr(4, 2),   Rr(5, 2),  //
                    Data(2),    Quiet(),               //
                    Data(2),                           // stops at 4
                    Srej(6, 3), Rr(7, 3),   Rr(8, 3),  //
                    Data(3),    Quiet(),               //
                    Data(3),                           // the buffer is empty
                    Rr(9, 4),   Rr(10, 4),             //
                    Data(4),    Rr(11, 5),             //
                    Data(5),    Rr(12, 6),             //
                });
  EXPECT_EQ(ReadFile(dir_.file("beyond")), DataRange(0, 6));
}

// Junk in the data phase: no reply, no change of state; the next good PDU
// gets the next reply number.
TEST_F(ServerTest, CorruptAndShortDatagramsAreIgnored) {
  Client c(server_.port());
  Open(&c, "junk");
  c.SendData(0, DataFor(0));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));

  std::vector<uint8_t> flipped = MakePDU(1, FLAG_DATA, DataFor(1));
  // Byte 20 is in the payload and byte 4 of the EOF below is in the checksum field, so damage to
  // the data and damage to the checksum itself are both covered.
  flipped[20] ^= 0x10;
  std::vector<uint8_t> badEof = MakePDU(1, FLAG_EOF);
  badEof[4] ^= 0xFF;
  // 1500 bytes whose checksum holds over all of them; the receive keeps
  // only the first 1407.
  std::vector<uint8_t> tooLong(1500, 'z');
  EncodeFixed32BE(tooLong.data(), 1);
  // The checksum has to be computed with its own field at zero. The result is then copied in as it
  // is, with no byte swap.
  tooLong[4] = tooLong[5] = 0;
  tooLong[6] = FLAG_DATA;
  uint16_t sum = in_cksum(tooLong.data(), static_cast<int>(tooLong.size()));
  memcpy(tooLong.data() + 4, &sum, 2);
  // Guards the test itself: if the first kMaxPDU bytes happened to pass the checksum as well, the
  // shortened datagram would count as a good PDU 1 and the case would prove nothing.
  ASSERT_NE(in_cksum(tooLong.data(), kMaxPDU), 0);
  struct Case {
    const char *what;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"flipped bit", flipped},
      {"EOF with bad checksum", badEof},
      // Right after a rejected EOF: a short datagram must not be read with
      // the leftover flag byte of the one before.
      {"6 bytes with good checksum", {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {"2 bytes with good checksum", {0xFF, 0xFF}},
      {"3 bytes", {0x00, 0x00, 0x00}},
      {"empty", {}},
      {"longer than a PDU", tooLong},
      {"seq 2^31", MakePDU(0x80000000u, FLAG_DATA, DataFor(1))},
      {"seq 2^32-1", MakePDU(0xFFFFFFFFu, FLAG_DATA, DataFor(1))},
      {"EOF seq 2^31", MakePDU(0x80000000u, FLAG_EOF)},
  };
  // The cases run one after another on the same child, so leftovers of one datagram could affect
  // the next. The closing exchange shows that none did: PDU 1 is still the one expected, and its
  // reply is number 2, right after the first.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    c.SendToChild(k.datagram);
    EXPECT_TRUE(c.ExpectSilence());
  }
  c.SendData(1, DataFor(1));
  ASSERT_TRUE(c.ExpectReply(2, FLAG_RR, 2));
  EXPECT_EQ(ReadFile(dir_.file("junk")), DataRange(0, 2));
  CloseNormally(&c, 2, 3);
}

TEST_F(ServerTest, StrangerAtChildPortIsIgnored) {
  Client c(server_.port());
  Open(&c, "private");
  UdpPeer stranger;
  // The stranger's PDUs carry exactly the numbers the child expects next. If the sender were not
  // checked they would be written to the file, or would end the transfer in the case of the EOF.
  stranger.SendTo(c.childPort(), MakePDU(0, FLAG_DATA, "intruder"));
  EXPECT_TRUE(c.ExpectSilence());
  c.SendData(0, DataFor(0));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  stranger.SendTo(c.childPort(), MakePDU(1, FLAG_DATA, "intruder"));
  stranger.SendTo(c.childPort(), MakePDU(1, FLAG_EOF));
  // The silence is checked at the real client, since a child that took the stranger's PDU might
  // send the reply there. The stranger's own socket is checked further down.
  EXPECT_TRUE(c.ExpectSilence());
  c.SendData(1, DataFor(1));
  ASSERT_TRUE(c.ExpectReply(2, FLAG_RR, 2));

  std::vector<uint8_t> d;
  EXPECT_FALSE(stranger.Recv(&d, 100)) << "the stranger got a reply";
  EXPECT_EQ(ReadFile(dir_.file("private")), DataRange(0, 2));
  CloseNormally(&c, 2, 3);
}

TEST_F(ServerTest, Ipv4LoopbackTransfer) {
  Client c(server_.port(), /*ipv6=*/false);
  Open(&c, "v4");
  // The same gap and flush as over IPv6: replies 1 to 4 are used here, so the EOF acknowledgements
  // start at 5.
  RunScript(
      &c, {Data(0), Rr(1, 1), Data(2), Srej(2, 1), Data(1), Quiet(), Data(1), Rr(3, 3), Rr(4, 3)});
  CloseNormally(&c, 3, 5);
  EXPECT_EQ(ReadFile(dir_.file("v4")), DataRange(0, 3));
}

// ---- EOF handshake ----

TEST_F(ServerTest, EofHandshakeClosesFileAndReports) {
  Client c(server_.port());
  Open(&c, "eof");
  c.SendData(0, DataFor(0));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  CloseNormally(&c, 1, 2);
  // The exchange ends with the second acknowledgement; a third would be caught here.
  EXPECT_TRUE(c.ExpectSilence());
  EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  EXPECT_EQ(ReadFile(dir_.file("eof")), DataFor(0));

  ASSERT_TRUE(WaitForCount([this] { return Stderr(); }, kReportHead, 1, 3000)) << Stderr();
  std::string err = Stderr();
  // LEN 16 is the 7-byte header, 6 bytes of window and buffer size, and the 3-byte name "eof". The
  // four messages sent are the response, one RR and two EOF acknowledgements. MSG# counts from 1
  // and SEQ# from 0, so message 4 has sequence number 3.
  EXPECT_NE(err.find("RECV          SEQ#   0 LEN   16 FLAGS  8 "), std::string::npos) << err;
  EXPECT_NE(err.find("SEND MSG#   1 SEQ#   0 LEN   11 FLAGS  9 "), std::string::npos) << err;
  EXPECT_NE(err.find("SEND MSG#   4 SEQ#   3 LEN    7 FLAGS 11 "), std::string::npos) << err;
  EXPECT_NE(err.find("  Msgs (Total)       :     4\n"), std::string::npos) << err;
  EXPECT_EQ(CountOf(err, kReportHead), 1u);
  EXPECT_EQ(Stdout().find("Expected EOF Ack"), std::string::npos);
}

TEST_F(ServerTest, EofAnsweredWithEofIsReportedAndAcknowledged) {
  Client c(server_.port());
  Open(&c, "eofeof");
  c.SendToChild(MakePDU(0, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(1));
  // The answer to the first acknowledgement should be an EOF_ACK. A valid PDU with another flag is
  // reported on stdout but still ends the exchange with the second acknowledgement.
  c.SendToChild(MakePDU(1, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(2));
  EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  std::string out = Stdout();
  EXPECT_EQ(CountOf(out, "Expected EOF Ack (11), got 10\n"), 1u) << out;
  // The child does not print again what the parent printed before the fork.
  EXPECT_EQ(CountOf(out, "Server using Port #: "), 1u) << out;
}

TEST_F(ServerTest, CorruptAnswerToEofAckIsNotTheAnswer) {
  Client c(server_.port());
  Open(&c, "eofjunk");
  c.SendToChild(MakePDU(0, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(1));
  std::vector<uint8_t> bad = MakePDU(1, FLAG_EOF_ACK);
  // Byte 6 is the flag: 11 becomes 10, which turns the EOF_ACK into an EOF while the checksum
  // stays that of the original. If it were accepted, the child would answer and the silence check
  // would fail.
  bad[6] ^= 0x01;
  c.SendToChild(bad);
  c.SendToChild({0xFF, 0xFF});
  EXPECT_TRUE(c.ExpectSilence());
  // This datagram has a valid checksum, so it does count as the answer, with the wrong flag. The
  // line counted below names flag 3, not the 10 of the corrupt one, which shows which datagram was
  // taken.
  c.SendToChild(MakePDU(1, FLAG_DATA, "late"));
  ASSERT_TRUE(c.ExpectEofAck(2));
  EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  EXPECT_EQ(CountOf(Stdout(), "Expected EOF Ack (11), got 3\n"), 1u) << Stdout();
}

TEST_F(ServerTest, EofWhileGapIsOpenDropsBufferedData) {
  Client c(server_.port());
  Open(&c, "gapeof");
  // PDUs 2 and 3 are held back behind the missing 1 when the EOF arrives. They must not reach the
  // file, where they would directly follow PDU 0 with nothing to show the hole.
  RunScript(&c, {Data(0), Rr(1, 1), Data(2), Srej(2, 1), Data(3), Quiet()});
  CloseNormally(&c, 4, 3);
  EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  EXPECT_EQ(ReadFile(dir_.file("gapeof")), DataFor(0));
}

// ---- Command line ----

TEST(ServerCommandLine, UsageAndExitStatus) {
  const std::string usage = "Usage " + ServerBin() + " error-rate [optional port number]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool onStdout;
  } cases[] = {
      {{}, 255, false},
      {{"0", "0", "extra"}, 255, false},
      {{"0.1", "1", "2", "3"}, 255, false},
      {{"-h"}, 0, true},
      {{"--help"}, 0, true},
  };
  for (const Case &k : cases) {
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    TempDir dir;
    Process p(argv, dir.path());
    ASSERT_EQ(p.Wait(5000), k.status);
    // Bad usage prints the line alone; the help starts with it.
    std::string out = k.onStdout ? p.Stdout() : p.Stderr();
    EXPECT_EQ(k.onStdout ? out.substr(0, usage.size()) : out, usage);
    // The other stream has to stay empty: help goes to stdout only, bad usage to stderr only.
    EXPECT_EQ(k.onStdout ? p.Stderr() : p.Stdout(), "");
  }
}

// A port or error rate that is not what it should be is refused with a
// line that names it, before anything is bound.
TEST(ServerCommandLine, BadPortOrRateIsRefused) {
  // The values are ones a loose conversion would let through: 65536 becomes 0 in 16 bits and 70000
  // becomes 4464, strtol skips the blank in " 80" and stops quietly at the x in "80x", and nan is
  // neither below 0 nor above 1. "-0.1" and "-1" also begin with a dash, yet must be reported as a
  // bad rate and a bad port, not as unknown options.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"0", "99999"}, "server: bad port '99999': give a whole number from 0 to 65535\n"},
      {{"0", "70000"}, "server: bad port '70000': give a whole number from 0 to 65535\n"},
      {{"0", "65536"}, "server: bad port '65536': give a whole number from 0 to 65535\n"},
      {{"0", "-1"}, "server: bad port '-1': give a whole number from 0 to 65535\n"},
      {{"0", "notaport"}, "server: bad port 'notaport': give a whole number from 0 to 65535\n"},
      {{"0", "80x"}, "server: bad port '80x': give a whole number from 0 to 65535\n"},
      {{"0", ""}, "server: bad port '': give a whole number from 0 to 65535\n"},
      {{"0", " 80"}, "server: bad port ' 80': give a whole number from 0 to 65535\n"},
      {{"abc"}, "server: bad error rate 'abc': give a number from 0 to 1\n"},
      {{"1.5"}, "server: bad error rate '1.5': give a number from 0 to 1\n"},
      {{"-0.1"}, "server: bad error rate '-0.1': give a number from 0 to 1\n"},
      {{"nan"}, "server: bad error rate 'nan': give a number from 0 to 1\n"},
      {{"0.1x", "0"}, "server: bad error rate '0.1x': give a number from 0 to 1\n"},
      {{""}, "server: bad error rate '': give a number from 0 to 1\n"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    SCOPED_TRACE(k.line);
    TempDir dir;
    Process p(argv, dir.path());
    ASSERT_EQ(p.Wait(5000), 255);
    EXPECT_EQ(p.Stderr(), k.line);
    // The port line is printed by a server that has its socket, so its absence shows that the
    // refusal came first.
    EXPECT_EQ(p.Stdout().find("Server using Port"), std::string::npos) << p.Stdout();
  }
  // The edges of both ranges are taken.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"1", "0"}, std::vector<std::string>{"0.0", "00"}}) {
    // "00" is a port with a leading zero and still counts as 0, which lets the system choose a
    // free port.
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    TempDir dir;
    Process p(argv, dir.path());
    EXPECT_TRUE(p.WaitForStdout("Server using Port #: ", 5000)) << p.Stderr();
  }
}

// Finds a free port by binding a probe socket to port 0 and asking which port the kernel chose,
// then gives that number to the server.
TEST(ServerCommandLine, GivenPortIsBound) {
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len), 0);
  int port = ntohs(a.sin6_port);
  // The probe has to let go of the port before the server starts, or the server's own bind would
  // find the address in use.
  close(probe);

  TempDir dir;
  Process p({ServerBin(), "0", std::to_string(port)}, dir.path());
  // The newline is part of the expected text, so a longer number that merely begins with the same
  // digits does not match.
  ASSERT_TRUE(p.WaitForStdout("Server using Port #: " + std::to_string(port) + "\n", 5000))
      << p.Stdout() << p.Stderr();
  Client c(port);
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(0, 1000, "x", &resp));  // refused: the child ends at once
  EXPECT_EQ(Payload32(resp), static_cast<uint32_t>(EINVAL));
  EXPECT_TRUE(WaitChildCount(p.pid(), 0, 3000));
}

}  // namespace
}  // namespace vxtest
