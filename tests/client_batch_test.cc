// The client's batched socket calls: datagrams held and sent several to a
// call, after the fault engine decided each one's fate, and replies taken
// several to a call and handed out one at a time.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client/batch.h"
#include "libtestutil.h"
#include "libvornex/FaultEngine.h"
#include "libvornex/MsgEvents/faultDiscard.h"
#include "libvornex/MsgEvents/faultGarble.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Sending ----

// What the stand-in sendmmsg saw: each datagram, and the calls made.
struct SendLog {
  // Copies of the bytes, since the batch may reuse its slots once the call returns.
  std::vector<Bytes> datagrams;
  // How many datagrams each call was offered, not how many it sent; a 0 marks a single FakeSendto.
  std::vector<unsigned> callSizes;
  int maxPerCall = 1 << 30;  // sends at most this many a call
  int interruptions = 0;     // fail with EINTR this many times first
  bool fail = false;         // fail with ENOBUFS
};
SendLog g_log;

// Interruptions are used up before failure is considered, and neither kind of failed call is
// logged, so callSizes lists only calls that returned a count. With maxPerCall at 2, five held
// datagrams are offered as 5, then 3, then 1.
int FakeSendmmsg(int, struct mmsghdr *msgs, unsigned int count, int) {
  if (g_log.interruptions > 0) {
    g_log.interruptions--;
    errno = EINTR;
    return -1;
  }
  if (g_log.fail) {
    errno = ENOBUFS;
    return -1;
  }
  g_log.callSizes.push_back(count);
  // A maxPerCall of 0 makes this 0: the call is logged and succeeds, yet sends nothing.
  unsigned n = count < static_cast<unsigned>(g_log.maxPerCall) ? count : g_log.maxPerCall;
  for (unsigned i = 0; i < n; i++) {
    const uint8_t *b = static_cast<const uint8_t *>(msgs[i].msg_hdr.msg_iov[0].iov_base);
    g_log.datagrams.emplace_back(b, b + msgs[i].msg_hdr.msg_iov[0].iov_len);
    // The real sendmmsg also reports the bytes sent for each message here.
    msgs[i].msg_len = static_cast<unsigned>(msgs[i].msg_hdr.msg_iov[0].iov_len);
  }
  return static_cast<int>(n);
}

ssize_t FakeSendto(int, const void *buf, size_t len, int, const struct sockaddr *, socklen_t) {
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  g_log.datagrams.emplace_back(b, b + len);
  g_log.callSizes.push_back(0);  // a single send
  return static_cast<ssize_t>(len);
}

// sendmmsg, counting its calls.
int g_mmsgCalls = 0;
// Counts each call made, whether or not it succeeds.
int CountingSendmmsg(int fd, struct mmsghdr *msgs, unsigned int count, int flags) {
  g_mmsgCalls++;
  return sendmmsg(fd, msgs, count, flags);
}

// The engine's transmit call while a burst is held, as the client sets it.
sendBatch g_batch;
// A plain function with the signature of sendto has no argument for a batch, so the batch has to
// be the global g_batch. It must be initialised before the engine sends through this.
ssize_t HeldSendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                   socklen_t toLen) {
  return sendbatch_queue(&g_batch, fd, buf, len, flags, to, toLen, CountingSendmmsg, sendto);
}

class SendBatchTest : public ::testing::Test {
 protected:
  // Limits and failures set by one test would otherwise carry over into the next. g_mmsgCalls is
  // not covered here; a test that reads it zeroes it itself.
  void SetUp() override { g_log = SendLog(); }
  struct sockaddr_in6 Dest() const {
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9);
    return a;
  }
  // The default fd 3 is only a number to the fakes, which ignore it; what matters is whether it
  // matches the fd of the datagrams already held.
  bool Add(sendBatch *b, const Bytes &d, int fd = 3, int flags = 0) {
    struct sockaddr_in6 a = Dest();
    return sendbatch_add(b, fd, d.data(), d.size(), flags,
                         reinterpret_cast<const struct sockaddr *>(&a), sizeof(a));
  }
};

