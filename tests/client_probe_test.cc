// The client's probes against damage the checksum cannot see. A probe is a
// header-only PDU; the server takes any PDU that passes its checksum as the
// data of the position it names, so a damaged probe naming a position the
// server has not written would be stored there as empty data. Every probe
// is damaged here in every way one byte can be changed and every way two
// bytes can be inverted, and each damaged copy that passes the server's
// parse goes to the server's receiver, with nothing buffered and with a
// full buffer: what the receiver writes must be the real PDUs, in order.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "client/handshake.h"
#include "client/sender.h"
#include "client/wire.h"
#include "pdu.h"
#include "queue.h"
#include "receiver.h"

namespace {

// Real PDUs carry their own number as a 4-byte payload.
const int kTagLen = 4;
// Real PDUs fed after the damaged probe, at most.
const uint32_t kFollowers = 8;

// A receiver at `expected` over a buffer of `cap` slots, recording what it
// writes: the payload's number, or UINT32_MAX for a payload that is not a
// real PDU's.
class Server {
 public:
  Server(queue_t *buffer, uint32_t expected) {
    receiver_init(&r_, buffer);
    r_.expected = expected;
    r_.highest = expected > 0 ? expected - 1 : 0;
  }
  // One datagram as the server's data state takes it: a flushing pass first
  // when one is due, then the pass that reads it.
  void Receive(uint8_t *pdu, int len) {
    Flush();
    flag_t flag = 0;
    uint8_t *data = nullptr;
    int dataLen = 0;
    int seq = pdu_parse(pdu, len, &flag, &data, &dataLen);
    int result = receiver_pass(&r_, seq, flag, data, dataLen, &io_);
    EXPECT_EQ(eRecvPass_Next, result) << "seq " << seq << " flag " << int(flag);
  }
  void Real(uint32_t seq) {
    uint8_t pdu[kMaxPDU];
    uint8_t tag[kTagLen];
    EncodeFixed32BE(tag, seq);
    int len = createPDU(pdu, seq, FLAG_DATA, tag, kTagLen);
    Receive(pdu, len);
  }
  void Flush() {
    for (int i = 0; i < 4 && !receiver_wantsPDU(&r_); i++) {
      receiver_pass(&r_, 0, 0, nullptr, 0, &io_);
    }
  }
  const std::vector<uint32_t> &written() const { return written_; }

 private:
  static bool Write(void *ctx, const uint8_t *data, int len) {
    static_cast<Server *>(ctx)->written_.push_back(len == kTagLen ? DecodeFixed32BE(data)
                                                                  : UINT32_MAX);
    return true;
  }
  static void Reply(void *, flag_t, uint32_t) {}

