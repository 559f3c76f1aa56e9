// The client's sender window: its reactions to replies and timers, then the
// sender run against the server's receiver over a simulated lossy link.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/sender.h"
#include "queue.h"
#include "receiver.h"

namespace {

struct Sent {
  eSendKind_t kind;
  uint32_t seq;
  bool operator==(const Sent &o) const { return kind == o.kind && seq == o.seq; }
};

std::ostream &operator<<(std::ostream &os, const Sent &s) {
  return os << "{kind " << s.kind << ", seq " << s.seq << "}";
}

// Records what the sender puts on the wire.
class SenderFixture : public ::testing::Test {
 protected:
  static void Record(void *ctx, eSendKind_t kind, uint32_t seq) {
    static_cast<std::vector<Sent> *>(ctx)->push_back({kind, seq});
  }
  void Start(uint32_t window, uint32_t total, bool stallAvoidance = true) {
    sender_init(&s_, window, total, stallAvoidance, now_);
    sender_start(&s_, now_, &io_);
  }
  std::vector<Sent> Take() {
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }
  void Advance(uint64_t us) { now_ += us; }

  sender_t s_;
  uint64_t now_ = 1000000;
  std::vector<Sent> sent_;
  senderIO io_ = {Record, &sent_};
};

TEST_F(SenderFixture, StartSendsOneWindowOfNewPDUs) {
  Start(3, 10);
  EXPECT_EQ((std::vector<Sent>{{eSend_New, 0}, {eSend_New, 1}, {eSend_New, 2}}), Take());
}

TEST_F(SenderFixture, StartOfShortFileSendsOnlyItsPDUs) {
  Start(5, 2);
  EXPECT_EQ((std::vector<Sent>{{eSend_New, 0}, {eSend_New, 1}}), Take());
  Start(5, 0);
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(sender_done(&s_));
}

TEST_F(SenderFixture, RRSlidesWindowAndSendsNewPDUs) {
  Start(3, 10);
  Take();
  sender_onRR(&s_, 2, now_, &io_);
  EXPECT_EQ((std::vector<Sent>{{eSend_New, 3}, {eSend_New, 4}}), Take());
  EXPECT_EQ(2u, s_.base);
}

TEST_F(SenderFixture, RRBeyondWhatWasSentIsIgnored) {
  Start(3, 10);
  Take();
  sender_onRR(&s_, 4, now_, &io_);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(0u, s_.base);
}

TEST_F(SenderFixture, StaleRRIsIgnored) {
  Start(3, 10);
  Take();
  sender_onRR(&s_, 2, now_, &io_);
  Take();
  Advance(100000);
  sender_onRR(&s_, 1, now_, &io_);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(2u, s_.base);
}

TEST_F(SenderFixture, SrejResendsThatPDUInCopiesThenSlides) {
  Start(4, 10);
  Take();
  sender_onSREJ(&s_, 2, now_, &io_);
  // Everything below 2 was written: the window slides to 2 first. The
  // resend goes out in copies, so one lost copy costs no round trip; the
  // two new PDUs behind it wake the server, so no probe is needed.
  std::vector<Sent> want;
  for (int i = 0; i < kSenderResendCopies; i++) want.push_back({eSend_Resent, 2});
  want.push_back({eSend_New, 4});
  want.push_back({eSend_New, 5});
  EXPECT_EQ(want, Take());
  EXPECT_EQ(1u, s_.resent);
  EXPECT_EQ(static_cast<uint64_t>(kSenderResendCopies), s_.copies);
}

TEST_F(SenderFixture, SrejWithFewNewPDUsBehindItProbesBelowBase) {
  Start(4, 10);
  Take();
  sender_onSREJ(&s_, 1, now_, &io_);
  std::vector<Sent> want;
  for (int i = 0; i < kSenderResendCopies; i++) want.push_back({eSend_Resent, 1});
  want.push_back({eSend_New, 4});
  for (int i = 0; i < kSenderProbeCopies; i++) want.push_back({eSend_Probe, 0});
  EXPECT_EQ(want, Take());
}

// After base was resent, the server's next RR comes from the pass that
// wrote what it had buffered. It stops below the PDUs sent before that
// resend only at one it never got, whose SREJ went before the RR.
struct MarkCase {
  const char *name;
  uint32_t rr;
  bool resends;
};

void PrintTo(const MarkCase &c, std::ostream *os) { *os << c.name; }

class ResendMarkTest : public SenderFixture, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(ResendMarkTest, RRBelowMarkResendsWhatItNames) {
  const MarkCase &c = GetParam();
  Start(8, 40);
  Take();
  sender_onSREJ(&s_, 1, now_, &io_);  // resends 1; PDUs 0..7 were sent before
  Take();
  Advance(100);
  sender_onRR(&s_, c.rr, now_, &io_);
  std::vector<Sent> sent = Take();
  size_t resends = 0;
  for (const Sent &x : sent) {
    if (x.kind == eSend_Resent) {
      EXPECT_EQ(c.rr, x.seq);
      resends++;
    }
  }
  EXPECT_EQ(c.resends ? static_cast<size_t>(kSenderResendCopies) : 0u, resends);
  EXPECT_EQ(c.rr, s_.base);
}

INSTANTIATE_TEST_SUITE_P(Marks, ResendMarkTest,
                         ::testing::Values(MarkCase{"NextToResent", 2, true},
                                           MarkCase{"LastBeforeResend", 7, true},
                                           MarkCase{"AllBeforeResendWritten", 8, false}),
                         [](const ::testing::TestParamInfo<MarkCase> &i) {
                           return std::string(i.param.name);
                         });

// A timeout resend comes without word from the server that anything was
// lost: the RRs that follow it only slide the window.
TEST_F(SenderFixture, RRAfterTimeoutResendOnlySlides) {
  Start(8, 40, true);
  Take();
  Advance(kSenderTimeoutUs);
  ASSERT_EQ(0, sender_onTimer(&s_, now_, &io_));
  Take();
  sender_onRR(&s_, 3, now_, &io_);
  for (const Sent &x : Take()) EXPECT_EQ(eSend_New, x.kind);
}

TEST_F(SenderFixture, RRWithoutEarlierResendOnlySlides) {
  Start(8, 40);
  Take();
  sender_onRR(&s_, 3, now_, &io_);
  for (const Sent &x : Take()) EXPECT_EQ(eSend_New, x.kind);
}

TEST_F(SenderFixture, SrejWithoutStallAvoidanceOnlyResends) {
  Start(4, 10, false);
  Take();
  sender_onSREJ(&s_, 0, now_, &io_);
  EXPECT_EQ((std::vector<Sent>{{eSend_Resent, 0}}), Take());
}

TEST_F(SenderFixture, ProbeAtBaseZeroIsNumberedBelowEveryPDU) {
  Start(4, 10);
  Take();
  sender_onSREJ(&s_, 0, now_, &io_);
  std::vector<Sent> sent = Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(eSend_Probe, sent.back().kind);
  EXPECT_EQ(0xFFFFFFFFu, sent.back().seq);
}

TEST_F(SenderFixture, RepeatedRRAfterARoundTripResendsBase) {
  Start(4, 10);
  Take();
  sender_onRR(&s_, 1, now_, &io_);
  Take();
  Advance(50000);
  sender_onRR(&s_, 1, now_, &io_);
  std::vector<Sent> sent = Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ((Sent{eSend_Resent, 1}), sent.front());
  EXPECT_EQ(eSend_Probe, sent.back().kind);
}

TEST_F(SenderFixture, RepeatedRRRightAfterResendIsIgnored) {
  Start(4, 10);
  Take();
  sender_onSREJ(&s_, 1, now_, &io_);
  Take();
  // The RR that the server sends right after its SREJ, on the way already.
  sender_onRR(&s_, 1, now_ + 10, &io_);
  EXPECT_TRUE(Take().empty());
}

// Answers to probes sent before a resend can come late from a busy server,
// long after the resend. Were each taken as a sign that the resend was
// lost, every one would bring more copies and probes, and more answers.
TEST_F(SenderFixture, LateRepeatedRRsDoNotMultiplyResends) {
  Start(8, 40);
  Take();
  sender_onSREJ(&s_, 1, now_, &io_);
  for (int i = 0; i < 20; i++) {
    Advance(1500);  // beyond the first guard of a round trip
    sender_onRR(&s_, 1, now_, &io_);
  }
  EXPECT_GE(s_.resent, 2u);  // the server may still be waiting: base goes out again
  EXPECT_LE(s_.resent, 8u);
}

// A server slowed down by its writes answers every few milliseconds while
// it works through a full window. The quiet timer must not fill its queue
// with probes: it backs off until the server is past the last probe.
TEST_F(SenderFixture, SlowServerGetsNoProbeFlood) {
  Start(64, 1000);
  Take();
  uint64_t end = now_ + 50000;
  uint64_t nextReply = now_ + 2000;
  for (int i = 0; i < 10000 && now_ < end; i++) {
    uint64_t timer = now_ + sender_waitUs(&s_, now_);
    if (nextReply <= timer) {
      now_ = nextReply;
      nextReply += 2000;
      sender_onRR(&s_, s_.base + 1, now_, &io_);
    } else {
      now_ = timer;
      ASSERT_EQ(0, sender_onTimer(&s_, now_, &io_));
    }
  }
  size_t probes = 0;
  for (const Sent &x : Take()) probes += x.kind == eSend_Probe ? 1 : 0;
  EXPECT_GT(probes, 0u);
  EXPECT_LE(probes, 20u);
}

TEST_F(SenderFixture, QuietTimerProbesWithoutResending) {
  Start(2, 10);
  Take();
  uint64_t wait = sender_waitUs(&s_, now_);
  ASSERT_GT(wait, 0u);
  ASSERT_LT(wait, kSenderTimeoutUs);
  Advance(wait);
  EXPECT_EQ(0, sender_onTimer(&s_, now_, &io_));
  std::vector<Sent> sent = Take();
  ASSERT_EQ(static_cast<size_t>(kSenderProbeCopies), sent.size());
  EXPECT_EQ(eSend_Probe, sent[0].kind);
  EXPECT_EQ(0u, s_.timeouts);
}

TEST_F(SenderFixture, TimeoutResendsBaseWithTimeoutFlag) {
  Start(2, 10, false);
  Take();
  EXPECT_EQ(kSenderTimeoutUs, sender_waitUs(&s_, now_));
  Advance(kSenderTimeoutUs);
  EXPECT_EQ(0, sender_onTimer(&s_, now_, &io_));
  EXPECT_EQ((std::vector<Sent>{{eSend_Timeout, 0}}), Take());
  EXPECT_EQ(1u, s_.timeouts);
}

TEST_F(SenderFixture, TenTimeoutsInARowGiveUp) {
  Start(2, 10);
  int result = 0;
  int timers = 0;
  for (; timers < 100000 && result == 0; timers++) {
    Advance(sender_waitUs(&s_, now_));
    result = sender_onTimer(&s_, now_, &io_);
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(static_cast<uint64_t>(kSenderMaxTimeouts), s_.timeouts);
}

TEST_F(SenderFixture, AnswerBetweenTimeoutsRestartsTheCount) {
  Start(2, 10);
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < kSenderMaxTimeouts - 1; i++) {
      Advance(kSenderTimeoutUs);
      ASSERT_EQ(0, sender_onTimer(&s_, now_, &io_));
    }
    sender_onRR(&s_, s_.base, now_, &io_);
  }
  EXPECT_EQ(static_cast<uint64_t>(3 * (kSenderMaxTimeouts - 1)), s_.timeouts);
}

