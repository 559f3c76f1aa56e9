// The fault engine over loopback UDP and a local stream pair: what arrives,
// what the trace says, what the send returns, and how the generator is
// consumed.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "libtestutil.h"
#include "libvornex/FaultEngine.h"
#include "libvornex/MsgEvents/faultDiscard.h"
#include "libvornex/MsgEvents/faultGarble.h"
#include "libvornex/MsgEvents/statTally.h"
#include "libvornex/vornex.h"

using namespace vornex;  // the library's internals

namespace {

// Records what it saw in a shared log and returns a fixed result; may lower
// the copy's length.
class ProbeEvent : public IMsgEvent {
 public:
  // A lowerTo of 0 leaves the length alone, so a probe cannot be used to cut a message to nothing.
  ProbeEvent(const std::string &name, int result, std::vector<std::string> *log,
             unsigned long lowerTo = 0)
      : name_(name), result_(result), log_(log), lowerTo_(lowerTo) {}
  // Logging the deletion lets a test check destruction order; the log must therefore outlive
  // whatever owns the event.
  ~ProbeEvent() override { log_->push_back("delete " + name_); }
  int run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool runFlag) override {
    // Reads the first byte of the copy, so the message must not be empty. That byte is the top
    // byte of the big-endian sequence number, hence "first=0" for the small numbers used in these
    // tests.
    log_->push_back(name_ + " " + std::to_string(msgNum) + " " + std::to_string(*msgLen) +
                    (runFlag ? " run" : " norun") +
                    " first=" + std::to_string(static_cast<uint8_t *>(*msgData)[0]));
    if (lowerTo_ != 0) *msgLen = lowerTo_;
    return result_;
  }
  int report() override { return 0; }
  const char *getName() override { return name_.c_str(); }

 private:
  std::string name_;
  int result_;
  std::vector<std::string> *log_;
  unsigned long lowerTo_;
};

// Builds the part of a datagram trace line that comes before the flag label. The trailing space
// belongs to it: the labels that follow start with two spaces of their own, so three appear in the
// output.
std::string SendHead(unsigned msg, uint32_t seq, unsigned len, int flag) {
  char b[96];
  snprintf(b, sizeof(b), "SEND MSG# %3u SEQ# %3u LEN %4u FLAGS %2d ", msg, seq, len, flag);
  return b;
}

// Every test gets a fresh engine, so its message numbers start at 1. Members are destroyed in
// reverse order, which is why the position of log_ matters.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : level_(1) {}

  // Reports d.size() as the caller's length. An empty vector must not be passed: a zero length
  // ends the process, as the exit tests below show.
  ssize_t Send(const std::vector<uint8_t> &d) {
    return engine_.sendto_Err(net_.tx(), d.data(), d.size(), 0, net_.dest(), net_.destLen());
  }

  vxlib::ScopedDbgLevel level_;
  std::vector<std::string> log_;  // outlives the engine, whose events log
  FaultEngine engine_;
  vxlib::Loopback net_;
};

TEST_F(EngineTest, CleanSendArrivesIntactAndIsTraced) {
  std::vector<uint8_t> pdu = vxtest::MakePDU(26, FLAG_DATA, "hello");
  vxlib::StderrCapture cap;
  ssize_t r = Send(pdu);
  std::string err = cap.Finish();
  EXPECT_EQ(static_cast<ssize_t>(pdu.size()), r);
  // The header takes 7 bytes (4 sequence, 2 checksum, 1 flag), so "hello" makes a PDU of 7 + 5 =
  // 12.
  EXPECT_EQ(SendHead(1, 26, 12, 3) + "  -Data #:   26\n", err);
  auto got = net_.Drain();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(pdu, got[0]);
}