// One seeded run of `count` PDUs through a fresh engine that drops and
// garbles at 30%, transmitting through `calls`: the trace and what arrived.
struct EngineRun {
  std::string trace;
  std::vector<Bytes> arrived;
  unsigned msgCount;
};

// Two runs are comparable because each one builds a new engine with the same events, rate and seed
// and feeds it the same PDUs; only the transmit call differs. When `held` is set, the caller must
// have initialised g_batch first.
EngineRun RunEngine(const vornex::FaultEngineSysCalls &calls, bool held, unsigned count) {
  vxlib::Loopback net;
  vxlib::ScopedDbgLevel level(1);
  vornex::FaultEngine engine;
  engine.addMsgEvent_Random(new vornex::faultDiscard());
  engine.addMsgEvent_Random(new vornex::faultGarble());
  engine.setErrorRate(0.3f);
  engine.setRandSeed(7);
  engine.setSysCalls(calls);
  vxlib::StderrCapture cap;
  for (unsigned i = 0; i < count; i++) {
    // Each PDU has its own sequence number and its own length, so a lost or swapped one shows up
    // when the lists of arrivals are compared.
    Bytes pdu =
        vxtest::MakePDU(i, FLAG_DATA, std::string(100 + i, static_cast<char>('a' + i % 26)));
    // The full length is expected for every PDU, including those the engine drops: the caller
    // can't tell a dropped one from a sent one.
    EXPECT_EQ(static_cast<ssize_t>(pdu.size()),
              engine.sendto_Err(net.tx(), pdu.data(), pdu.size(), 0, net.dest(), net.destLen()));
  }
  if (held) {
    // Sends the last, partly filled batch. It has to come before the drain, or those datagrams
    // would be missing from `arrived`, and before `net` closes its sockets.
    EXPECT_EQ(0, sendbatch_flush(&g_batch, CountingSendmmsg));
  }
  EngineRun r;
  r.trace = cap.Finish();
  r.arrived = net.Drain(200);
  r.msgCount = engine.getMsgCount();
  return r;
}

TEST_F(SendBatchTest, HeldSendsKeepTheEnginesDecisionsOrderAndTrace) {
  const unsigned kCount = 40;
  EngineRun direct = RunEngine({sendto, send, recvfrom, recv}, false, kCount);
  sendbatch_init(&g_batch, 8, kMaxPDU);
  // Dropped PDUs never reach the batch, so the expected number of calls comes from the arrivals,
  // rounded up: 33 of them would need (33 + 7) / 8 = 5 calls.
  g_mmsgCalls = 0;
  EngineRun held = RunEngine({HeldSendto, send, recvfrom, recv}, true, kCount);

  EXPECT_EQ(kCount, direct.msgCount);
  EXPECT_EQ(direct.msgCount, held.msgCount);
  EXPECT_EQ(direct.trace, held.trace);
  // Seed 7 drops some and flips some of the 40; the same ones, in order.
  ASSERT_LT(direct.arrived.size(), kCount);
  // Together with the upper bound, this keeps the comparison meaningful: some PDUs were dropped,
  // but more than 20 got through.
  ASSERT_GT(direct.arrived.size(), kCount / 2);
  EXPECT_EQ(direct.arrived, held.arrived);
  EXPECT_NE(std::string::npos, direct.trace.find("FLIPPED")) << direct.trace;
  // Eight to a call, the last one partly filled.
  EXPECT_EQ(static_cast<int>((held.arrived.size() + 7) / 8), g_mmsgCalls);
}