TEST_F(SenderFixture, LastRRFinishes) {
  Start(4, 3);
  Take();
  EXPECT_FALSE(sender_done(&s_));
  sender_onRR(&s_, 3, now_, &io_);
  EXPECT_TRUE(sender_done(&s_));
  EXPECT_TRUE(Take().empty());
}

// ---- The sender against the server's receiver over a simulated link ----
//
// Datagrams take kLinkUs each way, in order. The server side works like the
// server's data state: a datagram that arrives while the receiver is
// flushing first runs the flushing pass and is read in the next one.

const uint64_t kLinkUs = 40;

struct Datagram {
  uint64_t at;
  uint32_t seq;
  flag_t flag;
  uint32_t value;  // data: the PDU's own number as payload; RR/SREJ: its number
  int len;
};

class Link {
 public:
  // drop(direction, index) says whether the index-th datagram in that
  // direction (0 client to server, 1 back) is lost.
  Link(uint32_t window, uint32_t total, bool stallAvoidance,
       std::function<bool(int, uint64_t, const Datagram &)> drop)
      : drop_(std::move(drop)) {
    queue_init(&buffer_, window, 4);
    receiver_init(&recv_, &buffer_);
    sender_init(&send_, window, total, stallAvoidance, now_);
  }
  ~Link() { queue_free(&buffer_); }