// The header carries sequence number 9 and the payload carries 70000, so each label shows which of
// the two it prints: data flags take the header's number, RR and SREJ the one in the payload.
// Flags without a label of their own fall back to "User defined".
TEST_F(EngineTest, FlagLabels) {
  struct Case {
    int flag;
    std::string label;
  } cases[] = {
      {0, "  -User defined "},
      {1, "  -SETUP Init    "},
      {2, "  -SETUP Response"},
      {3, "  -Data #:    9"},
      {16, "  -Data #:    9"},
      {4, "  -Resent Data #:    9"},
      {17, "  -Resent Data #:    9"},
      {5, "  -RR #:   70000"},
      {6, "  -SREJ #: 70000"},
      {7, "  -Timeout resent data #:    9"},
      {18, "  -Timeout resent data #:    9"},
      {8, "  -FNAME request"},
      {9, "  -FNAME response"},
      {10, "  -User defined "},
      {11, "  -User defined "},
      {12, "  -User defined "},
      {15, "  -User defined "},
      {19, "  -User defined "},
      {255, "  -User defined "},
  };
  unsigned msg = 0;
  for (const Case &c : cases) {
    std::string payload(4, '\0');
    // Fills exactly the four bytes allocated above, in network order, since the trace decodes the
    // payload number as big-endian.
    EncodeFixed32BE(reinterpret_cast<uint8_t *>(&payload[0]), 70000);
    std::vector<uint8_t> pdu = vxtest::MakePDU(9, static_cast<flag_t>(c.flag), payload);
    vxlib::StderrCapture cap;
    Send(pdu);
    // The engine is shared by all cases, so the expected message number keeps rising from one case
    // to the next. LEN is 7 + 4 = 11.
    EXPECT_EQ(SendHead(++msg, 9, 11, c.flag) + c.label + "\n", cap.Finish()) << "flag " << c.flag;
  }
}

// A datagram shorter than its header is still sent whole, and the trace fills in zeros for what is
// absent. Bytes 00 00 01 read as 0x00000100, which is 256; payload bytes 01 02 read as 0x01020000.
TEST_F(EngineTest, ShortDatagramTracesMissingBytesAsZero) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string line;
  } cases[] = {
      // Three bytes: sequence number from the bytes present, flag 0.
      {{0x00, 0x00, 0x01}, SendHead(1, 256, 3, 0) + "  -User defined \n"},
      // An RR of 9 bytes: the payload number has two of its four bytes.
      {{0, 0, 0, 1, 0, 0, 5, 0x01, 0x02},
       SendHead(2, 1, 9, 5) + "  -RR #:   " + std::to_string(0x01020000u) + "\n"},
  };
  // The order of the cases matters, because their expected lines hold message numbers 1 and 2.
  for (const Case &c : cases) {
    vxlib::StderrCapture cap;
    EXPECT_EQ(static_cast<ssize_t>(c.bytes.size()), Send(c.bytes));
    EXPECT_EQ(c.line, cap.Finish());
  }
  auto got = net_.Drain();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(cases[0].bytes, got[0]);
}

// Datagram and stream sends draw from one counter: the sends are numbered 1, 2 and 3, and the
// receive between the last two takes no number.
TEST_F(EngineTest, MessageNumbersCountSendsOfBothKindsButNotReceives) {
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
  std::vector<uint8_t> pdu = vxtest::MakePDU(4, FLAG_EOF_ACK);
  vxlib::StderrCapture cap;
  Send(pdu);
  EXPECT_EQ(7, engine_.send_Err(sp[0], pdu.data(), pdu.size(), 0));
  uint8_t buf[64];
  EXPECT_EQ(7, engine_.recv_Mod(sp[1], buf, sizeof(buf), 0));
  Send(pdu);
  std::string err = cap.Finish();
  // The three line formats differ on purpose in this check: the stream send has no "SEND" and says
  // "FLAG", while the receive has "FLAGS" and no message number.
  EXPECT_EQ(SendHead(1, 4, 7, 11) + "  -User defined \n" +
                "MSG#   2 SEQ#   4 LEN    7 FLAG 11   -User defined \n" +
                "RECV         SEQ#   4 LEN    7 FLAGS 11   -User defined \n" +
                SendHead(3, 4, 7, 11) + "  -User defined \n",
            err);
  EXPECT_EQ(3u, engine_.getMsgCount());
  close(sp[0]);
  close(sp[1]);
}

