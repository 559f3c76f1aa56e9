// The path's 4-state loss model, correlated decisions, Pareto delays, rate
// overheads and delivery slots: each holds its share or its distribution
// over many of the shared core's decisions, leaves the other impairments'
// decisions where they were, and decides the same through vornex-sim and
// vornex-proxy as in the core.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netpath/control.h"
#include "netpath/impair.h"
#include "netpath/impairopts.h"
#include "proxy_harness.h"
#include "sim/simcore.h"
#include "sim/simopts.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::Lines;
using vxtest::ProxyProcess;
using vxtest::ReadFile;
using vxtest::TempDir;

// Applies "name value" pairs to both directions.
bool Settings(const std::vector<std::pair<std::string, std::string>> &opts, ImpairSettings dir[2]) {
  for (const auto &o : opts) {
    std::string err;
    if (ApplyImpairOption(o.first.c_str(), o.second.c_str(), dir, &err) != eOption_Applied) {
      ADD_FAILURE() << o.first << " " << o.second << ": " << err;
      return false;
    }
  }
  return true;
}

// The core's fates of `n` datagrams of `len` bytes arriving `gapNs` apart.
std::vector<Fate> Decide(const ImpairSettings &s, long seed, int n, size_t len = 64,
                         uint64_t gapNs = 1000000) {
  Impairer imp(s, seed, 0);
  std::vector<Fate> out;
  std::vector<uint8_t> data(len, 0x5a);
  for (int i = 0; i < n; i++) {
    out.push_back(imp.Decide(data.data(), data.size(), gapNs * static_cast<uint64_t>(i + 1), 0));
  }
  return out;
}

struct Stats {
  double share;     // of hits
  double afterHit;  // share of hits right after a hit
  double meanRun;   // mean length of a run of hits
};

Stats HitStats(const std::vector<bool> &hit) {
  Stats s{0, 0, 0};
  size_t hits = 0, pairs = 0, both = 0, runs = 0;
  for (size_t i = 0; i < hit.size(); i++) {
    hits += hit[i];
    if (i > 0 && hit[i - 1]) {
      pairs++;
      both += hit[i];
    }
    runs += hit[i] && (i == 0 || !hit[i - 1]);
  }
  s.share = static_cast<double>(hits) / static_cast<double>(hit.size());
  s.afterHit = pairs > 0 ? static_cast<double>(both) / static_cast<double>(pairs) : 0;
  s.meanRun = runs > 0 ? static_cast<double>(hits) / static_cast<double>(runs) : 0;
  return s;
}

// The long-run share of the 4-state model's loss states (3 and 4), by
// iterating its transition matrix from state 1.
double StateModelLoss(double p13, double p31, double p32, double p23, double p14) {
  double m[4][4] = {{1 - p13 - p14, 0, p13, p14},
                    {0, 1 - p23, p23, 0},
                    {p31, p32, 1 - p31 - p32, 0},
                    {1, 0, 0, 0}};
  double pi[4] = {1, 0, 0, 0};
  for (int it = 0; it < 100000; it++) {
    double next[4] = {0, 0, 0, 0};
    for (int a = 0; a < 4; a++) {
      for (int b = 0; b < 4; b++) next[b] += pi[a] * m[a][b];
    }
    for (int b = 0; b < 4; b++) pi[b] = next[b];
  }
  return pi[2] + pi[3];
}