  // Runs until the sender is done or gives up, or 10^6 events. Returns true
  // when every PDU was acknowledged.
  bool Run() {
    senderIO io = {ClientSend, this};
    sender_start(&send_, now_, &io);
    for (int events = 0; events < 1000000 && !sender_done(&send_); events++) {
      uint64_t timerAt = now_ + sender_waitUs(&send_, now_);
      uint64_t toServer = toServer_.empty() ? UINT64_MAX : toServer_.front().at;
      uint64_t toClient = toClient_.empty() ? UINT64_MAX : toClient_.front().at;
      if (toServer <= toClient && toServer <= timerAt) {
        now_ = toServer;
        Datagram d = toServer_.front();
        toServer_.pop_front();
        ServerReceive(d);
      } else if (toClient <= timerAt) {
        now_ = toClient;
        Datagram d = toClient_.front();
        toClient_.pop_front();
        if (d.flag == FLAG_RR) sender_onRR(&send_, d.value, now_, &io);
        if (d.flag == FLAG_SREJ) sender_onSREJ(&send_, d.value, now_, &io);
      } else {
        now_ = timerAt;
        if (sender_onTimer(&send_, now_, &io) < 0) return false;
      }
    }
    return sender_done(&send_);
  }

  const std::vector<uint32_t> &written() const { return written_; }
  const sender_t &sender() const { return send_; }
  uint64_t elapsedUs() const { return now_; }