TEST_F(EngineTest, ReceiveTracesAndMarksCorruptionWithoutChangingData) {
  std::vector<uint8_t> good = vxtest::MakePDU(2, FLAG_RR, std::string("\0\0\0\7", 4));
  std::vector<uint8_t> bad = good;
  // Flips one bit in the second payload byte without updating the checksum. The payload number
  // becomes 0x00400007, or 4194311, which is what the second trace line shows.
  bad[8] ^= 0x40;
  // Plain sendto bypasses the engine, so the corruption reaches the receiver as built and the
  // message count stays 0.
  ASSERT_TRUE(sendto(net_.tx(), good.data(), good.size(), 0, net_.dest(), net_.destLen()) == 11);
  ASSERT_TRUE(sendto(net_.tx(), bad.data(), bad.size(), 0, net_.dest(), net_.destLen()) == 11);
  uint8_t b1[64], b2[64];
  struct sockaddr_storage from;
  // Must hold the size of the address buffer before the call, since recvfrom takes it as the limit
  // for what it writes there.
  unsigned fromLen = sizeof(from);
  vxlib::StderrCapture cap;
  EXPECT_EQ(11, engine_.recvfrom_Mod(net_.rx(), b1, sizeof(b1), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLen));
  // Null address and length are accepted when the caller does not want to know the sender.
  EXPECT_EQ(11, engine_.recvfrom_Mod(net_.rx(), b2, sizeof(b2), 0, nullptr, nullptr));
  EXPECT_EQ(
      "RECV          SEQ#   2 LEN   11 FLAGS  5   -RR #:      7\n"
      "RECV          SEQ#   2 LEN   11 FLAGS  5   -RR #:   4194311 - RECV Corrupted packet\n",
      cap.Finish());
  EXPECT_EQ(good, std::vector<uint8_t>(b1, b1 + 11));
  // The damaged bytes are handed over as received; corruption is only reported in the trace, and
  // the return value is still the full 11.
  EXPECT_EQ(bad, std::vector<uint8_t>(b2, b2 + 11));
  EXPECT_EQ(0u, engine_.getMsgCount());
}

// The stream trace is spaced differently from the datagram one: one space fewer after "RECV" and
// one more before the corruption marker.
TEST_F(EngineTest, StreamReceiveMarkerHasTwoSpaces) {
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
  std::vector<uint8_t> bad = vxtest::MakePDU(1, FLAG_DATA, "ab");
  // Replaces the first payload byte, at offset 7 just past the header, after the checksum has been
  // computed.
  bad[7] = 'x';
  ASSERT_EQ(9, write(sp[0], bad.data(), bad.size()));
  uint8_t buf[64];
  vxlib::StderrCapture cap;
  EXPECT_EQ(9, engine_.recv_Mod(sp[1], buf, sizeof(buf), 0));
  EXPECT_EQ("RECV         SEQ#   1 LEN    9 FLAGS  3   -Data #:    1  - RECV Corrupted packet\n",
            cap.Finish());
  close(sp[0]);
  close(sp[1]);
}

TEST_F(EngineTest, FailedReceiveIsTracedAndPassedBack) {
  uint8_t buf[16] = {0};
  vxlib::StderrCapture cap;
  // Cleared first so that the EBADF checked below must come from this call, and must also survive
  // the tracing done after it.
  errno = 0;
  // The -1 result is traced as an unsigned 32-bit length, which gives 4294967295.
  EXPECT_EQ(-1, engine_.recvfrom_Mod(-1, buf, sizeof(buf), 0, nullptr, nullptr));
  EXPECT_EQ(EBADF, errno);
  // Nothing was received: no header bytes are read, the checksum of nothing
  // is not 0.
  EXPECT_EQ(
      "RECV          SEQ#   0 LEN 4294967295 FLAGS  0   -User defined  - RECV Corrupted packet\n",
      cap.Finish());
}

