// The client's sender window: its reactions to replies and timers, then the
// sender run against the server's receiver over a simulated lossy link.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/handshake.h"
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

const uint64_t kHandshakeRttUs = 1000;

// Records what the sender puts on the wire.
class SenderFixture : public ::testing::Test {
 protected:
  static void Record(void *ctx, eSendKind_t kind, uint32_t seq) {
    static_cast<std::vector<Sent> *>(ctx)->push_back({kind, seq});
  }
  // Starts with the round trip the file-name exchange measured.
  void Start(uint32_t window, uint32_t total, bool stallAvoidance = true,
             eCcAlgo_t cc = eCc_Fixed) {
    rttEstimator rtt;
    rtt_init(&rtt);
    rtt_sample(&rtt, kHandshakeRttUs);
    sender_init(&s_, window, total, stallAvoidance, &rtt, now_);
    sender_setCongestionControl(&s_, cc, now_);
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

// A large window is not sent at once: a burst of kSenderPaceBurst, then
// the rest spread over the round trip (at 1.25 windows per SRTT), with
// nothing heard meanwhile.
TEST_F(SenderFixture, NewPDUsArePacedOverTheRoundTrip) {
  Start(64, 1000);
  EXPECT_EQ(static_cast<size_t>(kSenderPaceBurst), Take().size());
  const uint64_t start = now_;
  uint64_t last = now_;
  size_t sent = kSenderPaceBurst;
  for (int i = 0; i < 1000 && sent < 64; i++) {
    Advance(sender_waitUs(&s_, now_));
    ASSERT_EQ(0, sender_onTimer(&s_, now_, &io_));
    for (const Sent &x : Take()) {
      EXPECT_EQ((Sent{eSend_New, static_cast<uint32_t>(sent)}), x);
      sent++;
      last = now_;
    }
  }
  EXPECT_EQ(64u, sent);
  // 48 PDUs at SRTT / (1.25 x 64) = 12.5 us each.
  EXPECT_GE(last - start, 590u);
  EXPECT_LE(last - start, kHandshakeRttUs * 100 / kSenderPaceGainPct);
  EXPECT_EQ(0u, s_.probes);
}

TEST_F(SenderFixture, RRSlidesWindowAndSendsNewPDUs) {
  Start(3, 10);
  Take();
  sender_onRR(&s_, 2, now_, &io_);
  EXPECT_EQ((std::vector<Sent>{{eSend_New, 3}, {eSend_New, 4}}), Take());
  EXPECT_EQ(2u, s_.base);
}

// With copies on, each new PDU goes out back to back that many times, and
// is still one sending: its RR is a round-trip sample, not a resend's.
TEST_F(SenderFixture, CopiesOfANewPDUAreOneSending) {
  Start(3, 10);
  Take();
  s_.copiesNew = 2;
  Advance(kHandshakeRttUs);
  sender_onRR(&s_, 1, now_, &io_);
  EXPECT_EQ((std::vector<Sent>{{eSend_New, 3}, {eSend_New, 3}}), Take());
  EXPECT_EQ(1u, s_.newCopies);
  uint64_t samples = s_.rtt.samples;
  Advance(kHandshakeRttUs);
  sender_onRR(&s_, 4, now_, &io_);
  EXPECT_EQ(samples + 1, s_.rtt.samples);
  EXPECT_EQ(0u, s_.resent);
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
  bool after;  // the RR left the server after the resend could have reached it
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
  Advance(c.after ? sender_evidenceGuardUs(&s_) : s_.rtt.srttUs);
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
                         ::testing::Values(MarkCase{"NextToResent", 2, true, true},
                                           MarkCase{"LastBeforeResend", 7, true, true},
                                           MarkCase{"AllBeforeResendWritten", 8, true, false},
                                           // On its way before the resend arrived:
                                           // PDU 2 may be in the server's buffer.
                                           MarkCase{"NextToResentEarly", 2, false, false},
                                           MarkCase{"LastBeforeResendEarly", 7, false, false}),
                         [](const ::testing::TestParamInfo<MarkCase> &i) {
                           return std::string(i.param.name);
                         });

// A timeout resend comes without word from the server that anything was
// lost: the RRs that follow it only slide the window.
TEST_F(SenderFixture, RRAfterTimeoutResendOnlySlides) {
  Start(8, 40, true);
  Take();
  for (int i = 0; i < 2; i++) {  // probes first, then base with the timeout flag
    Advance(sender_waitUs(&s_, now_));
    ASSERT_EQ(0, sender_onTimer(&s_, now_, &io_));
  }
  ASSERT_EQ(1u, s_.timeouts);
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

// The server shows one hole a round trip. Holes close together mean a
// queue overflowed, losing PDUs all through the round trip that followed:
// the rest of what went out in that round trip is resent at once.
class EpisodeTest : public SenderFixture {
 protected:
  // Sends PDUs 0..127 within one round trip, then, after two, 20 more
  // behind an RR; returns the data PDUs resent after the SREJs `holes`
  // and the pacing time that follows.
  std::vector<uint32_t> ResentAfter(std::vector<uint32_t> holes) {
    Start(128, 1000);
    for (int i = 0; i < 1000 && s_.next < 128; i++) {
      Advance(std::max<uint64_t>(1, sender_waitUs(&s_, now_)));
      sender_onTimer(&s_, now_, &io_);
    }
    EXPECT_EQ(128u, s_.next);
    Advance(2000);
    sender_onRR(&s_, 20, now_, &io_);
    for (int i = 0; i < 1000 && s_.next < 148; i++) {
      Advance(std::max<uint64_t>(1, sender_waitUs(&s_, now_)));
      sender_onTimer(&s_, now_, &io_);
    }
    EXPECT_EQ(148u, s_.next);
    Take();
    std::vector<uint32_t> resent;
    for (uint32_t n : holes) {
      Advance(100);
      sender_onSREJ(&s_, n, now_, &io_);
    }
    for (int i = 0; i < 200; i++) {
      Advance(10);
      sender_onTimer(&s_, now_, &io_);
    }
    for (const Sent &x : Take()) {
      if (x.kind == eSend_Resent && (resent.empty() || resent.back() != x.seq)) {
        resent.push_back(x.seq);
      }
    }
    return resent;
  }
};

TEST_F(EpisodeTest, DenseHolesResendTheRestOfTheirRoundTrip) {
  std::vector<uint32_t> want = {30, 33, 35};
  for (uint32_t n = 36; n < 128; n++) want.push_back(n);  // not 128.., sent 2 ms later
  EXPECT_EQ(want, ResentAfter({30, 33, 35}));
  EXPECT_EQ(92u, s_.denseResent);
  EXPECT_EQ(95u, s_.resent);
}

TEST_F(EpisodeTest, SparseHolesResendOnlyWhatTheServerNames) {
  EXPECT_EQ((std::vector<uint32_t>{30, 60, 100}), ResentAfter({30, 60, 100}));
  EXPECT_EQ(0u, s_.denseResent);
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
  const uint64_t guard = sender_evidenceGuardUs(&s_);
  for (int i = 0; i < 40; i++) {
    Advance(guard / 4);
    sender_onRR(&s_, 1, now_, &io_);
  }
  // Ten guards long the server kept saying it waits for PDU 1: each resend
  // was lost, and base goes out again at most once a guard.
  EXPECT_GE(s_.resent, 5u);
  EXPECT_LE(s_.resent, 11u);
}

// A server slowed down by its writes answers every few milliseconds while
// it works through a full window. Its answers are progress: no probe fills
// its queue, and the round-trip estimate grows to its pace.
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
  EXPECT_LE(probes, static_cast<size_t>(kSenderProbeCopies));
  EXPECT_EQ(0u, s_.resent);
  EXPECT_GT(s_.rtt.srttUs, kHandshakeRttUs);
}

TEST_F(SenderFixture, QuietTimerProbesWithoutResending) {
  Start(2, 10);
  Take();
  uint64_t wait = sender_waitUs(&s_, now_);
  ASSERT_EQ(rtt_rtoUs(&s_.rtt), wait);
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
  EXPECT_EQ(rtt_rtoUs(&s_.rtt), sender_waitUs(&s_, now_));
  Advance(sender_waitUs(&s_, now_));
  EXPECT_EQ(0, sender_onTimer(&s_, now_, &io_));
  EXPECT_EQ((std::vector<Sent>{{eSend_Timeout, 0}}), Take());
  EXPECT_EQ(1u, s_.timeouts);
}

// Each expiry with nothing heard doubles the timeout, up to its ceiling;
// progress brings it back.
TEST_F(SenderFixture, TimeoutBacksOffAndProgressResetsIt) {
  Start(2, 10, false);
  Take();
  const uint64_t base = sender_waitUs(&s_, now_);
  uint64_t wait = base;
  for (int i = 0; i < 30; i++) {
    Advance(wait);
    ASSERT_EQ(0, sender_onTimer(&s_, now_, &io_));
    uint64_t next = sender_waitUs(&s_, now_);
    EXPECT_EQ(std::min(2 * wait, kRttMaxRtoUs), next) << i;
    wait = next;
    if (wait == kRttMaxRtoUs) break;
  }
  EXPECT_EQ(kRttMaxRtoUs, wait);
  sender_onRR(&s_, 1, now_, &io_);
  EXPECT_EQ(base, sender_waitUs(&s_, now_));
}

// A silent server ends the transfer after the limit without progress.
TEST_F(SenderFixture, SilenceForTheProgressLimitGivesUp) {
  Start(2, 10);
  s_.progressLimitUs = 3000000;
  const uint64_t start = now_;
  int result = 0;
  for (int timers = 0; timers < 100000 && result == 0; timers++) {
    Advance(sender_waitUs(&s_, now_));
    result = sender_onTimer(&s_, now_, &io_);
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(start + s_.progressLimitUs, now_);
}

// Answers that acknowledge nothing new do not restart the limit: a server
// (or a path) that answers every probe with an RR at base, and never takes
// base, ends the transfer after the limit too. Its answers show each
// resend lost, so base goes out again, but only at the pace of the
// backed-off timer, not at the pace of the answers.
TEST_F(SenderFixture, AnswersWithoutProgressStillGiveUp) {
  Start(4, 10);
  s_.progressLimitUs = 3000000;
  const uint64_t start = now_;
  std::deque<uint64_t> answers;  // arrival times of the answers to what was sent
  int result = 0;
  for (int steps = 0; steps < 100000 && result == 0; steps++) {
    for (size_t i = Take().size(); i > 0; i--) answers.push_back(now_ + kHandshakeRttUs);
    uint64_t timer = now_ + sender_waitUs(&s_, now_);
    if (!answers.empty() && answers.front() <= timer) {
      now_ = answers.front();
      answers.pop_front();
      sender_onRR(&s_, 0, now_, &io_);
    } else {
      now_ = timer;
      result = sender_onTimer(&s_, now_, &io_);
    }
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(start + s_.progressLimitUs, now_);
  EXPECT_EQ(0u, s_.base);
  EXPECT_LE(s_.resent, 40u);
}

TEST_F(SenderFixture, LastRRFinishes) {
  Start(4, 3);
  Take();
  EXPECT_FALSE(sender_done(&s_));
  sender_onRR(&s_, 3, now_, &io_);
  EXPECT_TRUE(sender_done(&s_));
  EXPECT_TRUE(Take().empty());
}

// ---- Round trips ----

// The file-name exchange gives the first sample: the sender's first
// timeout follows from it, not from a guess. A request sent again gives
// none (its answer may be to either), and the guess stands.
struct HandshakeCase {
  const char *name;
  int requests;  // sent before the answer came
  uint64_t answerAfterUs;
  uint64_t srttUs;  // the sender starts with
  uint64_t rtoUs;
};

void PrintTo(const HandshakeCase &c, std::ostream *os) { *os << c.name; }

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, FirstSampleComesFromTheFileNameExchange) {
  const HandshakeCase &c = GetParam();
  uint64_t now = 5000000;
  handshake_t hs;
  handshake_start(&hs, 10000000, now);
  for (int i = 1; i < c.requests; i++) {
    now += handshake_waitUs(&hs, now);
    ASSERT_EQ(1, handshake_onTimer(&hs, now));
  }
  now += c.answerAfterUs;
  handshake_onAnswer(&hs, now);
  sender_t s;
  sender_init(&s, 8, 100, true, &hs.rtt, now);
  EXPECT_EQ(c.srttUs, s.rtt.srttUs);
  std::vector<Sent> sent;
  senderIO io = {[](void *ctx, eSendKind_t kind, uint32_t seq) {
                   static_cast<std::vector<Sent> *>(ctx)->push_back({kind, seq});
                 },
                 &sent};
  sender_start(&s, now, &io);
  EXPECT_EQ(c.rtoUs, sender_waitUs(&s, now));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HandshakeTest,
    ::testing::Values(
        // SRTT 20 ms, RTTVAR 10 ms: 20 + max(20, 4 x 10).
        HandshakeCase{"AnsweredAt20ms", 1, 20000, 20000, 60000},
        HandshakeCase{"AnsweredAt100us", 1, 100, 100, kRttMinRtoUs},
        HandshakeCase{"SentTwice", 2, 20000, kRttInitialRtoUs / 4, kRttInitialRtoUs}),
    [](const ::testing::TestParamInfo<HandshakeCase> &i) { return std::string(i.param.name); });

// Unanswered, the request goes again after the initial timeout, then at
// doubling intervals up to the ceiling, until the limit.
TEST(Handshake, RetriesBackOffFromTheInitialTimeoutUntilTheLimit) {
  const uint64_t start = 5000000;
  uint64_t now = start;
  handshake_t hs;
  handshake_start(&hs, 10000000, now);
  std::vector<uint64_t> sentAt = {0};
  int r = 0;
  for (int i = 0; i < 100 && r >= 0; i++) {
    now += handshake_waitUs(&hs, now);
    r = handshake_onTimer(&hs, now);
    if (r == 1) sentAt.push_back(now - start);
  }
  EXPECT_EQ(-1, r);
  EXPECT_EQ(start + 10000000, now);
  // 0.3 s, then 0.6 and 1.2, then the 2 s ceiling.
  EXPECT_EQ((std::vector<uint64_t>{0, 300000, 900000, 2100000, 4100000, 6100000, 8100000}), sentAt);
  EXPECT_EQ(7, hs.sends);
}

// After a resend, the server's replies that were already on the way
// repeat base, or stop below the PDUs sent before the resend. They show
// nothing about the resend; only one that left the server after the resend
// could have reached it shows the resend lost.
struct EvidenceCase {
  const char *name;
  uint32_t rr;        // after an SREJ 1 and the resend of PDU 1
  uint64_t afterPct;  // arrival after the resend, in percent of SRTT
  bool resends;
};

void PrintTo(const EvidenceCase &c, std::ostream *os) { *os << c.name; }

class EvidenceTest : public SenderFixture, public ::testing::WithParamInterface<EvidenceCase> {};

TEST_P(EvidenceTest, OnlyRepliesFromAfterTheResendCount) {
  const EvidenceCase &c = GetParam();
  Start(8, 40);
  Take();
  // A steady 20 ms path: RTTVAR small, the guard 1.5 SRTT.
  for (int i = 0; i < 40; i++) {
    rtt_sample(&s_.rtt, 20000);
  }
  sender_onSREJ(&s_, 1, now_, &io_);
  ASSERT_EQ(1u, s_.resent);
  Take();
  Advance(s_.rtt.srttUs * c.afterPct / 100);
  sender_onRR(&s_, c.rr, now_, &io_);
  size_t resends = 0;
  for (const Sent &x : Take()) resends += x.kind == eSend_Resent ? 1 : 0;
  EXPECT_EQ(c.resends ? static_cast<size_t>(kSenderResendCopies) : 0u, resends);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EvidenceTest,
    ::testing::Values(EvidenceCase{"RepeatedRRAtOnce", 1, 5, false},
                      EvidenceCase{"RepeatedRRLeftAsTheResendArrived", 1, 100, false},
                      EvidenceCase{"RepeatedRRLeftBeforeOneRoundTrip", 1, 140, false},
                      EvidenceCase{"RepeatedRRLeftAfterOneRoundTrip", 1, 160, true},
                      EvidenceCase{"RRBelowMarkLeftAsTheResendArrived", 3, 100, false},
                      EvidenceCase{"RRBelowMarkLeftAfterOneRoundTrip", 3, 160, true}),
    [](const ::testing::TestParamInfo<EvidenceCase> &i) { return std::string(i.param.name); });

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
  // Datagrams take `linkUs` each way.
  Link(uint32_t window, uint32_t total, bool stallAvoidance,
       std::function<bool(int, uint64_t, const Datagram &)> drop, uint64_t linkUs = kLinkUs,
       eCcAlgo_t cc = eCc_Fixed)
      : drop_(std::move(drop)), linkUs_(linkUs) {
    queue_init(&buffer_, window, 4);
    receiver_init(&recv_, &buffer_);
    rttEstimator rtt;
    rtt_init(&rtt);
    rtt_sample(&rtt, 2 * linkUs);  // the file-name exchange
    sender_init(&send_, window, total, stallAvoidance, &rtt, now_);
    sender_setCongestionControl(&send_, cc, now_);
  }

  // Datagrams toward the server pass a bottleneck first: one every
  // `serviceUs`, with at most `limit` waiting; more are dropped.
  void Bottleneck(uint64_t serviceUs, uint64_t limit) {
    serviceUs_ = serviceUs;
    queueLimit_ = limit;
  }
  // Called after every event with the sender and the time.
  void Observe(std::function<void(const sender_t &, uint64_t)> observe) {
    observe_ = std::move(observe);
  }
  uint64_t queueDrops() const { return queueDrops_; }
  uint64_t sentToServer() const { return sentToServer_; }

  // The server is not scheduled from `fromUs` to `toUs` after the start:
  // what arrives meanwhile is read, in order, when it runs again.
  void Freeze(uint64_t fromUs, uint64_t toUs) {
    freezeFrom_ = kStartUs + fromUs;
    freezeTo_ = kStartUs + toUs;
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
      if (observe_) observe_(send_, now_);
    }
    return sender_done(&send_);
  }

  const std::vector<uint32_t> &written() const { return written_; }
  const sender_t &sender() const { return send_; }
  uint64_t elapsedUs() const { return now_; }

 private:
  static void ClientSend(void *ctx, eSendKind_t kind, uint32_t seq) {
    Link *l = static_cast<Link *>(ctx);
    uint64_t at = l->now_ + l->linkUs_;
    if (at >= l->freezeFrom_ && at < l->freezeTo_) at = l->freezeTo_;
    if (l->serviceUs_ > 0) {
      uint64_t start = std::max(l->now_, l->busyUntil_);
      if ((start - l->now_) / l->serviceUs_ >= l->queueLimit_) {
        l->sentToServer_++;
        l->queueDrops_++;
        return;
      }
      l->busyUntil_ = start + l->serviceUs_;
      at = l->busyUntil_ + l->linkUs_;
    }
    Datagram d = {at, seq, FLAG_DATA, seq, kind == eSend_Probe ? 0 : 4};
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
    Datagram d = {l->now_ + l->linkUs_, 0, flag, value, 4};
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

  static const uint64_t kStartUs = 1000000;
  std::function<bool(int, uint64_t, const Datagram &)> drop_;
  uint64_t linkUs_;
  uint64_t freezeFrom_ = 0, freezeTo_ = 0;
  uint64_t serviceUs_ = 0, queueLimit_ = 0, busyUntil_ = 0, queueDrops_ = 0;
  std::function<void(const sender_t &, uint64_t)> observe_;
  queue_t buffer_;
  receiver_t recv_;
  sender_t send_;
  uint64_t now_ = kStartUs;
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

// The server stops for five round trips in the middle of a transfer (not
// scheduled, a full disk flushing). One probe asks after the timeout; the
// timeout backs off, and when the server runs again nothing was lost, so
// nothing is resent.
TEST(SenderOverLink, StallOfFiveRoundTripsBringsOneProbe) {
  const uint64_t kOneWayUs = 10000;  // 20 ms round trip
  for (eCcAlgo_t cc : {eCc_Fixed, eCc_Bbr, eCc_Reno}) {
    Link link(
        64, 3000, true, [](int, uint64_t, const Datagram &) { return false; }, kOneWayUs, cc);
    link.Freeze(200000, 300000);
    ASSERT_TRUE(link.Run()) << cc_name(cc);
    EXPECT_EQ(Iota(3000), link.written()) << cc_name(cc);
    EXPECT_EQ(1u, link.sender().quietProbes) << cc_name(cc);
    EXPECT_EQ(static_cast<uint64_t>(kSenderProbeCopies), link.sender().probes) << cc_name(cc);
    EXPECT_EQ(0u, link.sender().resent) << cc_name(cc);
    EXPECT_EQ(0u, link.sender().timeouts) << cc_name(cc);
  }
}

// With no loss at all, a transfer over a longer path resends nothing.
TEST(SenderOverLink, NoLossMeansNoResend) {
  for (uint32_t window : {1u, 8u, 64u, 512u}) {
    Link link(
        window, 5000, true, [](int, uint64_t, const Datagram &) { return false; }, 25000);
    ASSERT_TRUE(link.Run()) << window;
    EXPECT_EQ(Iota(5000), link.written()) << window;
    EXPECT_EQ(0u, link.sender().resent) << window;
    EXPECT_EQ(0u, link.sender().probes) << window;
  }
}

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

// ---- Congestion control ----

// Every new PDU is answered, in order, one round trip after it went out;
// the test steps through the answers and timers on a virtual clock.
class CcFixture : public SenderFixture {
 protected:
  // Runs answers and timers until `until` holds, at most 100000 steps.
  template <typename Pred>
  void RunUntil(Pred until) {
    for (int steps = 0; steps < 100000 && !until(); steps++) {
      for (const Sent &x : Take()) {
        if (x.kind == eSend_New && answering_) {
          answers_.push_back({now_ + kHandshakeRttUs, x.seq + 1});
        }
      }
      uint64_t timer = now_ + sender_waitUs(&s_, now_);
      if (!answers_.empty() && answers_.front().first <= timer) {
        now_ = answers_.front().first;
        sender_onRR(&s_, answers_.front().second, now_, &io_);
        answers_.pop_front();
      } else {
        now_ = timer;
        ASSERT_EQ(0, sender_onTimer(&s_, now_, &io_));
      }
    }
    ASSERT_TRUE(until());
  }
  std::deque<std::pair<uint64_t, uint32_t>> answers_;
  bool answering_ = true;
};

// Reno: slow start doubles the window each round trip; a loss halves it
// once, later losses of PDUs sent before that cut being the same event;
// then it grows by one PDU per window acknowledged.
TEST_F(CcFixture, RenoDoublesThenHalvesOncePerRoundTrip) {
  Start(512, 100000, true, eCc_Reno);
  uint32_t want = kCcRenoInitialCwnd;
  EXPECT_EQ(want, sender_cwnd(&s_));
  uint32_t acked = 0;
  for (int round = 0; round < 3; round++) {
    acked += want;  // the whole window of this round
    RunUntil([&] { return s_.base >= acked; });
    want *= 2;
    EXPECT_EQ(want, sender_cwnd(&s_)) << round;
  }
  sender_onSREJ(&s_, s_.base, now_, &io_);
  const uint32_t halved = want / 2;
  EXPECT_EQ(halved, sender_cwnd(&s_));
  const uint32_t cutAt = s_.next;
  // Sent before the cut: the same loss.
  sender_onSREJ(&s_, s_.base + 1, now_, &io_);
  EXPECT_EQ(halved, sender_cwnd(&s_));
  EXPECT_EQ(1u, s_.cc.cuts);
  // A window acknowledged: one PDU more.
  const uint32_t from = s_.base;
  RunUntil([&] { return s_.base >= from + halved; });
  EXPECT_EQ(halved + 1, sender_cwnd(&s_));
  // A PDU sent after the cut lost: halved again.
  RunUntil([&] { return s_.base > cutAt; });
  const uint32_t before = sender_cwnd(&s_);
  sender_onSREJ(&s_, s_.base, now_, &io_);
  EXPECT_EQ(before / 2, sender_cwnd(&s_));
  EXPECT_EQ(2u, s_.cc.cuts);
}

// Fixed keeps the granted window whatever happens; loss does not move the
// model either.
TEST_F(CcFixture, FixedAndModelIgnoreALoss) {
  for (eCcAlgo_t cc : {eCc_Fixed, eCc_Bbr}) {
    Start(64, 100000, true, cc);
    answers_.clear();
    RunUntil([&] { return s_.base >= 500; });
    const uint32_t before = sender_cwnd(&s_);
    sender_onSREJ(&s_, s_.base, now_, &io_);
    EXPECT_EQ(before, sender_cwnd(&s_)) << cc_name(cc);
    EXPECT_EQ(0u, s_.cc.cuts) << cc_name(cc);
    EXPECT_EQ(1u, s_.cc.losses) << cc_name(cc);
  }
}

// The estimate after a file-name exchange that took 10 ms.
rttEstimator TenMsRtt() {
  rttEstimator rtt;
  rtt_init(&rtt);
  rtt_sample(&rtt, 10000);
  return rtt;
}

// One loss is chance to the model; an overflow ends its startup.
TEST(Cc, OverflowEndsTheModelsStartupOnly) {
  const rttEstimator rtt = TenMsRtt();
  for (eCcAlgo_t algo : {eCc_Bbr, eCc_Fixed, eCc_Reno}) {
    ccState c;
    uint64_t now = 1000000;
    cc_init(&c, algo, 512, &rtt, now);
    for (uint32_t seq = 0; seq < 32; seq++) cc_onSent(&c, seq, seq, eCcSent_Clean, now + seq * 300);
    cc_onAck(&c, 32, 31, 10000, 10000, 0, false, now + 20000);
    cc_onLoss(&c, 40, 64, now + 20000);
    EXPECT_FALSE(c.fullPipe) << cc_name(algo);
    cc_onOverflow(&c, 40, now + 20000);
    EXPECT_EQ(algo == eCc_Bbr, c.fullPipe) << cc_name(algo);
  }
}

// Startup paces at 2.89 times the rate while no loss and no queue showed,
// then at 1.5: a loss, a round trip of late samples or an overflow each
// end the calm.
TEST(Cc, StartupIsSteepOnlyUntilALossOrAQueue) {
  const rttEstimator rtt = TenMsRtt();
  enum { kLoss, kLateRound, kOverflow };
  for (int how : {kLoss, kLateRound, kOverflow}) {
    ccState c;
    uint64_t now = 1000000;
    cc_init(&c, eCc_Bbr, 4096, &rtt, now);
    for (uint32_t seq = 0; seq < 64; seq++) cc_onSent(&c, seq, seq, eCcSent_Clean, now + seq * 150);
    cc_onAck(&c, 32, 31, 12400, 10000, 32, false, now + 12400);
    ASSERT_TRUE(c.calm);
    const uint64_t calmPace = cc_paceNs(&c);
    if (how == kLoss) cc_onLoss(&c, 40, 64, now + 10000);
    if (how == kOverflow) cc_onOverflow(&c, 40, now + 10000);
    if (how == kLateRound) {
      // The round that ends had only samples 2.4 ms above the least: more
      // than an eighth and 1 ms, less than the quarter and 1 ms that end
      // startup.
      for (uint32_t seq = 64; seq < 128; seq++) {
        cc_onSent(&c, seq, 32, eCcSent_Clean, now + 12400 + (seq - 64) * 150);
      }
      cc_onAck(&c, 32, 63, 12400, 10000, 64, false, now + 20000);
      cc_onAck(&c, 64, 127, 12400, 10000, 32, false, now + 33000);
    }
    EXPECT_FALSE(c.calm) << how;
    // Only the overflow ends startup itself.
    EXPECT_EQ(how == kOverflow, c.fullPipe) << how;
    if (how == kLoss) {
      // The same rate estimate, paced at 1.5 instead of 2.89 times it.
      EXPECT_NEAR(static_cast<double>(cc_paceNs(&c)) / calmPace,
                  static_cast<double>(kCcCalmStartupGainPct) / kCcStartupGainPct, 0.02);
    }
  }
}

// Six round trips of 10 ms, 100 PDUs each (a capacity of 100), then an
// overflow whose first hole is 50 PDUs back. Returns the next PDU.
uint32_t OverflowAfterCapacityOf100(ccState *c, uint64_t *now) {
  uint32_t seq = 0;
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 100; i++, seq++) cc_onSent(c, seq, 100, eCcSent_Clean, *now + i * 100);
    *now += 10000;
    cc_onAck(c, 100, seq - 1, 10000, 10000, 100, false, *now);
  }
  cc_onOverflow(c, seq - 50, *now);
  return seq;
}

// After an overflow the model holds what is on the way to 85% of the
// path's capacity as it knows it, and lets the bound creep up a PDU a
// round trip; fixed and reno keep no such bound.
TEST(Cc, OverflowBoundsWhatIsOnTheWay) {
  const rttEstimator rtt = TenMsRtt();
  for (eCcAlgo_t algo : {eCc_Bbr, eCc_Fixed, eCc_Reno}) {
    ccState c;
    uint64_t now = 1000000;
    cc_init(&c, algo, 512, &rtt, now);
    uint32_t seq = OverflowAfterCapacityOf100(&c, &now);
    if (algo != eCc_Bbr) {
      EXPECT_EQ(0u, c.inflightHi) << cc_name(algo);
      continue;
    }
    EXPECT_EQ(85u, c.inflightHi);
    EXPECT_LE(c.cwnd, 85u);
    for (int i = 0; i < 100; i++, seq++) cc_onSent(&c, seq, 85, eCcSent_Clean, now + i * 100);
    now += 10000;
    cc_onAck(&c, 85, seq - 1, 10000, 10000, 85, false, now);
    EXPECT_EQ(86u, c.inflightHi);
    EXPECT_LE(c.cwnd, 86u);
  }
}

// A path that carried 100 PDUs a round trip carries 50 once each goes out
// twice: the model's rate, window and bound are counted in PDUs and follow
// the copies down and back up. The others keep theirs.
TEST(Cc, CopiesScaleWhatTheModelCountsInPDUs) {
  const rttEstimator rtt = TenMsRtt();
  for (eCcAlgo_t algo : {eCc_Bbr, eCc_Fixed, eCc_Reno}) {
    ccState c;
    uint64_t now = 1000000;
    cc_init(&c, algo, 512, &rtt, now);
    OverflowAfterCapacityOf100(&c, &now);
    const uint64_t rate = c.btlBw;
    const uint32_t cwnd = c.cwnd, bound = c.inflightHi;
    cc_onCopies(&c, 1, 2);
    if (algo != eCc_Bbr) {
      EXPECT_EQ(cwnd, c.cwnd) << cc_name(algo);
      continue;
    }
    ASSERT_GT(rate, 0u);
    EXPECT_EQ(rate / 2, c.btlBw);
    EXPECT_EQ(cwnd / 2, c.cwnd);
    EXPECT_EQ(bound / 2, c.inflightHi);
    cc_onCopies(&c, 2, 1);
    EXPECT_EQ(rate / 2 * 2, c.btlBw);
    EXPECT_EQ(cwnd / 2 * 2, c.cwnd);
  }
}

// A silent server past a probe: the timeout sets reno to one PDU and the
// model to its least window, which it takes back with the first progress;
// fixed keeps its window.
struct TimeoutCase {
  eCcAlgo_t cc;
  uint32_t afterTimeout;
  uint32_t afterProgress;  // 0: the window before the timeout
};

TEST_F(CcFixture, TimeoutCutsAsEachAlgorithmSays) {
  const TimeoutCase cases[] = {{eCc_Fixed, 64, 64}, {eCc_Reno, 1, 2}, {eCc_Bbr, kCcMinCwnd, 0}};
  for (const TimeoutCase &c : cases) {
    Start(64, 100000, true, c.cc);
    answers_.clear();
    RunUntil([&] { return s_.base >= 200; });
    const uint32_t before = sender_cwnd(&s_);
    answers_.clear();  // the server falls silent
    answering_ = false;
    RunUntil([&] { return s_.timeouts == 1; });
    answering_ = true;
    EXPECT_EQ(c.afterTimeout, sender_cwnd(&s_)) << cc_name(c.cc);
    sender_onRR(&s_, s_.base + 1, now_, &io_);
    EXPECT_EQ(c.afterProgress != 0 ? c.afterProgress : before, sender_cwnd(&s_)) << cc_name(c.cc);
  }
}

// The model over a bottleneck of 5000 PDUs a second with room for 100 in
// its queue and a 20 ms round trip (100 PDUs in flight fill it): it finds
// the rate and the round trip, keeps about twice their product in flight
// rather than the granted 512, uses the path and loses little at its
// queue. The fixed window overflows the queue every round trip.
TEST(CcOverLink, ModelFindsTheBottleneckAndKeepsItsQueueShort) {
  const uint64_t kServiceUs = 200;  // 5000 PDUs/s
  const uint64_t kOneWayUs = 10000;
  const uint32_t kTotal = 20000;  // 4 s at the bottleneck's rate
  const uint64_t bdp = 2 * kOneWayUs / kServiceUs;
  auto noLoss = [](int, uint64_t, const Datagram &) { return false; };

  Link bbr(512, kTotal, true, noLoss, kOneWayUs, eCc_Bbr);
  bbr.Bottleneck(kServiceUs, 100);
  uint32_t most = 0;
  bbr.Observe([&](const sender_t &s, uint64_t) { most = std::max(most, sender_cwnd(&s)); });
  ASSERT_TRUE(bbr.Run());
  EXPECT_EQ(Iota(kTotal), bbr.written());
  const ccState &cc = bbr.sender().cc;
  EXPECT_EQ(eCcPhase_Probe, cc.phase);
  EXPECT_NEAR(5000.0, static_cast<double>(cc.btlBw) / kCcRateScale, 250.0);
  EXPECT_GE(cc.minRttUs, 2 * kOneWayUs);
  EXPECT_LE(cc.minRttUs, 2 * kOneWayUs + 2 * kServiceUs);
  EXPECT_GE(sender_cwnd(&bbr.sender()), bdp);
  EXPECT_LE(sender_cwnd(&bbr.sender()), 2 * bdp * 11 / 10 + kCcQuantum);
  EXPECT_LT(most, 512u);
  // At least 0.9 of the rate, and under 2% of the datagrams dropped.
  const uint64_t idealUs = kTotal * kServiceUs + 2 * kOneWayUs;
  EXPECT_LE(bbr.elapsedUs() - 1000000, idealUs * 10 / 9);
  EXPECT_LT(bbr.queueDrops() * 50, bbr.sentToServer());

  Link fixed(512, kTotal, true, noLoss, kOneWayUs, eCc_Fixed);
  fixed.Bottleneck(kServiceUs, 100);
  ASSERT_TRUE(fixed.Run());
  EXPECT_EQ(Iota(kTotal), fixed.written());
  EXPECT_GT(fixed.queueDrops() * 50, fixed.sentToServer());
}

// 5% of the data PDUs lost at random on the same bottleneck: gaps at the
// receiver leave the model few rate samples, but its window keeps the
// path's capacity, where reno halves its window again and again and ends
// with a few PDUs in flight, and takes longer.
// 5% loss each way for the first second and a half, then none: copies go
// on while the loss lasts, and off within a few round trips once the
// replies show it has gone.
TEST(CcOverLink, CopiesComeWithRandomLossAndGoWithIt) {
  const uint64_t kOneWayUs = 10000;
  const uint64_t kLossUntilUs = 1000000 + 1500000;
  auto rng = std::make_shared<std::mt19937>(5);
  Link link(
      256, 60000, true,
      [rng, kLossUntilUs](int, uint64_t, const Datagram &d) {
        return d.at < kLossUntilUs && std::uniform_real_distribution<double>(0, 1)(*rng) < 0.05;
      },
      kOneWayUs, eCc_Bbr);
  uint32_t mostCopies = 0;
  uint64_t copiesAtTwoSeconds = 0;
  link.Observe([&](const sender_t &s, uint64_t now) {
    if (now < kLossUntilUs) mostCopies = std::max(mostCopies, s.copiesNew);
    if (now < kLossUntilUs + 500000) copiesAtTwoSeconds = s.newCopies;
  });
  ASSERT_TRUE(link.Run());
  EXPECT_EQ(Iota(60000), link.written());
  EXPECT_GE(mostCopies, 2u);
  EXPECT_EQ(1u, link.sender().copiesNew);
  EXPECT_GT(link.elapsedUs(), kLossUntilUs + 1000000);  // it ran a second past the loss
  EXPECT_EQ(copiesAtTwoSeconds, link.sender().newCopies);
  EXPECT_FALSE(link.sender().copyBanned);
}

TEST(CcOverLink, ModelDoesNotCollapseOnRandomLoss) {
  const uint64_t kServiceUs = 200;
  const uint64_t kOneWayUs = 10000;
  const uint64_t bdp = 2 * kOneWayUs / kServiceUs;
  auto lossy = [](uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](int dir, uint64_t, const Datagram &) {
      return dir == 0 && std::uniform_real_distribution<double>(0, 1)(*rng) < 0.05;
    };
  };
  uint64_t leastAfterStart[3] = {0, 0, 0};
  uint64_t elapsed[3] = {0, 0, 0};
  for (eCcAlgo_t cc : {eCc_Bbr, eCc_Reno}) {
    Link link(512, 10000, true, lossy(11), kOneWayUs, cc);
    link.Bottleneck(kServiceUs, 100);
    uint64_t least = UINT64_MAX;
    link.Observe([&](const sender_t &s, uint64_t now) {
      if (now > 1000000 + 500000) least = std::min<uint64_t>(least, sender_cwnd(&s));
    });
    ASSERT_TRUE(link.Run()) << cc_name(cc);
    EXPECT_EQ(Iota(10000), link.written()) << cc_name(cc);
    leastAfterStart[cc] = least;
    elapsed[cc] = link.elapsedUs();
  }
  EXPECT_GE(leastAfterStart[eCc_Bbr], bdp);
  EXPECT_LT(leastAfterStart[eCc_Reno], bdp / 2);
  EXPECT_LT(elapsed[eCc_Bbr], elapsed[eCc_Reno]);
}

}  // namespace