 private:
  static void ClientSend(void *ctx, eSendKind_t kind, uint32_t seq) {
    Link *l = static_cast<Link *>(ctx);
    Datagram d = {l->now_ + kLinkUs, seq, FLAG_DATA, seq, kind == eSend_Probe ? 0 : 4};
    if (!l->drop_(0, l->sentToServer_++, d)) l->toServer_.push_back(d);
  }
  static bool ServerWrite(void *ctx, const uint8_t *data, int len) {
    Link *l = static_cast<Link *>(ctx);
    EXPECT_EQ(4, len);
    if (len == 4) l->written_.push_back(DecodeFixed32BE(data));
    return true;
  }
  static void ServerReply(void *ctx, flag_t flag, uint32_t value) {
    Link *l = static_cast<Link *>(ctx);
    Datagram d = {l->now_ + kLinkUs, 0, flag, value, 4};
    if (!l->drop_(1, l->sentToClient_++, d)) l->toClient_.push_back(d);
  }
  void ServerReceive(const Datagram &d) {
    receiverIO io = {ServerWrite, ServerReply, this};
    while (!receiver_wantsPDU(&recv_)) receiver_pass(&recv_, 0, 0, nullptr, 0, &io);
    uint8_t payload[4];
    EncodeFixed32BE(payload, d.value);
    // Numbers of 2^31 and above are dropped by the receive, like corrupt ones.
    int seq = d.seq >= 0x80000000u ? -1 : static_cast<int>(d.seq);
    receiver_pass(&recv_, seq, d.flag, payload, d.len, &io);
  }

  std::function<bool(int, uint64_t, const Datagram &)> drop_;
  queue_t buffer_;
  receiver_t recv_;
  sender_t send_;
  uint64_t now_ = 1000000;
  std::deque<Datagram> toServer_, toClient_;
  uint64_t sentToServer_ = 0, sentToClient_ = 0;
  std::vector<uint32_t> written_;
};

std::vector<uint32_t> Iota(uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = i;
  return v;
}

// A rule that loses datagrams: in one direction (0 client to server, 1
// back), optionally only the one at `index` on the wire, or only those with
// a given flag, value (a data PDU's number, an RR's or SREJ's payload) or
// length; at most `count` of those that match.
struct LossRule {
  int direction;
  int64_t index;  // -1: any
  int flag;       // -1: any
  int64_t value;  // -1: any
  int len;        // -1: any
  int count;
};