// The cases share one batch of two slots of 16 bytes and depend on their order. Exactly 16 bytes
// still fit and 17 do not. A different fd or different flags are refused because one sendmmsg call
// has a single fd and a single set of flags for all its messages.
TEST_F(SendBatchTest, AddRefusesWhatDoesNotFit) {
  sendBatch b;
  sendbatch_init(&b, 2, 16);
  struct sockaddr_in6 a = Dest();
  struct {
    const char *what;
    Bytes datagram;
    int fd;
    int flags;
    bool fits;
  } const cases[] = {
      {"first", Bytes(16, 1), 3, 0, true},
      {"longer than a slot", Bytes(17, 2), 3, 0, false},
      {"another socket", Bytes(4, 3), 4, 0, false},
      {"other flags", Bytes(4, 4), 3, MSG_DONTWAIT, false},
      {"second", Bytes(1, 5), 3, 0, true},
      {"full", Bytes(1, 6), 3, 0, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.fits, Add(&b, c.datagram, c.fd, c.flags)) << c.what;
  }
  // Only "first" and "second" were kept; a refused datagram takes no slot.
  EXPECT_EQ(2u, b.count);
  EXPECT_FALSE(sendbatch_add(&b, 3, "x", 1, 0, nullptr, 0)) << "no destination";
  // Starts from an empty batch, so the address length is the only ground for refusing the next
  // one. The length claimed there is larger than `a` itself, so the refusal must come before any
  // address bytes are copied.
  sendbatch_init(&b, 2, 16);
  EXPECT_FALSE(sendbatch_add(&b, 3, "x", 1, 0, reinterpret_cast<const struct sockaddr *>(&a),
                             sizeof(struct sockaddr_storage) + 1))
      << "address too long";
}

// A flush must carry on after a short count from where the last call stopped, and must repeat a
// call that failed with EINTR without reporting it. The interrupted case still logs {5} because
// the two failed calls leave no entry.
TEST_F(SendBatchTest, FlushSendsEverythingInOrderThroughPartialAndInterruptedCalls) {
  struct {
    const char *what;
    int maxPerCall;
    int interruptions;
    std::vector<unsigned> callSizes;
  } const cases[] = {
      {"one call", 100, 0, {5}},
      {"two a call", 2, 0, {5, 3, 1}},
      {"interrupted twice", 100, 2, {5}},
  };
  for (const auto &c : cases) {
    g_log = SendLog();
    g_log.maxPerCall = c.maxPerCall;
    g_log.interruptions = c.interruptions;
    sendBatch b;
    sendbatch_init(&b, 8, 32);
    std::vector<Bytes> want;
    for (uint8_t i = 0; i < 5; i++) {
      // Lengths 1 to 5 with fill bytes 0 to 4, so a repeated, skipped or reordered datagram can't
      // go unnoticed.
      want.push_back(Bytes(i + 1u, i));
      ASSERT_TRUE(Add(&b, want.back()));
    }
    EXPECT_EQ(0, sendbatch_flush(&b, FakeSendmmsg)) << c.what;
    EXPECT_EQ(want, g_log.datagrams) << c.what;
    EXPECT_EQ(c.callSizes, g_log.callSizes) << c.what;
    EXPECT_EQ(0u, b.count) << c.what;
  }
}

// A failed flush drops what it held, so stale datagrams don't go out with the next burst, and the
// batch can be used again at once.
TEST_F(SendBatchTest, FailedOrStuckFlushReportsAndEmpties) {
  sendBatch b;
  sendbatch_init(&b, 4, 32);
  ASSERT_TRUE(Add(&b, Bytes(3, 1)));
  g_log.fail = true;
  // Cleared so that the ENOBUFS seen below must come from this flush.
  errno = 0;
  EXPECT_EQ(-1, sendbatch_flush(&b, FakeSendmmsg));
  EXPECT_EQ(ENOBUFS, errno);
  EXPECT_EQ(0u, b.count);

  // A send call that never sends anything cannot hold the flush.
  g_log = SendLog();
  // The fake now returns 0 without touching errno, so the EIO expected below has to be set by the
  // flush itself.
  g_log.maxPerCall = 0;
  ASSERT_TRUE(Add(&b, Bytes(3, 1)));
  ASSERT_TRUE(Add(&b, Bytes(3, 2)));
  EXPECT_EQ(-1, sendbatch_flush(&b, FakeSendmmsg));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0u, b.count);
  // Sets a bound on the attempts rather than an exact number, leaving the flush free to retry a
  // few times.
  EXPECT_LE(g_log.callSizes.size(), 8u);
}