  receiver_t r_;
  receiverIO io_ = {Write, Reply, this};
  std::vector<uint32_t> written_;
};

// One buffer per window, as large as the server's for it.
queue_t *BufferFor(uint32_t window) {
  static std::map<uint32_t, std::unique_ptr<queue_t, void (*)(queue_t *)>> buffers;
  auto it = buffers.find(window);
  if (it == buffers.end()) {
    queue_t *q = new queue_t;
    queue_init(q, window, kTagLen);
    it = buffers
             .emplace(window, std::unique_ptr<queue_t, void (*)(queue_t *)>(q,
                                                                            [](queue_t *p) {
                                                                              queue_free(p);
                                                                              delete p;
                                                                            }))
             .first;
  }
  return it->second.get();
}

// What the receiver at `expected` wrote must be the real PDUs from
// `expected` on, in order, none skipped or replaced.
void ExpectRealInOrder(const Server &s, uint32_t expected, const std::string &what) {
  for (size_t i = 0; i < s.written().size(); i++) {
    ASSERT_EQ(expected + i, s.written()[i]) << what << ": write " << i;
  }
}

// Damaged copies of one probe that pass the server's parse, each fed to a
// receiver at every `expected` from base to next (some of them for a long
// run), first with nothing buffered, then with every PDU after `expected`
// buffered. Returns how many damaged copies passed the parse.
int CheckDamaged(const uint8_t *probe, int len, uint32_t base, uint32_t next, uint32_t window) {
  std::vector<std::vector<uint8_t>> damaged;
  for (int i = 0; i < len; i++) {
    for (int v = 0; v < 256; v++) {
      if (v == probe[i]) continue;
      std::vector<uint8_t> d(probe, probe + len);
      d[i] = static_cast<uint8_t>(v);
      damaged.push_back(d);
    }
    for (int j = i + 1; j < len; j++) {
      std::vector<uint8_t> d(probe, probe + len);
      d[i] = static_cast<uint8_t>(~d[i]);
      d[j] = static_cast<uint8_t>(~d[j]);
      damaged.push_back(d);
    }
  }
  const uint32_t follow = window < kFollowers ? window : kFollowers;
  std::vector<uint32_t> expecteds;
  for (uint32_t e = base; e <= next && expecteds.size() < 16; e++) expecteds.push_back(e);
  if (expecteds.back() != next) expecteds.push_back(next);
  int passed = 0;
  for (std::vector<uint8_t> &d : damaged) {
    flag_t flag = 0;
    uint8_t *data = nullptr;
    int dataLen = 0;
    std::vector<uint8_t> copy = d;
    int seq = pdu_parse(copy.data(), static_cast<int>(copy.size()), &flag, &data, &dataLen);
    if (seq < 0) continue;
    passed++;
    uint32_t named = static_cast<uint32_t>(seq);
    std::ostringstream what;
    what << "probe " << DecodeFixed32BE(probe) << " (base " << base << ", next " << next
         << ", window " << window << ") damaged to name " << named;
    const bool duplicate = named < base;
    // What the receiver shows below, said directly.
    EXPECT_TRUE(named < base || static_cast<uint64_t>(named) > static_cast<uint64_t>(next) + window)
        << what.str();
    for (uint32_t e : expecteds) {
      queue_t *q = BufferFor(window);
      {
        Server s(q, e);
        s.Receive(d.data(), static_cast<int>(d.size()));
        for (uint32_t k = 0; k < follow; k++) s.Real(e + k);
        s.Flush();
        ExpectRealInOrder(s, e, what.str() + ", nothing buffered, expected " + std::to_string(e));
        if (duplicate) {
          EXPECT_EQ(follow, s.written().size()) << what.str();
        }
      }
      {
        Server s(q, e);
        for (uint32_t k = 1; k < follow; k++) s.Real(e + k);
        s.Receive(d.data(), static_cast<int>(d.size()));
        s.Real(e);
        s.Flush();
        ExpectRealInOrder(s, e, what.str() + ", buffered, expected " + std::to_string(e));
        // A number far past the buffer makes the receiver drop what it
        // buffered (it is sent again); one it has written changes nothing.
        if (duplicate) {
          EXPECT_EQ(follow, s.written().size()) << what.str();
        }
      }
      if (::testing::Test::HasFailure()) return passed;
    }
  }
  return passed;
}

// The probe the client puts on the wire for `seq` (sendPDUWithSeq builds
// it with createPDU), checked to be the one wire_probeSeq judged.
int CheckProbeSeq(uint32_t seq, uint32_t base, uint32_t next, uint32_t window) {
  uint8_t pdu[kMaxPDU];
  int len = createPDU(pdu, seq, wire_sendFlag(eSend_Probe), nullptr, 0);
  uint8_t judged[kHeaderLen];
  EXPECT_EQ(len, wire_buildProbe(judged, seq));
  EXPECT_EQ(std::vector<uint8_t>(pdu, pdu + len), std::vector<uint8_t>(judged, judged + len));
  return CheckDamaged(pdu, len, base, next, window);
}

// Numbers where a window's worth of low bytes or a carry is near.
const uint32_t kBases[] = {0,           1,          2,     63,    64,       127,
                           128,         129,        255,   256,   257,      383,
                           384,         640,        1000,  4224,  32767,    32768,
                           32896,       65535,      65536, 65664, 1u << 20, (1u << 24) + 128,
                           0x7F000000u, 0x7FFF0080u};
const uint32_t kWindows[] = {1, 4, 64, 1000, 65536, 1u << 20};

TEST(ProbeDamage, NoDamagedProbeIsTakenAsData) {
  std::mt19937 rng(29);
  std::vector<uint32_t> bases(std::begin(kBases), std::end(kBases));
  for (int i = 0; i < 40; i++) bases.push_back(rng() % 200000);
  for (int i = 0; i < 10; i++) bases.push_back(rng() % 0x7F000000u);
  int passed = 0;
  for (uint32_t window : kWindows) {
    for (uint32_t base : bases) {
      for (uint32_t ahead : {0u, window / 2, window}) {
        uint32_t next = base + ahead;
        uint32_t seq = 0;
        ASSERT_TRUE(wire_probeSeq(base, next, window, &seq))
            << "base " << base << " next " << next << " window " << window;
        EXPECT_TRUE(seq < base || seq >= 0x80000000u) << seq;
        passed += CheckProbeSeq(seq, base, next, window);
        if (HasFailure()) return;
      }
    }
  }
  // Damage the checksum cannot see does come through: the check ran.
  EXPECT_GT(passed, 0);
}

// Where damage cannot make base-1 a number the server would write, the probe
// is base-1 as it always was; the server answers it with an RR.
TEST(ProbeDamage, Base1WhereItIsSafe) {
  uint32_t seq = 0;
  ASSERT_TRUE(wire_probeSeq(1, 5, 4, &seq));
  EXPECT_EQ(0u, seq);
  ASSERT_TRUE(wire_probeSeq(1000, 1010, 64, &seq));
  EXPECT_EQ(999u, seq);
}

// The probes the sender itself sends, in a table of states reached through
// its replies: base at `base`, an SREJ for it with few new PDUs behind.
struct SenderCase {
  uint32_t base;
  uint32_t window;
};

TEST(ProbeDamage, SenderProbesAfterAnSrejAreHarmless) {
  const SenderCase cases[] = {{1, 4},   {128, 4},  {128, 64}, {384, 8},   {640, 64},
                              {129, 4}, {1000, 4}, {4224, 4}, {32896, 64}};
  for (const SenderCase &c : cases) {
    std::vector<std::pair<eSendKind_t, uint32_t>> sent;
    senderIO io = {
        [](void *ctx, eSendKind_t kind, uint32_t seq) {
          static_cast<std::vector<std::pair<eSendKind_t, uint32_t>> *>(ctx)->push_back({kind, seq});
        },
        &sent};
    rttEstimator rtt;
    rtt_init(&rtt);
    rtt_sample(&rtt, 1000);
    uint64_t now = 1000000;
    sender_t s;
    sender_init(&s, c.window, c.base + 2 * c.window, true, &rtt, now);
    s.pacing = false;
    sender_start(&s, now, &io);
    // In steps of at most a window: RRs naming PDUs never sent are ignored.
    while (s.base + c.window < c.base) {
      now += 1000;
      sender_onRR(&s, s.base + c.window, now, &io);
    }
    now += 1000;
    sender_onRR(&s, c.base, now, &io);
    ASSERT_EQ(c.base, s.base);
    sent.clear();
    sender_onSREJ(&s, c.base, now, &io);
    int probes = 0;
    for (const auto &x : sent) {
      if (x.first != eSend_Probe) continue;
      probes++;
      CheckProbeSeq(x.second, s.base, s.next, s.window);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(kSenderProbeCopies, probes) << "base " << c.base;
  }
}

// Every probe a lossy transfer sends, judged at the sender's state when it
// went out. Datagrams take kLinkUs each way; a share is lost both ways.
const uint64_t kLinkUs = 40;

TEST(ProbeDamage, EveryProbeOfALossyTransferIsHarmless) {
  const uint32_t kTotal = 1500;
  for (uint32_t window : {4u, 64u}) {
    struct Datagram {
      uint64_t at;
      bool probe;
      uint32_t seq;
      flag_t flag;  // toward the client: RR or SREJ
    };
    struct Run {
      sender_t s;
      queue_t q;
      receiver_t r;
      std::deque<Datagram> up, down;
      std::mt19937 rng{7};
      uint64_t now = 1000000;
      std::vector<uint32_t> written;
      struct Probe {
        uint32_t seq, base, next;
      };
      std::vector<Probe> probes;
      bool Lost() { return std::uniform_real_distribution<double>(0, 1)(rng) < 0.1; }
    };
    auto run = std::make_unique<Run>();
    Run *R = run.get();
    senderIO io = {[](void *ctx, eSendKind_t kind, uint32_t seq) {
                     Run *r = static_cast<Run *>(ctx);
                     if (kind == eSend_Probe) r->probes.push_back({seq, r->s.base, r->s.next});
                     if (!r->Lost())
                       r->up.push_back({r->now + kLinkUs, kind == eSend_Probe, seq, 0});
                   },
                   R};
    receiverIO rio = {[](void *ctx, const uint8_t *data, int len) {
                        Run *r = static_cast<Run *>(ctx);
                        r->written.push_back(len == kTagLen ? DecodeFixed32BE(data) : UINT32_MAX);
                        return true;
                      },
                      [](void *ctx, flag_t flag, uint32_t value) {
                        Run *r = static_cast<Run *>(ctx);
                        if (!r->Lost()) r->down.push_back({r->now + kLinkUs, false, value, flag});
                      },
                      R};
    queue_init(&R->q, window, kTagLen);
    receiver_init(&R->r, &R->q);
    rttEstimator rtt;
    rtt_init(&rtt);
    rtt_sample(&rtt, 2 * kLinkUs);
    sender_init(&R->s, window, kTotal, true, &rtt, R->now);
    sender_start(&R->s, R->now, &io);
    for (int events = 0; events < 1000000 && !sender_done(&R->s); events++) {
      uint64_t timerAt = R->now + sender_waitUs(&R->s, R->now);
      uint64_t up = R->up.empty() ? UINT64_MAX : R->up.front().at;
      uint64_t down = R->down.empty() ? UINT64_MAX : R->down.front().at;
      if (up <= down && up <= timerAt) {
        R->now = up;
        Datagram d = R->up.front();
        R->up.pop_front();
        while (!receiver_wantsPDU(&R->r)) receiver_pass(&R->r, 0, 0, nullptr, 0, &rio);
        uint8_t tag[kTagLen];
        EncodeFixed32BE(tag, d.seq);
        int seq = d.seq >= 0x80000000u ? -1 : static_cast<int>(d.seq);
        receiver_pass(&R->r, seq, FLAG_DATA, tag, d.probe ? 0 : kTagLen, &rio);
      } else if (down <= timerAt) {
        R->now = down;
        Datagram d = R->down.front();
        R->down.pop_front();
        if (d.flag == FLAG_RR) sender_onRR(&R->s, d.seq, R->now, &io);
        if (d.flag == FLAG_SREJ) sender_onSREJ(&R->s, d.seq, R->now, &io);
      } else {
        R->now = timerAt;
        ASSERT_EQ(0, sender_onTimer(&R->s, R->now, &io));
      }
    }
    ASSERT_TRUE(sender_done(&R->s)) << window;
    std::vector<uint32_t> all(kTotal);
    for (uint32_t i = 0; i < kTotal; i++) all[i] = i;
    EXPECT_EQ(all, R->written) << window;
    ASSERT_FALSE(R->probes.empty()) << window;
    for (const Run::Probe &p : R->probes) {
      CheckProbeSeq(p.seq, p.base, p.next, window);
      if (HasFailure()) break;
    }
    queue_free(&R->q);
  }
}

}  // namespace