double Mean(const std::vector<double> &v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double Sd(const std::vector<double> &v) {
  double m = Mean(v), s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

double Lag1(const std::vector<double> &v) {
  double m = Mean(v), num = 0, den = 0;
  for (size_t i = 0; i < v.size(); i++) {
    den += (v[i] - m) * (v[i] - m);
    if (i > 0) num += (v[i] - m) * (v[i - 1] - m);
  }
  return num / den;
}

double Share(const std::vector<double> &v, const std::function<bool(double)> &pred) {
  size_t n = 0;
  for (double x : v) n += pred(x);
  return static_cast<double>(n) / static_cast<double>(v.size());
}

// Five standard deviations of a share p over n independent samples: a
// deterministic seed never flakes, and a fault that moves the share by a
// few per cent is still far outside.
double Tol(double p, double n) { return 5.0 * std::sqrt(p * (1 - p) / n); }

const int kN = 200000;

struct Case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> opts;
  std::function<void(const std::vector<Fate> &)> check;
};

std::vector<bool> Dropped(const std::vector<Fate> &f) {
  std::vector<bool> out;
  for (const Fate &x : f) out.push_back(x.dropped != eDrop_None);
  return out;
}

// Delays in milliseconds, from arrivals 1 ms apart.
std::vector<double> DelaysMs(const std::vector<Fate> &f) {
  std::vector<double> out;
  for (size_t i = 0; i < f.size(); i++) {
    out.push_back(static_cast<double>(f[i].sendAtNs - 1000000ull * (i + 1)) / 1e6);
  }
  return out;
}

// Correlated chains: a Markov chain of lag-1 correlation rho has its share's
// variance (1 + rho) / (1 - rho) times that of independent draws.
void CheckChain(const std::vector<bool> &hit, double p, double rho) {
  Stats s = HitStats(hit);
  EXPECT_NEAR(s.share, p, Tol(p, kN) * std::sqrt((1 + rho) / (1 - rho)));
  double after = p + rho * (1 - p);
  EXPECT_NEAR(s.afterHit, after, Tol(after, kN * p));
}

const Case kCases[] = {
    {"state_alone_is_bernoulli",
     {{"state", "5%"}},
     [](const std::vector<Fate> &f) {
       Stats s = HitStats(Dropped(f));
       EXPECT_NEAR(s.share, 0.05, Tol(0.05, kN));
       EXPECT_NEAR(s.afterHit, 0.05, Tol(0.05, kN * 0.05));
       EXPECT_EQ(f[0].dropped == eDrop_None || f[0].dropped == eDrop_Burst, true);
     }},
    {"state_four_states",
     {{"state", "1%,30%,20%,40%,0.5%"}},
     [](const std::vector<Fate> &f) {
       double want = StateModelLoss(0.01, 0.3, 0.2, 0.4, 0.005);
       Stats s = HitStats(Dropped(f));
       // Bursts of about 1/(p31 + p32) = 2 losses: the share wanders about
       // ten times as much as independent draws; 25 deviations of those.
       EXPECT_NEAR(s.share, want, 25 * Tol(want, kN) / 5);
       // Independent losses at this share would give runs of 1.04.
       EXPECT_GT(s.meanRun, 1.6);
       for (const Fate &x : f) {
         if (x.dropped != eDrop_None) {
           ASSERT_EQ(x.dropped, eDrop_Burst);
         }
       }
     }},
    {"loss_correlated",
     {{"loss", "10%,50%"}},
     [](const std::vector<Fate> &f) { CheckChain(Dropped(f), 0.10, 0.5); }},
    {"duplicate_correlated",
     {{"duplicate", "10%,60%"}},
     [](const std::vector<Fate> &f) {
       std::vector<bool> d;
       for (const Fate &x : f) d.push_back(x.duplicated);
       CheckChain(d, 0.10, 0.6);
     }},
    {"corrupt_correlated",
     {{"corrupt", "5%,40%"}},
     [](const std::vector<Fate> &f) {
       std::vector<bool> d;
       for (const Fate &x : f) d.push_back(x.corrupted);
       CheckChain(d, 0.05, 0.4);
     }},
    {"jitter_normal_correlated",
     {{"delay", "50"}, {"jitter", "10,50%"}, {"distribution", "normal"}},
     [](const std::vector<Fate> &f) {
       std::vector<double> d = DelaysMs(f);
       // An AR(1) mean wanders sqrt(3) times as much at rho 0.5.
       EXPECT_NEAR(Mean(d), 50, 5 * 10 / std::sqrt(kN) * std::sqrt(3.0));
       EXPECT_NEAR(Sd(d), 10, 0.2);
       EXPECT_NEAR(Lag1(d), 0.5, 0.02);
     }},
    {"jitter_uniform_correlated",
     {{"delay", "50"}, {"jitter", "10,50%"}},
     [](const std::vector<Fate> &f) {
       std::vector<double> d = DelaysMs(f);
       EXPECT_GE(*std::min_element(d.begin(), d.end()), 40 - 1e-6);
       EXPECT_LE(*std::max_element(d.begin(), d.end()), 60 + 1e-6);
       // Still uniform: a tenth of the values in each tenth of the range.
       for (int k = 0; k < 10; k++) {
         double lo = 40 + 2 * k;
         EXPECT_NEAR(Share(d, [lo](double x) { return x >= lo && x < lo + 2; }), 0.1,
                     Tol(0.1, kN) * std::sqrt(3.0));
       }
       // The rank correlation of a normal chain at 0.5: (6/pi) asin(1/4).
       EXPECT_NEAR(Lag1(d), 6 / M_PI * std::asin(0.25), 0.02);
     }},
    {"pareto",
     {{"delay", "50"}, {"jitter", "10"}, {"distribution", "pareto"}},
     [](const std::vector<Fate> &f) {
       std::vector<double> d = DelaysMs(f);
       EXPECT_NEAR(Mean(d), 50, 5 * 10 / std::sqrt(kN));
       // Shape 3, scale s: the mean 1.5 s lies above the share 1 - 1.5^-3.
       double below = 1 - std::pow(1.5, -3);
       EXPECT_NEAR(Share(d, [](double x) { return x < 50; }), below, Tol(below, kN));
       // Never below the scale: 50 - 10 * 0.5 / sqrt(0.75).
       EXPECT_GE(*std::min_element(d.begin(), d.end()), 50 - 10 * 0.5 / std::sqrt(0.75) - 1e-6);
       // The long tail: beyond five deviations (1.5 + 5 sqrt(0.75))^-3 of
       // them, where a normal has 3e-7.
       double tail = std::pow(1.5 + 5 * std::sqrt(0.75), -3);
       EXPECT_NEAR(Share(d, [](double x) { return x > 100; }), tail, Tol(tail, kN));
     }},
    {"paretonormal",
     {{"delay", "50"}, {"jitter", "10"}, {"distribution", "paretonormal"}},
     [](const std::vector<Fate> &f) {
       std::vector<double> d = DelaysMs(f);
       EXPECT_NEAR(Mean(d), 50, 5 * 10 / std::sqrt(kN));
       // A heavy tail makes the sample deviation converge slowly: 5%.
       EXPECT_NEAR(Sd(d), 10, 0.5);
       // Skewed like its Pareto part: more than half below the mean, and a
       // tail beyond five deviations that a normal would not have.
       EXPECT_GT(Share(d, [](double x) { return x < 50; }), 0.6);
       EXPECT_GT(Share(d, [](double x) { return x > 100; }), 0.001);
     }},
};

TEST(PathOptions, EachNewOptionHoldsItsShareOrDistribution) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ImpairSettings dir[2];
    ASSERT_TRUE(Settings(c.opts, dir));
    c.check(Decide(dir[0], 7, kN));
  }
}