// With two slots of 8 bytes, the first two datagrams go out together. The third is held until the
// 20-byte one arrives, which fits no slot: the third is flushed first to keep the order, then the
// long one goes through sendto.
TEST_F(SendBatchTest, QueueFlushesWhenFullAndSendsAnOversizedDatagramAfterTheHeldOnes) {
  // The stand-in sendto is reached through the queue's direct path only.
  sendBatch b;
  sendbatch_init(&b, 2, 8);
  struct sockaddr_in6 a = Dest();
  const struct sockaddr *to = reinterpret_cast<const struct sockaddr *>(&a);
  std::vector<Bytes> sent = {Bytes(4, 1), Bytes(4, 2), Bytes(4, 3), Bytes(20, 4), Bytes(4, 5)};
  for (const Bytes &d : sent) {
    // A datagram that is merely held already reports its full length, as sendto would.
    EXPECT_EQ(static_cast<ssize_t>(d.size()), sendbatch_queue(&b, 3, d.data(), d.size(), 0, to,
                                                              sizeof(a), FakeSendmmsg, FakeSendto));
  }
  // The fifth datagram is still held at this point and gives the last 1 in the call sizes.
  EXPECT_EQ(0, sendbatch_flush(&b, FakeSendmmsg));
  EXPECT_EQ(sent, g_log.datagrams);
  // Two held, one held then flushed before the oversized one went alone.
  std::vector<unsigned> calls = {2, 1, 0, 1};
  EXPECT_EQ(calls, g_log.callSizes);
}

// ---- Receiving ----

// Datagrams the stand-in recvmmsg hands over, and its calls.
std::deque<Bytes> g_waiting;
int g_recvCalls = 0;

// Hands over up to `count` datagrams and returns fewer when the queue runs out, as a call with
// MSG_DONTWAIT does instead of waiting for more. MSG_TRUNC is required because msg_len then gives
// the length before cutting. Each message must come with a name buffer with room for a
// sockaddr_in6.
int FakeRecvmmsg(int, struct mmsghdr *msgs, unsigned int count, int flags, struct timespec *) {
  g_recvCalls++;
  EXPECT_NE(0, flags & MSG_DONTWAIT);
  EXPECT_NE(0, flags & MSG_TRUNC);
  if (g_waiting.empty()) {
    errno = EAGAIN;
    return -1;
  }
  unsigned n = 0;
  for (; n < count && !g_waiting.empty(); n++) {
    const Bytes &d = g_waiting.front();
    size_t room = msgs[n].msg_hdr.msg_iov[0].iov_len;
    memcpy(msgs[n].msg_hdr.msg_iov[0].iov_base, d.data(), d.size() < room ? d.size() : room);
    struct sockaddr_in6 from;
    memset(&from, 0, sizeof(from));
    from.sin6_family = AF_INET6;
    // Gives datagrams of different lengths different senders: 3 bytes come from port 1003, 40
    // bytes from port 1040.
    from.sin6_port = htons(static_cast<uint16_t>(1000 + d.size()));
    memcpy(msgs[n].msg_hdr.msg_name, &from, sizeof(from));
    msgs[n].msg_hdr.msg_namelen = sizeof(from);
    msgs[n].msg_len = static_cast<unsigned>(d.size());  // the true length
    g_waiting.pop_front();
  }
  return static_cast<int>(n);
}