struct LossCase {
  const char *name;
  std::vector<LossRule> rules;
  bool withoutQuietTimer;  // recovered from what the replies say, without a quiet probe
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class LossCaseTest : public ::testing::TestWithParam<LossCase> {
 protected:
  std::function<bool(int, uint64_t, const Datagram &)> Dropper() {
    auto dropped = std::make_shared<std::vector<int>>(GetParam().rules.size(), 0);
    const std::vector<LossRule> rules = GetParam().rules;
    return [dropped, rules](int dir, uint64_t i, const Datagram &d) {
      for (size_t r = 0; r < rules.size(); r++) {
        const LossRule &x = rules[r];
        if (x.direction != dir || (*dropped)[r] >= x.count) continue;
        if (x.index >= 0 && static_cast<uint64_t>(x.index) != i) continue;
        if (x.flag >= 0 && x.flag != d.flag) continue;
        if (x.value >= 0 && static_cast<uint32_t>(x.value) != d.value) continue;
        if (x.len >= 0 && x.len != d.len) continue;
        (*dropped)[r]++;
        return true;
      }
      return false;
    };
  }
};

const int kProbe = 0;  // a probe's payload length
const LossRule kPDU1 = {0, -1, -1, 1, 4, 1};

// Window 8, 40 PDUs.
const LossCase kLossCases[] = {
    {"FirstPDU", {{0, 0, -1, -1, -1, 1}}, true},
    {"SecondPDU", {kPDU1}, true},
    {"LastOfFirstWindow", {{0, 7, -1, -1, -1, 1}}, false},
    {"FirstRR", {{1, 0, -1, -1, -1, 1}}, true},
    {"AnEarlyRR", {{1, 3, -1, -1, -1, 1}}, true},
    {"ALaterPDU", {{0, -1, -1, 20, 4, 1}}, true},
    {"LastPDU", {{0, -1, -1, 39, 4, 1}}, false},
    {"LastRR", {{1, -1, FLAG_RR, 40, -1, 1}}, false},
    {"PDUAndItsSrej", {kPDU1, {1, -1, FLAG_SREJ, -1, -1, 1}}, false},
    {"PDUAndOneCopyOfItsResend", {{0, -1, -1, 1, 4, 2}}, true},
    {"PDUAndAllCopiesOfItsResend", {{0, -1, -1, 1, 4, 1 + kSenderResendCopies}}, false},
    {"PDUAndItsResendTwice", {{0, -1, -1, 1, 4, 1 + 2 * kSenderResendCopies}}, false},
    {"PDUAndFirstProbes", {kPDU1, {0, -1, -1, -1, kProbe, kSenderProbeCopies}}, true},
    {"PDUAndAllRepliesToFirstProbes",
     {kPDU1,
      {1, 2, -1, -1, -1, 1},
      {1, 3, -1, -1, -1, 1},
      {1, 4, -1, -1, -1, 1},
      {1, 5, -1, -1, -1, 1}},
     false},
    {"TwoGapsInOneWindow", {kPDU1, {0, -1, -1, 3, 4, 1}}, true},
    {"SecondGapAndItsSrej", {kPDU1, {0, -1, -1, 3, 4, 1}, {1, -1, FLAG_SREJ, 3, -1, 1}}, true},
};

TEST_P(LossCaseTest, RecoveredInOrderWithoutTimeout) {
  Link link(8, 40, true, Dropper());
  ASSERT_TRUE(link.Run());
  EXPECT_EQ(Iota(40), link.written());
  EXPECT_EQ(0u, link.sender().timeouts);
  if (GetParam().withoutQuietTimer) {
    EXPECT_EQ(0u, link.sender().quietProbes);
  }
}

TEST_P(LossCaseTest, RecoveredInOrderWithoutStallAvoidance) {
  Link link(8, 40, false, Dropper());
  ASSERT_TRUE(link.Run());
  EXPECT_EQ(Iota(40), link.written());
}

INSTANTIATE_TEST_SUITE_P(Losses, LossCaseTest, ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase> &i) {
                           return std::string(i.param.name);
                         });

// A lossy link both ways at the rates the server is tested with: the file
// arrives whole and in order, with and without stall avoidance, and the
// probes save timeouts.
struct RandomLoss {
  const char *name;
  double rate;
  uint32_t window;
};

void PrintTo(const RandomLoss &c, std::ostream *os) { *os << c.name; }

class RandomLossTest : public ::testing::TestWithParam<RandomLoss> {};

TEST_P(RandomLossTest, FileArrivesWholeAndProbesSaveTimeouts) {
  const RandomLoss &c = GetParam();
  const uint32_t kTotal = 2000;
  auto makeDrop = [&](uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, &c](int, uint64_t, const Datagram &) {
      return std::uniform_real_distribution<double>(0, 1)(*rng) < c.rate;
    };
  };
  Link with(c.window, kTotal, true, makeDrop(7));
  ASSERT_TRUE(with.Run());
  EXPECT_EQ(Iota(kTotal), with.written());

  Link without(c.window, kTotal, false, makeDrop(7));
  ASSERT_TRUE(without.Run());
  EXPECT_EQ(Iota(kTotal), without.written());

  EXPECT_LT(with.sender().timeouts, without.sender().timeouts);
  EXPECT_LT(with.elapsedUs(), without.elapsedUs());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RandomLossTest,
    ::testing::Values(RandomLoss{"Rate10Window1", 0.1, 1}, RandomLoss{"Rate10Window5", 0.1, 5},
                      RandomLoss{"Rate10Window64", 0.1, 64}, RandomLoss{"Rate30Window5", 0.3, 5},
                      RandomLoss{"Rate30Window64", 0.3, 64}),
    [](const ::testing::TestParamInfo<RandomLoss> &i) { return std::string(i.param.name); });

}  // namespace