// The rate counts overheads and whole cells: back to back, departures are
// exactly the wire size's time apart.
TEST(PathOptions, RateCountsOverheadAndCells) {
  struct RateCase {
    const char *rate;
    size_t len;
    double wireBytes;
  } cases[] = {
      {"1mbit", 50, 50},
      {"1mbit,-14", 64, 50},
      {"1mbit,20", 64, 84},
      // 50 bytes take two 48-byte cells of 53 on the wire.
      {"1mbit,0,48,5", 50, 106},
      {"1mbit,20,100,5", 100, 210},
  };
  for (const RateCase &c : cases) {
    SCOPED_TRACE(c.rate);
    ImpairSettings dir[2];
    ASSERT_TRUE(Settings({{"rate", c.rate}}, dir));
    std::vector<Fate> f = Decide(dir[0], 3, 20, c.len, 1);
    for (size_t i = 2; i < f.size(); i++) {
      double gap = static_cast<double>(f[i].sendAtNs - f[i - 1].sendAtNs);
      EXPECT_NEAR(gap, c.wireBytes * 8 / 1e6 * 1e9, 1.0);
    }
  }
}

// Slots let out what waits at their opening, within their limits, and open
// MIN to MAX apart.
TEST(PathOptions, SlotsDeliverInBursts) {
  struct SlotCase {
    const char *slot;
    double minMs, maxMs;
    size_t perSlotMax;
  } cases[] = {
      {"10", 10, 10, 11},
      {"2,8", 2, 8, 9},
      {"10,10,3", 10, 10, 3},
      {"10,10,0,200", 10, 10, 3},  // 64-byte datagrams, 200 bytes a slot
  };
  for (const SlotCase &c : cases) {
    SCOPED_TRACE(c.slot);
    ImpairSettings dir[2];
    ASSERT_TRUE(Settings({{"slot", c.slot}}, dir));
    std::vector<Fate> f = Decide(dir[0], 5, 20000);
    std::map<uint64_t, size_t> perSlot;
    uint64_t last = 0;
    for (size_t i = 0; i < f.size(); i++) {
      ASSERT_GE(f[i].sendAtNs, 1000000ull * (i + 1));
      ASSERT_GE(f[i].sendAtNs, last) << "slots keep the order";
      last = f[i].sendAtNs;
      perSlot[f[i].sendAtNs]++;
    }
    std::vector<double> gaps;
    uint64_t prev = 0;
    for (const auto &s : perSlot) {
      EXPECT_LE(s.second, c.perSlotMax);
      if (prev != 0) gaps.push_back(static_cast<double>(s.first - prev) / 1e6);
      prev = s.first;
    }
    // Under a packet or byte limit a slot may pass with nothing for us,
    // once the queue is drained; without, every slot after the first
    // carries something (arrivals are 1 ms apart, slots at least 2).
    double lo = *std::min_element(gaps.begin(), gaps.end());
    EXPECT_GE(lo, c.minMs - 1e-6);
    if (c.perSlotMax > 3) {
      EXPECT_LE(*std::max_element(gaps.begin(), gaps.end()), c.maxMs + 1e-6);
      // Uniform intervals: their mean within 5 deviations of (MIN+MAX)/2.
      double sd = (c.maxMs - c.minMs) / std::sqrt(12.0);
      EXPECT_NEAR(Mean(gaps), (c.minMs + c.maxMs) / 2,
                  5 * sd / std::sqrt(static_cast<double>(gaps.size())) + 1e-6);
    }
  }
}