// Three slots of 32 bytes against four waiting datagrams: the first take fetches three, the next
// two are served from memory, and the fourth needs a second call.
TEST(RecvBatchTest, HandsOutWhatOneCallTookInOrderWithSendersAndTrueLengths) {
  g_waiting = {Bytes(3, 1), Bytes(40, 2), Bytes(5, 3), Bytes(6, 4)};
  g_recvCalls = 0;
  recvBatch b;
  recvbatch_init(&b, 3, 32);
  EXPECT_FALSE(recvbatch_pending(&b));
  struct {
    int flags;
    size_t cap;
    ssize_t result;
    size_t copied;
    uint8_t fill;
    int calls;  // recvmmsg calls made by then
  } const cases[] = {
      {MSG_TRUNC, 64, 3, 3, 1, 1},
      // Longer than a slot: cut to 32 bytes, its true length reported.
      {MSG_TRUNC, 64, 40, 32, 2, 1},
      {0, 4, 4, 4, 3, 1},  // no MSG_TRUNC: what was copied
      {MSG_TRUNC, 64, 6, 6, 4, 2},
  };
  for (const auto &c : cases) {
    uint8_t buf[64];
    // No datagram is filled with 0xEE, so the byte just after the copied part shows whether the
    // copy ran too far.
    memset(buf, 0xEE, sizeof(buf));
    struct sockaddr_in6 from;
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvbatch_take(&b, 5, buf, c.cap, c.flags,
                               reinterpret_cast<struct sockaddr *>(&from), &fromLen, FakeRecvmmsg);
    EXPECT_EQ(c.result, n);
    EXPECT_EQ(Bytes(c.copied, c.fill), Bytes(buf, buf + c.copied));
    if (c.copied < sizeof(buf)) {
      EXPECT_EQ(0xEE, buf[c.copied]) << "copied past the datagram";
    }
    EXPECT_EQ(sizeof(from), fromLen);
    EXPECT_EQ(c.calls, g_recvCalls);
  }
  EXPECT_FALSE(recvbatch_pending(&b));
  uint8_t buf[8];
  errno = 0;
  // With nothing held and nothing waiting, the error and errno of recvmmsg reach the caller. The
  // sender arguments may be null.
  EXPECT_EQ(-1, recvbatch_take(&b, 5, buf, sizeof(buf), 0, nullptr, nullptr, FakeRecvmmsg));
  EXPECT_EQ(EAGAIN, errno);
}

TEST(RecvBatchTest, TakesEveryWaitingDatagramOffALoopbackSocketInOneCall) {
  vxlib::Loopback net;
  std::vector<Bytes> sent;
  for (uint32_t i = 0; i < 5; i++) {
    sent.push_back(vxtest::MakePDU(i, FLAG_RR));
    ASSERT_EQ(
        static_cast<ssize_t>(sent.back().size()),
        sendto(net.tx(), sent.back().data(), sent.back().size(), 0, net.dest(), net.destLen()));
  }
  struct pollfd pfd = {net.rx(), POLLIN, 0};
  // The fake above insists on MSG_DONTWAIT, so a take on an empty socket fails with EAGAIN;
  // waiting here first makes sure there is something to read.
  ASSERT_EQ(1, poll(&pfd, 1, 2000));
  recvBatch b;
  // Sixteen slots leave room for all five datagrams in one call.
  recvbatch_init(&b, 16, kMaxPDU);
  std::vector<Bytes> got;
  uint8_t buf[kMaxPDU];
  for (int i = 0; i < 5; i++) {
    ssize_t n =
        recvbatch_take(&b, net.rx(), buf, sizeof(buf), MSG_TRUNC, nullptr, nullptr, recvmmsg);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, buf + n);
    if (i == 0) {
      EXPECT_TRUE(recvbatch_pending(&b)) << "one call took them all";
    }
  }
  EXPECT_EQ(sent, got);
  // The fifth take used up the last datagram held, so none was kept twice.
  EXPECT_FALSE(recvbatch_pending(&b));
}

}  // namespace