// A swallowed datagram looks like a successful send to the caller: the full 11 comes back although
// nothing leaves the socket.
TEST_F(EngineTest, SwallowReportsCallersLengthAndSendsNothing) {
  // The engine takes ownership of an added event and deletes it in its destructor, so events are
  // created with new and not deleted here.
  engine_.addMsgEvent_Standard(new faultDiscard());
  std::vector<uint8_t> pdu = vxtest::MakePDU(5, FLAG_SREJ, std::string("\0\0\0\3", 4));
  vxlib::StderrCapture cap;
  EXPECT_EQ(11, Send(pdu));
  EXPECT_EQ(SendHead(1, 5, 11, 6) + "  -SREJ #:    3 - DROPPED \n", cap.Finish());
  EXPECT_TRUE(net_.Drain().empty());
}

// A result of 2 from a standard event means swallow. It ends the standard chain, so "after" is
// never logged, but the random stage still sees the message. The random event's result of 1 does
// not undo the swallow.
TEST_F(EngineTest, SwallowStopsStandardChainButRandomStageStillRuns) {
  engine_.addMsgEvent_Standard(new ProbeEvent("first", 0, &log_));
  engine_.addMsgEvent_Standard(new ProbeEvent("eater", 2, &log_));
  engine_.addMsgEvent_Standard(new ProbeEvent("after", 0, &log_));
  engine_.addMsgEvent_Random(new ProbeEvent("random", 1, &log_));
  // Every draw lies below 1, so this rate makes the random stage fire for every message.
  engine_.setErrorRate(1.0f);
  std::vector<uint8_t> pdu = vxtest::MakePDU(1, FLAG_DATA, "x");
  vxlib::StderrCapture cap;
  EXPECT_EQ(8, Send(pdu));
  cap.Finish();
  // Checked while the engine is alive; its destructor would add "delete" entries to the same log.
  EXPECT_EQ((std::vector<std::string>{"first 1 8 run first=0", "eater 1 8 run first=0",
                                      "random 1 8 run first=0"}),
            log_);
  EXPECT_TRUE(net_.Drain().empty());
}

TEST_F(EngineTest, GarbleSendsChangedCopyAndLeavesCallerBufferIntact) {
  engine_.addMsgEvent_Random(new faultGarble());
  engine_.setErrorRate(1.0f);
  std::vector<uint8_t> pdu = vxtest::MakePDU(3, FLAG_DATA, "payload bytes");
  // Kept apart from pdu so that a fault applied to the caller's buffer instead of the engine's
  // copy would show up.
  const std::vector<uint8_t> original = pdu;
  vxlib::StderrCapture cap;
  EXPECT_EQ(static_cast<ssize_t>(pdu.size()), Send(pdu));
  EXPECT_EQ(SendHead(1, 3, 20, 3) + "  -Data #:    3 - FLIPPED BITS \n", cap.Finish());
  EXPECT_EQ(original, pdu);
  auto got = net_.Drain();
  ASSERT_EQ(1u, got.size());
  ASSERT_EQ(pdu.size(), got[0].size());
  int differing = 0;
  for (size_t i = 0; i < pdu.size(); i++) {
    if (got[0][i] != pdu[i]) {
      differing++;
      // The damaged byte has all eight bits inverted, for example 0x70 becomes 0x8f.
      EXPECT_EQ(0xff, got[0][i] ^ pdu[i]);
    }
  }
  EXPECT_EQ(1, differing);
  // An intact PDU sums to 0 with its checksum field included, so a non-zero sum means the
  // receiving side can detect the damage.
  EXPECT_NE(0, in_cksum(got[0].data(), static_cast<int32_t>(got[0].size())));
}