// Each new option draws from a stream of its own or from its impairment's
// own, so adding one moves no other impairment's decision, and a
// correlation of 0 is the plain option.
TEST(PathOptions, NewOptionsMoveNoOtherDecision) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"loss", "10%"}, {"corrupt", "10%"}, {"duplicate", "10%"},
      {"delay", "20"}, {"jitter", "5"},    {"reorder", "10%"}};
  ImpairSettings plain[2];
  ASSERT_TRUE(Settings(base, plain));
  std::vector<Fate> want = Decide(plain[0], 11, 5000);
  const std::vector<std::pair<std::string, std::string>> extras[] = {
      {{"state", "5%,30%,10%,50%,1%"}},
      {{"loss", "10%,0"}, {"corrupt", "10%,0%"}, {"duplicate", "10%,0"}, {"jitter", "5,0"}},
      {{"slot", "3,9,4"}},
      {{"rate", "1gbit,30,48,5"}},
  };
  for (const auto &extra : extras) {
    SCOPED_TRACE(extra[0].first);
    ImpairSettings s[2];
    ASSERT_TRUE(Settings(base, s));
    ASSERT_TRUE(Settings(extra, s));
    std::vector<Fate> got = Decide(s[0], 11, 5000);
    size_t compared = 0;
    for (size_t i = 0; i < want.size(); i++) {
      // The loss draws come first: the same messages are lost to them.
      EXPECT_EQ(got[i].dropped == eDrop_Loss, want[i].dropped == eDrop_Loss) << i;
      if (got[i].dropped != eDrop_None || want[i].dropped != eDrop_None) continue;
      compared++;
      EXPECT_EQ(got[i].corrupted, want[i].corrupted) << i;
      EXPECT_EQ(got[i].duplicated, want[i].duplicated) << i;
      EXPECT_EQ(got[i].reordered, want[i].reordered) << i;
      if (extra[0].first == "loss") {
        EXPECT_EQ(got[i].sendAtNs, want[i].sendAtNs) << i;
      }
    }
    EXPECT_GT(compared, 3000u);
  }
}

// An IPv4 packet of 40 bytes with ECN field `ecn` and identification `id`,
// its header checksum right.
std::vector<uint8_t> Ipv4(int ecn, uint16_t id) {
  std::vector<uint8_t> p(40, 0x61);
  const uint8_t head[20] = {0x45,
                            static_cast<uint8_t>(ecn),
                            0,
                            40,
                            static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            0x40,
                            0,
                            64,
                            17,
                            0,
                            0,
                            198,
                            18,
                            0,
                            1,
                            198,
                            18,
                            0,
                            2};
  std::copy(head, head + 20, p.begin());
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  return p;
}