// Among positive results only 2 has been seen to swallow; these other values let the datagram
// through.
TEST_F(EngineTest, OtherPositiveResultsAreTransmitted) {
  for (int result : {1, 3, 17}) {
    // A separate engine for each result keeps the events from piling up in one chain.
    FaultEngine engine;
    engine.addMsgEvent_Standard(new ProbeEvent("odd", result, &log_));
    std::vector<uint8_t> pdu = vxtest::MakePDU(1, FLAG_DATA, "abc");
    vxlib::StderrCapture cap;
    EXPECT_EQ(10,
              engine.sendto_Err(net_.tx(), pdu.data(), pdu.size(), 0, net_.dest(), net_.destLen()));
    cap.Finish();
    // Draining inside the loop keeps one pass's datagram from being counted in the next.
    EXPECT_EQ(1u, net_.Drain().size()) << "result " << result;
  }
}

// The event cuts the copy from 17 bytes to 7, leaving just the header on the wire, while the
// caller is told that all 17 were sent.
TEST_F(EngineTest, LoweredCopyLengthIsSentButCallersLengthReported) {
  engine_.addMsgEvent_Standard(new ProbeEvent("cut", 1, &log_, 7));
  std::vector<uint8_t> pdu = vxtest::MakePDU(8, FLAG_DATA, "0123456789");
  vxlib::StderrCapture cap;
  EXPECT_EQ(17, Send(pdu));
  cap.Finish();
  auto got = net_.Drain();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::vector<uint8_t>(pdu.begin(), pdu.begin() + 7), got[0]);
}

// Stand-ins for the transmit call.
ssize_t ShortSendto(int, const void *, size_t len, int, const struct sockaddr *, socklen_t) {
  return static_cast<ssize_t>(len) - 3;
}
ssize_t FailingSendto(int, const void *, size_t, int, const struct sockaddr *, socklen_t) {
  errno = ENOBUFS;
  return -1;
}

// A length lowered by an event is hidden from the caller, but the transmit call's own shortfall is
// not: 13 bytes less 3 gives 10. A failure comes back as -1 with errno untouched.
TEST_F(EngineTest, ShortOrFailedTransmissionIsPassedBack) {
  std::vector<uint8_t> pdu = vxtest::MakePDU(1, FLAG_DATA, "abcdef");
  // The fields are filled by position: sendto, send, recvfrom, recv. Only the first is replaced.
  FaultEngineSysCalls calls = {ShortSendto, ::send, ::recvfrom, ::recv};
  engine_.setSysCalls(calls);
  vxlib::StderrCapture cap;
  EXPECT_EQ(10, Send(pdu));
  calls.sendto = FailingSendto;
  // Installed again after the change, so the test does not depend on whether the engine keeps a
  // copy of the table.
  engine_.setSysCalls(calls);
  errno = 0;
  EXPECT_EQ(-1, Send(pdu));
  EXPECT_EQ(ENOBUFS, errno);
  cap.Finish();
}

// Any negative result from a standard event turns into -1 for the caller; the event's own -5 is
// not passed on. Two error lines follow, the first naming the event and the second naming the
// send.
TEST_F(EngineTest, FailingStandardEventNamesItselfAndFailsTheSend) {
  engine_.addMsgEvent_Standard(new ProbeEvent("broken", -5, &log_));
  engine_.addMsgEvent_Standard(new ProbeEvent("later", 0, &log_));
  std::vector<uint8_t> pdu = vxtest::MakePDU(1, FLAG_DATA, "abc");
  vxlib::StderrCapture cap;
  EXPECT_EQ(-1, Send(pdu));
  std::string err = cap.Finish();
  std::string pid = std::to_string(getpid());
  // No newline separates the trace from the first error, because the trace line is only ended on
  // success. Source line numbers are matched loosely, so edits to the engine do not break the
  // test.
  std::regex want(SendHead(1, 1, 10, 3) +
                  "  -Data #:    1"
                  "  \\(" +
                  pid +
                  "\\)\\(libvornex/FaultEngine\\( *[0-9]+\\)::runMsgEvents - ERROR - "
                  "ErrorCase Run 'broken' Failed\n"
                  "  \\(" +
                  pid +
                  "\\)\\(libvornex/FaultEngine\\( *[0-9]+\\)::sendto_Err   - ERROR - "
                  "prcoessEvents\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  EXPECT_EQ(1u, log_.size());  // "later" never ran
  EXPECT_TRUE(net_.Drain().empty());
}

// Unlike the standard chain, the random stage hands the event's value, here -7, straight to the
// caller.
TEST_F(EngineTest, FailingRandomEventReturnsItsOwnValueWithoutNamingIt) {
  engine_.addMsgEvent_Random(new ProbeEvent("broken", -7, &log_));
  engine_.setErrorRate(1.0f);
  std::vector<uint8_t> pdu = vxtest::MakePDU(1, FLAG_DATA, "abc");
  vxlib::StderrCapture cap;
  EXPECT_EQ(-7, Send(pdu));
  std::string err = cap.Finish();
  EXPECT_EQ(std::string::npos, err.find("ErrorCase")) << err;
  EXPECT_NE(std::string::npos, err.find("::sendto_Err   - ERROR - prcoessEvents\n")) << err;
  // The stream send returns the failure without a line of its own.
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
  vxlib::StderrCapture cap2;
  EXPECT_EQ(-7, engine_.send_Err(sp[0], pdu.data(), pdu.size(), 0));
  // The failed datagram send used up number 1, so this one is 2. The line has no newline, since
  // the failure cuts it short.
  EXPECT_EQ("MSG#   2 SEQ#   1 LEN   10 FLAG  3   -Data #:    1", cap2.Finish());
  close(sp[0]);
  close(sp[1]);
}

// Both forms of null are refused: a null data pointer, and a null pointer to that pointer.
TEST_F(EngineTest, NullDataIsRefusedByProcessEvents) {
  unsigned long len = 4;
  void *data = nullptr;
  vxlib::StderrCapture cap;
  EXPECT_EQ(-1, engine_.processEvents(&data, &len, 1));
  EXPECT_EQ(-1, engine_.processEvents(nullptr, &len, 1));
  std::string err = cap.Finish();
  std::regex line(
      "  \\([0-9]+\\)\\(libvornex/FaultEngine\\( *[0-9]+\\)::processEvents - ERROR - "
      "NULL Pointer\n");
  EXPECT_TRUE(std::regex_match(err.substr(0, err.size() / 2), line)) << err;
  // Equal halves mean the two refusals printed the same text, source line number included.
  EXPECT_EQ(err.substr(0, err.size() / 2), err.substr(err.size() / 2));
}

// A refused event must leave no entry behind, or the next send would run into a null in the chain.
TEST_F(EngineTest, NullEventsAreRefused) {
  EXPECT_EQ(-1, engine_.addMsgEvent_Standard(nullptr));
  EXPECT_EQ(-1, engine_.addMsgEvent_Random(nullptr));
  EXPECT_TRUE(engine_.standardChain().empty());
  EXPECT_TRUE(engine_.randomChain().empty());
}

// Events are added alternately to the two chains, so the expected order cannot come from plain
// reverse insertion: the whole standard chain goes first, then the random one.
TEST(EngineLifetime, DestructorDeletesStandardThenRandomEachLastToFirst) {
  std::vector<std::string> log;
  {
    FaultEngine engine;
    engine.addMsgEvent_Standard(new ProbeEvent("s1", 0, &log));
    engine.addMsgEvent_Random(new ProbeEvent("r1", 0, &log));
    engine.addMsgEvent_Standard(new ProbeEvent("s2", 0, &log));
    engine.addMsgEvent_Random(new ProbeEvent("r2", 0, &log));
  }
  EXPECT_EQ((std::vector<std::string>{"delete s2", "delete s1", "delete r2", "delete r1"}), log);
}

// One draw per datagram, one more when the random stage fires, plus what
// the chosen event draws.
TEST(EngineDraws, GeneratorConsumedInFixedPattern) {
  struct Case {
    const char *name;
    float rate;
    int randomEvents;  // ProbeEvents that draw nothing
    bool garble;       // a faultGarble as the only random event
    // The first draw is made even when the random chain is empty. Firing adds the pick, even with
    // a single event to pick from, and a garble adds one of its own, making 3.
    int drawsPerDatagram;
  } cases[] = {
      {"empty random chain", 1.0f, 0, false, 1},
      {"rate 0 never fires", 0.0f, 2, false, 1},
      {"rate 1 fires, event draws nothing", 1.0f, 2, false, 2},
      {"rate 1 fires a garble", 1.0f, 0, true, 3},
  };
  vxlib::ScopedDbgLevel quiet(0);
  vxlib::Loopback net;
  for (const Case &c : cases) {
    std::vector<std::string> log;
    FaultEngine engine;
    for (int i = 0; i < c.randomEvents; i++) {
      engine.addMsgEvent_Random(new ProbeEvent("e" + std::to_string(i), 0, &log));
    }
    if (c.garble) engine.addMsgEvent_Random(new faultGarble());
    engine.setErrorRate(c.rate);
    // Seeds the process-wide drand48 generator, so nothing else may draw from it between here and
    // the comparison.
    engine.setRandSeed(4242);
    std::vector<uint8_t> pdu = vxtest::MakePDU(1, FLAG_DATA, "abc");
    const int kSends = 5;
    for (int i = 0; i < kSends; i++) {
      engine.sendto_Err(net.tx(), pdu.data(), pdu.size(), 0, net.dest(), net.destLen());
    }
    vxlib::DrawModel m(4242);
    for (int i = 0; i < kSends * c.drawsPerDatagram; i++) m.Next();
    // The model skips what the sends should have used, for example 5 * 3 = 15 draws for the garble
    // case. One draw too many or too few puts the two sequences out of step.
    EXPECT_EQ(m.Next(), drand48()) << c.name;
    if (c.rate == 0.0f) {
      EXPECT_TRUE(log.empty()) << c.name;
    }
    if (c.rate == 1.0f && c.randomEvents > 0) {
      // One event runs per message, so two events in the chain still give 5 entries.
      EXPECT_EQ(static_cast<size_t>(kSends), log.size()) << c.name;
    }
    net.Drain(20);
  }
}

TEST(EngineDraws, RandomEventPickedByTruncatedSecondDraw) {
  vxlib::ScopedDbgLevel quiet(0);
  vxlib::Loopback net;
  std::vector<std::string> log;
  FaultEngine engine;
  for (int i = 0; i < 3; i++) engine.addMsgEvent_Random(new ProbeEvent(std::to_string(i), 0, &log));
  engine.setErrorRate(0.6f);
  engine.setRandSeed(7);
  const int kSends = 30;
  std::vector<std::string> want;
  vxlib::DrawModel m(7);
  for (int i = 1; i <= kSends; i++) {
    std::vector<uint8_t> pdu = vxtest::MakePDU(static_cast<uint32_t>(i), FLAG_DATA, "z");
    engine.sendto_Err(net.tx(), pdu.data(), pdu.size(), 0, net.dest(), net.destLen());
    // The stage fires when the draw is at or below the rate. The second draw is taken only then,
    // so the model must keep it inside the branch to stay in step.
    if (static_cast<float>(m.Next()) <= 0.6f) {
      // Draws lie in [0, 1), so truncation gives 0 to 2: a draw of 0.5 gives 1.5 and picks event
      // 1.
      int index = static_cast<int>(m.Next() * 3);
      want.push_back(std::to_string(index) + " " + std::to_string(i) + " 8 run first=0");
    }
  }
  EXPECT_EQ(want, log);
  // These bounds make sure the seed exercises both outcomes, messages that fire and messages that
  // do not.
  EXPECT_GT(want.size(), 5u);
  EXPECT_LT(want.size(), static_cast<size_t>(kSends));
}

// The process-ending argument checks, each in a forked child.
TEST(EngineExit, BadArgumentsEndTheProcessWithStatusOne) {
  struct Case {
    const char *name;
    const char *function;
    const char *message;
    std::function<void(FaultEngine &, const vxlib::Loopback &)> call;
  } cases[] = {
      {"sendto null buffer", "sendto_Err", "buf pointer == NULL\n",
       [](FaultEngine &e, const vxlib::Loopback &n) {
         e.sendto_Err(n.tx(), nullptr, 5, 0, n.dest(), n.destLen());
       }},
      {"sendto zero length", "sendto_Err", "len == 0: 0\n",
       [](FaultEngine &e, const vxlib::Loopback &n) {
         uint8_t b[8] = {0};
         e.sendto_Err(n.tx(), b, 0, 0, n.dest(), n.destLen());
       }},
      {"sendto null destination", "sendto_Err", "sockaddr pointer == NULL\n",
       [](FaultEngine &e, const vxlib::Loopback &n) {
         uint8_t b[8] = {0};
         e.sendto_Err(n.tx(), b, 8, 0, nullptr, 0);
       }},
      {"send null buffer", "send_Err", "buf pointer == NULL\n",
       [](FaultEngine &e, const vxlib::Loopback &n) { e.send_Err(n.tx(), nullptr, 5, 0); }},
      {"send zero length", "send_Err", "len == 0: 0\n",
       [](FaultEngine &e, const vxlib::Loopback &n) {
         uint8_t b[8] = {0};
         e.send_Err(n.tx(), b, 0, 0);
       }},
  };
  for (const Case &c : cases) {
    vxlib::Loopback net;
    // The child keeps exit(1) from ending the test program. Its engine is a local object, and exit
    // does not run destructors of locals.
    vxlib::ChildResult r = vxlib::RunInChild([&] {
      FaultEngine engine;
      dbg_setlevel(1);
      c.call(engine, net);
      // Reached only if the call returns; the empty stdout expected below proves that it did not.
      printf("returned\n");
    });
    EXPECT_EQ(1, r.status) << c.name;
    EXPECT_EQ("", r.out) << c.name;
    char fn[16];
    // The engine pads function names to 12 characters in its messages, so "send_Err" needs four
    // trailing spaces to match.
    snprintf(fn, sizeof(fn), "%-12s", c.function);
    std::regex want("  \\(" + std::to_string(r.pid) +
                    "\\)\\(libvornex/FaultEngine\\( *[0-9]+\\)::" + fn + " - ERROR - " + c.message);
    EXPECT_TRUE(std::regex_match(r.err, want)) << c.name << ": " << r.err;
    EXPECT_TRUE(net.Drain(20).empty()) << c.name;
  }
}

// Exit runs the destructors of global objects, unlike those of locals, so the report comes after
// the error line.
TEST(EngineExit, ExitTimeDestructionPrintsTheReport) {
  // The global engine holds a statTally after sendErr_init; exit(1) from a
  // zero length still prints its report.
  vxlib::ProbeRun run = vxlib::RunProbe("libprobe", {"init", "0", "0", "0", "0", "0", "sendzero"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  // Both totals are 0 because the zero length is refused before the message reaches the tally.
  std::regex want(
      "  \\(" + std::to_string(run.pid) +
      "\\)\\(libvornex/FaultEngine\\( *[0-9]+\\)::sendto_Err   - ERROR - len == 0: 0\n" +
      "======== SeqNo Report ========\n"
      "  Msgs \\(Total\\)       :     0\n"
      "  Msgs \\(Unique SeqNo\\):     0\n"
      "==============================\n");
  EXPECT_TRUE(std::regex_match(run.err, want)) << run.err;
}

}  // namespace