bool Ipv4SumHolds(const std::vector<uint8_t> &p) {
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

// An IPv6 packet of 48 bytes with traffic class `tc`.
std::vector<uint8_t> Ipv6(int tc) {
  std::vector<uint8_t> p(48, 0x62);
  p[0] = static_cast<uint8_t>(0x60 | tc >> 4);
  p[1] = static_cast<uint8_t>((tc & 0x0f) << 4);
  p[4] = 0;
  p[5] = 8;
  return p;
}

// With --ecn, what loss would drop and is ECN-capable IP is marked CE
// instead, the same messages, at the loss's share; anything else is lost.
// The link names the IP packet around the datagram the path decides on.
TEST(PathOptions, EcnMarksInsteadOfLosing) {
  struct EcnCase {
    const char *name;
    std::vector<uint8_t> packet;
    bool capable;
    size_t carried = 0;  // the datagram starts this far in, as in the link
  };
  std::vector<uint8_t> badSum = Ipv4(2, 7);
  badSum[11] ^= 1;
  std::vector<uint8_t> shortTotal = Ipv4(2, 7);
  shortTotal.push_back(0);  // the total length no longer fits
  const EcnCase cases[] = {
      {"ipv4_ect0", Ipv4(2, 7), true},
      {"ipv4_ect1", Ipv4(1, 7), true},
      {"ipv4_ce", Ipv4(3, 7), true},
      {"ipv4_not_ect", Ipv4(0, 7), false},
      {"ipv4_bad_sum", badSum, false},
      {"ipv4_bad_length", shortTotal, false},
      {"ipv6_ect0", Ipv6(0x02), true},
      {"ipv6_not_ect", Ipv6(0xfc), false},
      {"pdu", std::vector<uint8_t>(64, 0x11), false},
      {"carried_ipv4_ect0", Ipv4(2, 7), true, 20},
      {"carried_ipv6_ect1", Ipv6(0x01), true, 40},
      {"carried_ipv4_not_ect", Ipv4(0, 7), false, 20},
  };
  const int kPackets = 20000;
  for (const char *model : {"loss", "state"}) {
    ImpairSettings plain[2], marking[2];
    ASSERT_TRUE(Settings({{model, "20%"}}, plain));
    ASSERT_TRUE(Settings({{model, "20%"}, {"ecn", "on"}}, marking));
    for (const EcnCase &c : cases) {
      SCOPED_TRACE(std::string(model) + " " + c.name);
      Impairer without(plain[0], 4, 0), with(marking[0], 4, 0);
      int marked = 0, lost = 0;
      for (int i = 0; i < kPackets; i++) {
        std::vector<uint8_t> a = c.packet, b = c.packet;
        uint64_t t = 1000000ull * static_cast<uint64_t>(i + 1);
        Fate fa = without.Decide(a.data(), a.size(), t, 0);
        if (c.carried > 0) with.CarriedIn(b.data(), b.size());
        Fate fb = with.Decide(b.data() + c.carried, b.size() - c.carried, t, 0);
        ASSERT_EQ(fb.ecnMarked, c.capable && fa.dropped != eDrop_None) << i;
        ASSERT_EQ(fb.dropped != eDrop_None, !c.capable && fa.dropped != eDrop_None) << i;
        if (fb.ecnMarked) {
          marked++;
          if (b[0] >> 4 == 4) {
            ASSERT_EQ(b[1] & 3, 3);
            ASSERT_TRUE(Ipv4SumHolds(b));
          } else {
            ASSERT_EQ(b[1] & 0x30, 0x30);
          }
        } else if (fb.dropped == eDrop_None) {
          ASSERT_EQ(b, c.packet) << "a packet not marked is left alone";
        }
        lost += fb.dropped != eDrop_None;
      }
      double share = static_cast<double>(c.capable ? marked : lost) / kPackets;
      EXPECT_NEAR(share, 0.2, Tol(0.2, kPackets));
    }
  }
}

// The message numbers the core drops in direction 0 among the first `n`.
std::set<uint32_t> CoreDrops(const ImpairSettings &s, long seed, uint32_t n) {
  std::set<uint32_t> out;
  std::vector<Fate> f = Decide(s, seed, static_cast<int>(n));
  for (const Fate &x : f) {
    if (x.dropped != eDrop_None) out.insert(x.msgNum);
  }
  return out;
}

const char kStateModel[] = "5%,30%,10%,50%,1%";

// The simulator's path drops, toward the server, the messages the core drops
// with the same seed: the 4-state model depends on no clock.
TEST(PathOptions, SimulatorDecidesAsTheCore) {
  TempDir dir;
  std::vector<std::string> args = {"--size", "200000", "--state",       kStateModel,
                                   "-s",     "21",     "--path-events", dir.file("ev")};
  SimArgs a;
  std::string err;
  ASSERT_EQ(ParseSimArgs(args, &a, &err), eSimParse_Run) << err;
  SimResult res;
  ASSERT_TRUE(RunSimulation(a.cfg, &res)) << res.error;
  EXPECT_TRUE(res.intact);
  std::set<uint32_t> dropped;
  uint32_t last = 0;
  for (const std::string &l : Lines(ReadFile(dir.file("ev")))) {
    if (l.find("\"dir\":\"c2s\"") == std::string::npos) continue;
    size_t at = l.find("\"msg\":");
    ASSERT_NE(at, std::string::npos) << l;
    uint32_t msg = static_cast<uint32_t>(atoi(l.c_str() + at + 6));
    last = std::max(last, msg);
    if (l.find("\"drop\":\"burst\"") != std::string::npos) dropped.insert(msg);
  }
  ASSERT_GT(last, 100u);
  ImpairSettings s[2];
  ASSERT_TRUE(Settings({{"state", kStateModel}}, s));
  EXPECT_EQ(dropped, CoreDrops(s[0], 21, last));
  EXPECT_FALSE(dropped.empty());
}

// Through vornex-proxy on loopback: the trace's drops toward the target are
// the core's, when the proxy read every datagram sent (on a busy machine
// the kernel may drop some first; then it is tried again, three times).
TEST(PathOptions, ProxyDecidesAsTheCore) {
  const uint32_t kCount = 300;
  ImpairSettings s[2];
  ASSERT_TRUE(Settings({{"state", kStateModel}}, s));
  std::set<uint32_t> want = CoreDrops(s[0], 21, kCount);
  bool whole = false;
  for (int attempt = 0; attempt < 3 && !whole; attempt++) {
    TempDir dir;
    BoundUdp sink, client;
    ProxyProcess proxy(dir.path(), {"-d", "1", "--state", kStateModel, "-s", "21"}, sink.port());
    ASSERT_NE(proxy.port(), 0) << proxy.proc().Stderr();
    std::vector<uint8_t> got, d(64, 0x33);
    for (uint32_t i = 1; i <= kCount; i++) {
      EXPECT_TRUE(client.SendTo(proxy.port(), d));
      if (i % 20 == 0) {
        while (sink.Recv(&got, 30)) {
        }
      }
    }
    while (sink.Recv(&got, 300)) {
    }
    std::string trace = proxy.Stop();
    std::set<uint32_t> dropped;
    uint32_t read = 0;
    for (const std::string &l : Lines(trace)) {
      if (l.compare(0, 4, "UP  ") != 0) continue;
      size_t at = l.find("MSG#");
      if (at == std::string::npos) continue;
      read++;
      if (l.find("DROPPED BURST") != std::string::npos) {
        dropped.insert(static_cast<uint32_t>(atoi(l.c_str() + at + 4)));
      }
    }
    if (read != kCount) continue;
    whole = true;
    EXPECT_EQ(dropped, want);
  }
  EXPECT_TRUE(whole) << "the proxy never read all datagrams";
}

// Through vornex-proxy: datagrams carrying ECN-capable IPv4 packets all
// arrive, and those marked are the ones the core loses with the same seed.
TEST(PathOptions, ProxyMarksWhatTheCoreLoses) {
  const uint16_t kCount = 300;
  ImpairSettings s[2];
  ASSERT_TRUE(Settings({{"loss", "30%"}}, s));
  std::set<uint32_t> want = CoreDrops(s[0], 21, kCount);
  bool whole = false;
  for (int attempt = 0; attempt < 3 && !whole; attempt++) {
    TempDir dir;
    BoundUdp sink, client;
    ProxyProcess proxy(dir.path(), {"--loss", "30%", "--ecn", "on", "-s", "21"}, sink.port());
    ASSERT_NE(proxy.port(), 0) << proxy.proc().Stderr();
    std::set<uint32_t> marked, seen;
    std::vector<uint8_t> got;
    auto drain = [&](int ms) {
      while (sink.Recv(&got, ms)) {
        ASSERT_EQ(got.size(), 40u);
        ASSERT_TRUE(Ipv4SumHolds(got));
        uint32_t id = static_cast<uint32_t>(got[4]) << 8 | got[5];
        seen.insert(id);
        if ((got[1] & 3) == 3) marked.insert(id);
      }
    };
    for (uint16_t i = 1; i <= kCount; i++) {
      EXPECT_TRUE(client.SendTo(proxy.port(), Ipv4(2, i)));
      if (i % 20 == 0) drain(30);
    }
    drain(300);
    proxy.Stop();
    if (seen.size() != kCount) continue;  // the kernel dropped some
    whole = true;
    EXPECT_EQ(marked, want);
  }
  EXPECT_TRUE(whole) << "the sink never got all datagrams";
}

// Through vornex-link, where IP carries the ECN field: ECT datagrams all
// arrive, a share of them marked CE; the same traffic without ECT loses
// that share. Skipped where TUN, namespaces or python3 are missing.
TEST(PathOptions, LinkMarksEcnCapablePackets) {
  if (access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "the kernel has no TUN device";
  std::string python = vxtest::FindInPath("python3");
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  pid_t p = fork();
  if (p == 0) _exit(unshare(CLONE_NEWNET | (geteuid() == 0 ? 0 : CLONE_NEWUSER)) == 0 ? 0 : 1);
  int st = 0;
  ASSERT_GT(p, 0);
  waitpid(p, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "no network namespaces here";
  TempDir dir;
  vxtest::WriteFile(
      dir.file("rx.py"),
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)\n"
      "s.bind(('0.0.0.0', 9000))\n"
      "s.settimeout(3)\n"
      "n = ce = 0\n"
      "try:\n"
      "    while n < 400:\n"
      "        d, anc, fl, a = s.recvmsg(2048, 64)\n"
      "        n += 1\n"
      "        for lvl, t, v in anc:\n"
      "            if lvl == socket.IPPROTO_IP and t == socket.IP_TOS and v[0] & 3 == 3:\n"
      "                ce += 1\n"
      "except socket.timeout:\n"
      "    pass\n"
      "open('counts', 'w').write('%d %d\\n' % (n, ce))\n");
  vxtest::WriteFile(dir.file("tx.py"),
                    "import os, socket, sys, time\n"
                    "time.sleep(0.5)\n"
                    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, int(sys.argv[1]))\n"
                    "for i in range(400):\n"
                    "    s.sendto(b'x' * 100, (os.environ['VORNEX_PEER'], 9000))\n"
                    "    time.sleep(0.001)\n");
  for (int tos : {2, 0}) {
    SCOPED_TRACE(tos);
    vxtest::Process link(
        {vxtest::BinDir() + "/link/vornex-link", "-d", "-1", "--loss", "30%", "--ecn", "on", "-s",
         "3", "--", python, "rx.py", "---", python, "tx.py", std::to_string(tos)},
        dir.path());
    ASSERT_EQ(link.Wait(30000), 0) << link.Stderr();
    int n = -1, ce = -1;
    ASSERT_EQ(sscanf(ReadFile(dir.file("counts")).c_str(), "%d %d", &n, &ce), 2);
    // 400 datagrams: five deviations of a 30% share are 46 of them.
    if (tos == 2) {
      EXPECT_EQ(n, 400);
      EXPECT_NEAR(ce, 120, 46);
    } else {
      EXPECT_EQ(ce, 0);
      EXPECT_NEAR(n, 280, 46);
    }
  }
}

// The control socket's set takes each new option as the command line does,
// clear puts it back, show reports it, and a bad value changes nothing.
TEST(PathOptions, ControlSetsShowsAndClearsThem) {
  struct SetCase {
    const char *set;
    const char *name;
    bool (*check)(const ImpairSettings &d);
    const char *shown;
  } cases[] = {
      {"set state 1%,30%,20%,40%,0.5%", "state",
       [](const ImpairSettings &d) { return d.stateOn && d.p32 == 0.2 && d.p14 == 0.005; },
       "\"state\":[0.01,0.3,0.2,0.4,0.005]"},
      {"set loss 10%,25%", "loss",
       [](const ImpairSettings &d) { return d.loss == 0.1 && d.lossCorr == 0.25; }, "\"loss\":0.1"},
      {"set jitter 5,50%", "jitter",
       [](const ImpairSettings &d) { return d.jitterNs == 5000000 && d.jitterCorr == 0.5; },
       "\"jitter\":0.5"},
      {"set distribution paretonormal", "distribution",
       [](const ImpairSettings &d) { return d.dist == eDist_ParetoNormal; },
       "\"distribution\":\"paretonormal\""},
      {"set rate 1mbit,-14,48,5", "rate",
       [](const ImpairSettings &d) {
         return d.rateBitsPerSec == 1000000 && d.rateOverhead == -14 && d.cellSize == 48 &&
                d.cellOverhead == 5;
       },
       "\"rate_overhead\":-14,\"cell_size\":48,\"cell_overhead\":5"},
      {"set slot 2,8,32,48000", "slot",
       [](const ImpairSettings &d) {
         return d.slotMinNs == 2000000 && d.slotMaxNs == 8000000 && d.slotPackets == 32 &&
                d.slotBytes == 48000;
       },
       "\"slot_ms\":[2.000000,8.000000],\"slot_packets\":32,\"slot_bytes\":48000"},
      {"set ecn on", "ecn", [](const ImpairSettings &d) { return d.ecn; }, "\"ecn\":true"},
  };
  ControlLimits limits;
  LinkSettings start;
  DirCounters counters[2];
  const uint32_t held[2] = {0, 0};
  for (const SetCase &c : cases) {
    SCOPED_TRACE(c.set);
    eControlVerb_t verb;
    LinkSettings after, cleared;
    std::string err;
    ASSERT_TRUE(ParseControlCommand(c.set, start, limits, &verb, &after, &err)) << err;
    EXPECT_TRUE(c.check(after.dir[0]) && c.check(after.dir[1]));
    std::string shown = ControlStatusJson(after, counters, held, 0);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    ASSERT_TRUE(
        ParseControlCommand(std::string("clear ") + c.name, after, limits, &verb, &cleared, &err))
        << err;
    EXPECT_FALSE(c.check(cleared.dir[0]) || c.check(cleared.dir[1]));
    EXPECT_EQ(ControlStatusJson(cleared, counters, held, 0),
              ControlStatusJson(start, counters, held, 0));
  }
  for (const char *bad :
       {"set state 60%,10%,0,1,50%", "set state 1%,80%,30%", "set state 1,2,3,4,5,6",
        "set loss 10%,100%", "set loss 10%,", "set duplicate 1%,2%,3%", "set jitter 5,x",
        "set distribution lognormal", "set rate 1mbit,70000", "set rate 1mbit,0,48,-48",
        "set slot 0", "set slot 8,2", "set slot 2,8,x", "set ecn maybe"}) {
    SCOPED_TRACE(bad);
    eControlVerb_t verb;
    LinkSettings after;
    std::string err;
    EXPECT_FALSE(ParseControlCommand(bad, start, limits, &verb, &after, &err));
    EXPECT_FALSE(err.empty());
  }
}

// The new options are in every path program's help.
TEST(PathOptions, EveryProgramsHelpNamesThem) {
  for (const std::string &prog : {vxtest::ProxyBin(), vxtest::BinDir() + "/link/vornex-link",
                                  vxtest::BinDir() + "/sim/vornex-sim"}) {
    SCOPED_TRACE(prog);
    TempDir dir;
    vxtest::Process p({prog, "-h"}, dir.path());
    ASSERT_EQ(p.Wait(5000), 0);
    std::string help = p.Stdout();
    for (const char *word :
         {"--state", "--slot", "pareto", "paretonormal", "CORR", "CELL", "--ecn"}) {
      EXPECT_NE(help.find(word), std::string::npos) << word;
    }
  }
}

}  // namespace
