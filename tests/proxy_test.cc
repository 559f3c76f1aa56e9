// vornex-proxy on loopback: known sequences of datagrams from a test client
// through the proxy to a test sink. Each impairment is checked three ways:
// what arrived matches what the proxy's trace says it decided, the share is
// within statistical bounds, and the same seed gives the same decisions.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::Lines;
using vxtest::NowUs;
using vxtest::Process;
using vxtest::ProxyProcess;
using vxtest::TempDir;

typedef std::vector<uint8_t> Bytes;

// Datagram `i` (from 1): the index twice (so one inverted byte cannot hide
// it), then a pattern that depends on the index.
Bytes Datagram(uint32_t i, size_t size) {
  Bytes d(size < 8 ? 8 : size);
  for (int k = 0; k < 2; k++) {
    d[4 * k] = static_cast<uint8_t>(i >> 24);
    d[4 * k + 1] = static_cast<uint8_t>(i >> 16);
    d[4 * k + 2] = static_cast<uint8_t>(i >> 8);
    d[4 * k + 3] = static_cast<uint8_t>(i);
  }
  // Every bit of the index shapes the pattern, so a damaged copy of the
  // index cannot pass for another datagram.
  uint32_t h = i * 2654435761u;
  for (size_t k = 8; k < d.size(); k++) {
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    d[k] = static_cast<uint8_t>(h >> 24);
  }
  return d;
}

size_t Differences(const Bytes &a, const Bytes &b) {
  if (a.size() != b.size()) return 1000000;
  size_t n = 0;
  for (size_t k = 0; k < a.size(); k++) n += a[k] != b[k];
  return n;
}

struct Arrival {
  uint32_t index;  // 0 when the datagram is none of those sent
  size_t changed;  // bytes that differ from what was sent
  bool inverted;   // the one changed byte is the inverse of the original
  uint64_t atUs;
};

Arrival Identify(const Bytes &got, size_t size, uint64_t atUs) {
  Arrival a{0, 0, false, atUs};
  if (got.size() < 8) return a;
  for (int k = 0; k < 2; k++) {
    uint32_t i = static_cast<uint32_t>(got[4 * k]) << 24 |
                 static_cast<uint32_t>(got[4 * k + 1]) << 16 |
                 static_cast<uint32_t>(got[4 * k + 2]) << 8 | got[4 * k + 3];
    Bytes want = Datagram(i, size);
    size_t diff = Differences(want, got);
    if (diff <= 1) {
      a.index = i;
      a.changed = diff;
      for (size_t b = 0; b < got.size(); b++) {
        if (got[b] != want[b]) a.inverted = got[b] == static_cast<uint8_t>(~want[b]);
      }
      return a;
    }
  }
  return a;
}

struct Trip {
  std::vector<Arrival> arrivals;
  std::vector<uint64_t> sentUs;  // by index - 1
  std::string trace;             // the proxy's standard error
};

// Sends `count` datagrams of `size` bytes through a proxy started with
// `args`, `chunk` at a time, collecting what reaches the sink until `quietMs`
// pass without a datagram after each chunk.
Trip SendThrough(const std::vector<std::string> &args, uint32_t count, size_t size = 64,
                 uint32_t chunk = 20, int quietMs = 40, int gapUs = 0) {
  Trip r;
  TempDir dir;
  BoundUdp sink;
  BoundUdp client;
  ProxyProcess proxy(dir.path(), args, sink.port());
  EXPECT_NE(proxy.port(), 0) << proxy.proc().Stderr();
  if (proxy.port() == 0) return r;
  Bytes got;
  auto drain = [&](int ms) {
    while (sink.Recv(&got, ms)) r.arrivals.push_back(Identify(got, size, NowUs()));
  };
  for (uint32_t i = 1; i <= count; i++) {
    r.sentUs.push_back(NowUs());
    EXPECT_TRUE(client.SendTo(proxy.port(), Datagram(i, size)));
    if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
    if (i % chunk == 0) drain(quietMs);
  }
  drain(quietMs);
  drain(300);
  r.trace = proxy.Stop();
  return r;
}

// The MSG# of each trace line of direction `dir` ("UP  " or "DOWN") that
// contains `word`.
std::set<uint32_t> Traced(const std::string &trace, const std::string &dir,
                          const std::string &word) {
  std::set<uint32_t> out;
  for (const std::string &l : Lines(trace)) {
    if (l.compare(0, dir.size(), dir) != 0 || l.find(word) == std::string::npos) continue;
    size_t at = l.find("MSG#");
    if (at != std::string::npos) out.insert(static_cast<uint32_t>(atoi(l.c_str() + at + 4)));
  }
  return out;
}

// Only the per-datagram lines of a trace.
std::vector<std::string> DatagramLines(const std::string &trace) {
  std::vector<std::string> out;
  for (const std::string &l : Lines(trace)) {
    if (l.find("MSG#") != std::string::npos) out.push_back(l);
  }
  return out;
}

// The number after `key` in the summary line of direction `dirWord`.
long SummaryValue(const std::string &trace, const std::string &dirWord, const std::string &key) {
  for (const std::string &l : Lines(trace)) {
    if (l.find(dirWord) == std::string::npos || l.find("received") == std::string::npos) continue;
    size_t at = l.find(key + " ");
    if (at != std::string::npos) return atol(l.c_str() + at + key.size() + 1);
  }
  return -1;
}

enum eWhat_t { eLost, eCorrupted, eDoubled };

// What happened to each index, as seen at the sink.
std::set<uint32_t> Observed(const Trip &r, uint32_t count, eWhat_t what) {
  std::map<uint32_t, int> seen;
  std::set<uint32_t> out;
  for (const Arrival &a : r.arrivals) {
    if (a.index == 0) continue;
    seen[a.index]++;
    if (what == eCorrupted && a.changed == 1 && a.inverted) out.insert(a.index);
  }
  for (uint32_t i = 1; i <= count; i++) {
    if (what == eLost && seen[i] == 0) out.insert(i);
    if (what == eDoubled && seen[i] == 2) out.insert(i);
  }
  return out;
}

struct DecisionCase {
  const char *name;
  std::vector<std::string> args;
  eWhat_t what;
  const char *traceWord;
  double lo, hi;  // bounds of the share of datagrams hit
};

void PrintTo(const DecisionCase &c, std::ostream *os) { *os << c.name; }

// SendThrough until the proxy read all `count` datagrams, at most three
// times: on a busy machine the kernel may drop some before the proxy reads
// them, and the proxy numbers what it reads, so a comparison of decisions
// needs every datagram read.
Trip SendThroughWhole(const std::vector<std::string> &args, uint32_t count) {
  Trip r;
  for (int attempt = 0; attempt < 3; attempt++) {
    r = SendThrough(args, count);
    if (SummaryValue(r.trace, "client to target", "received") == static_cast<long>(count)) break;
  }
  return r;
}

class DecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DecisionTest, ArrivalsMatchTheTraceAndTheSeed) {
  const DecisionCase &c = GetParam();
  const uint32_t n = 400;
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-d", "1", "-s", "7"});
  Trip first = SendThroughWhole(args, n);
  std::set<uint32_t> hit = Observed(first, n, c.what);
  // Every arrival is one of ours; nothing else was changed.
  for (const Arrival &a : first.arrivals) {
    ASSERT_NE(a.index, 0u) << "a datagram no one sent arrived";
    if (c.what != eCorrupted) {
      EXPECT_EQ(a.changed, 0u) << "datagram " << a.index;
    }
  }
  EXPECT_EQ(hit, Traced(first.trace, "UP  ", c.traceWord)) << first.trace;
  double share = static_cast<double>(hit.size()) / n;
  EXPECT_GE(share, c.lo);
  EXPECT_LE(share, c.hi);
  EXPECT_EQ(SummaryValue(first.trace, "client to target", "received"), static_cast<long>(n));
  EXPECT_EQ(SummaryValue(first.trace, "client to target", "forwarded"),
            static_cast<long>(first.arrivals.size()));

  Trip again = SendThroughWhole(args, n);
  EXPECT_EQ(Observed(again, n, c.what), hit) << "same seed, other decisions";
  EXPECT_EQ(DatagramLines(again.trace), DatagramLines(first.trace));

  args[args.size() - 1] = "8";
  Trip other = SendThroughWhole(args, n);
  EXPECT_NE(Observed(other, n, c.what), hit) << "seed 8 decided as seed 7 did";
}

const DecisionCase kDecisions[] = {
    {"loss", {"--loss", "0.2"}, eLost, "DROPPED LOSS", 0.13, 0.27},
    {"loss_percent_up_only", {"--loss", "up:20%"}, eLost, "DROPPED LOSS", 0.13, 0.27},
    // Gilbert-Elliott: stationary share in the bad state p/(p+r) = 0.143.
    {"burst", {"--gemodel", "0.05,0.3,1,0"}, eLost, "DROPPED BURST", 0.06, 0.25},
    {"corrupt", {"--corrupt", "0.15"}, eCorrupted, "FLIPPED BITS", 0.09, 0.21},
    {"duplicate", {"--duplicate", "0.15"}, eDoubled, "DUPLICATED", 0.09, 0.21},
};

INSTANTIATE_TEST_SUITE_P(Impairments, DecisionTest, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<DecisionCase> &i) {
                           return std::string(i.param.name);
                         });

TEST(ProxyDecisions, BurstLossComesInRuns) {
  const uint32_t n = 400;
  Trip r = SendThrough({"--gemodel", "0.05,0.3,1,0", "-s", "3"}, n);
  std::set<uint32_t> lost = Observed(r, n, eLost);
  ASSERT_GT(lost.size(), 10u);
  size_t runs = 0;
  for (uint32_t i : lost) runs += lost.count(i - 1) == 0;
  // Runs last 1/r = 3.3 datagrams on average; independent loss at this
  // share would give runs of about 1.17.
  EXPECT_GE(static_cast<double>(lost.size()) / static_cast<double>(runs), 1.8);
}

TEST(ProxyDecisions, OtherDirectionUntouched) {
  const uint32_t n = 200;
  Trip r = SendThrough({"--loss", "down:0.5", "--corrupt", "down:0.5"}, n);
  EXPECT_TRUE(Observed(r, n, eLost).empty());
  EXPECT_TRUE(Observed(r, n, eCorrupted).empty());
}

// Exact lists per direction: drop, flip, duplicate and delay given messages,
// and nothing else.
TEST(ProxyLists, HitExactlyTheirDatagrams) {
  TempDir dir;
  BoundUdp sink, client;
  ProxyProcess proxy(dir.path(),
                     {"--drop", "up:3,7", "--flip", "up:5", "--dup", "up:9", "--delay-msg",
                      "up:2:300", "--drop", "down:2", "--flip", "down:3", "-d", "1"},
                     sink.port());
  ASSERT_NE(proxy.port(), 0);
  const size_t size = 100;
  for (uint32_t i = 1; i <= 12; i++) ASSERT_TRUE(client.SendTo(proxy.port(), Datagram(i, size)));
  std::vector<Arrival> up;
  Bytes got;
  int fromPort = 0;
  while (sink.Recv(&got, 800, &fromPort)) up.push_back(Identify(got, size, NowUs()));
  std::map<uint32_t, int> count;
  for (const Arrival &a : up) {
    ASSERT_NE(a.index, 0u);
    count[a.index]++;
    EXPECT_EQ(a.changed, a.index == 5 ? 1u : 0u) << "datagram " << a.index;
    if (a.index == 5) {
      EXPECT_TRUE(a.inverted);
    }
  }
  for (uint32_t i = 1; i <= 12; i++) {
    int want = (i == 3 || i == 7) ? 0 : (i == 9 ? 2 : 1);
    EXPECT_EQ(count[i], want) << "datagram " << i;
  }
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.back().index, 2u) << "message 2 was to be held 300 ms";

  // Back to the client: the sink answers four times from its own port.
  for (uint32_t i = 1; i <= 4; i++) ASSERT_TRUE(sink.SendTo(fromPort, Datagram(100 + i, size)));
  std::vector<Arrival> down;
  while (client.Recv(&got, 500)) down.push_back(Identify(got, size, NowUs()));
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(down[0].index, 101u);
  EXPECT_EQ(down[1].index, 103u);
  EXPECT_EQ(down[1].changed, 1u);
  EXPECT_EQ(down[2].index, 104u);
  EXPECT_EQ(down[2].changed, 0u);
  std::string trace = proxy.Stop();
  EXPECT_EQ(Traced(trace, "UP  ", "DROPPED LIST"), (std::set<uint32_t>{3, 7}));
  EXPECT_EQ(Traced(trace, "DOWN", "DROPPED LIST"), (std::set<uint32_t>{2}));
}

TEST(ProxyTiming, DelayHoldsEveryDatagram) {
  const uint32_t n = 20;
  Trip r = SendThrough({"--delay", "40", "-d", "1"}, n, 64, 20, 200, 3000);
  ASSERT_EQ(r.arrivals.size(), n);
  for (const Arrival &a : r.arrivals) {
    ASSERT_NE(a.index, 0u);
    EXPECT_GE(a.atUs - r.sentUs[a.index - 1], 40000u) << "datagram " << a.index;
  }
  EXPECT_EQ(Traced(r.trace, "UP  ", "DELAYED 40.000 ms").size(), n);
}

TEST(ProxyTiming, JitterSpreadsAndReorders) {
  const uint32_t n = 100;
  Trip r = SendThrough({"--delay", "30", "--jitter", "20"}, n, 64, 100, 200, 1000);
  ASSERT_EQ(r.arrivals.size(), n);
  uint64_t lo = ~0ull, hi = 0;
  size_t behind = 0;
  uint32_t highest = 0;
  for (const Arrival &a : r.arrivals) {
    uint64_t lat = a.atUs - r.sentUs[a.index - 1];
    lo = std::min(lo, lat);
    hi = std::max(hi, lat);
    if (a.index < highest) behind++;
    highest = std::max(highest, a.index);
  }
  EXPECT_GE(lo, 10000u) << "uniform jitter of 20 ms on 30 ms holds at least 10 ms";
  EXPECT_GE(hi - lo, 20000u) << "delays hardly vary";
  EXPECT_GT(behind, 5u) << "1 ms apart with 20 ms of jitter, datagrams must overtake";
}

// The delays the trace reports for each datagram.
std::vector<double> TracedDelays(const std::string &trace) {
  std::vector<double> out;
  for (const std::string &l : Lines(trace)) {
    size_t at = l.find("DELAYED ");
    if (l.compare(0, 4, "UP  ") == 0 && at != std::string::npos) {
      out.push_back(atof(l.c_str() + at + 8));
    }
  }
  return out;
}

// The delays drawn have the shape asked for: uniform ones stay within
// delay +- jitter with a standard deviation of jitter/sqrt(3); normal ones
// have the jitter as standard deviation and a third fall outside +- jitter.
TEST(ProxyTiming, JitterDistributionsHaveTheirShape) {
  for (const char *dist : {"uniform", "normal"}) {
    SCOPED_TRACE(dist);
    Trip r = SendThrough({"--delay", "40", "--jitter", "10", "--distribution", dist, "-d", "1"},
                         400, 32, 100, 100);
    std::vector<double> d = TracedDelays(r.trace);
    ASSERT_EQ(d.size(), 400u);
    double sum = 0, sq = 0;
    size_t outside = 0;
    for (double v : d) {
      sum += v;
      sq += v * v;
      outside += v < 30.0 || v > 50.0;
    }
    double mean = sum / d.size();
    double sd = std::sqrt(sq / d.size() - mean * mean);
    EXPECT_NEAR(mean, 40.0, 1.5);
    if (std::string(dist) == "uniform") {
      EXPECT_EQ(outside, 0u);
      EXPECT_NEAR(sd, 10.0 / std::sqrt(3.0), 0.8);
    } else {
      EXPECT_NEAR(sd, 10.0, 1.2);
      EXPECT_GE(outside, 90u);  // 31.7% expected, 127 of 400
      EXPECT_LE(outside, 165u);
    }
  }
}

// netem's reordering: a share skips the delay. The datagrams that came early
// are exactly those the trace calls reordered.
TEST(ProxyTiming, ReorderSendsAShareAhead) {
  const uint32_t n = 200;
  Trip r =
      SendThrough({"--delay", "60", "--reorder", "0.25", "-d", "1", "-s", "5"}, n, 64, 20, 150);
  ASSERT_EQ(r.arrivals.size(), n);
  std::set<uint32_t> early;
  for (const Arrival &a : r.arrivals) {
    if (a.atUs - r.sentUs[a.index - 1] < 60000) early.insert(a.index);
  }
  std::set<uint32_t> traced = Traced(r.trace, "UP  ", "REORDERED");
  // None arrives early unless the trace says so; a busy machine may hold
  // back a few of those it lists.
  EXPECT_TRUE(std::includes(traced.begin(), traced.end(), early.begin(), early.end()));
  EXPECT_GE(early.size() + traced.size() / 5, traced.size());
  EXPECT_GE(traced.size(), 30u);
  EXPECT_LE(traced.size(), 70u);
  EXPECT_EQ(SummaryValue(r.trace, "client to target", "reordered"),
            static_cast<long>(traced.size()));
}

TEST(ProxyTiming, GapLetsEveryNthAhead) {
  const uint32_t n = 20;
  Trip r =
      SendThrough({"--delay", "80", "--reorder", "1", "--gap", "5", "-d", "1"}, n, 64, 20, 200);
  ASSERT_EQ(r.arrivals.size(), n);
  std::set<uint32_t> early;
  for (const Arrival &a : r.arrivals) {
    if (a.atUs - r.sentUs[a.index - 1] < 80000) early.insert(a.index);
  }
  const std::set<uint32_t> every5th = {5, 10, 15, 20};
  EXPECT_EQ(Traced(r.trace, "UP  ", "REORDERED"), every5th);
  EXPECT_TRUE(std::includes(every5th.begin(), every5th.end(), early.begin(), early.end()));
  EXPECT_GE(early.size(), 1u);
}

TEST(ProxyRate, PacesToTheRate) {
  // 30 datagrams of 1000 bytes at 400 kbit/s: 29 of them wait 20 ms each.
  const uint32_t n = 30;
  Trip r = SendThrough({"--rate", "400kbit"}, n, 1000, 30, 300);
  ASSERT_EQ(r.arrivals.size(), n);
  // The last leaves at least 29 * 20 ms after the first reached the proxy.
  EXPECT_GE(r.arrivals.back().atUs - r.sentUs.front(), 29u * 20000u);
  for (size_t k = 0; k < r.arrivals.size(); k++) EXPECT_EQ(r.arrivals[k].index, k + 1);
}

TEST(ProxyRate, QueueLimitDropsTheTail) {
  const uint32_t n = 20;
  Trip r = SendThrough({"--rate", "100kbit", "--limit", "5", "-d", "1"}, n, 1000, 20, 300);
  std::set<uint32_t> lost = Observed(r, n, eLost);
  EXPECT_GE(r.arrivals.size(), 5u);
  // Five fit the queue; one more for each 80 ms (a datagram's time at the
  // rate) the burst took to send, on a busy machine.
  uint64_t spanUs = r.sentUs.back() - r.sentUs.front();
  EXPECT_LE(r.arrivals.size(), 6u + spanUs / 80000u);
  EXPECT_EQ(lost, Traced(r.trace, "UP  ", "QUEUE FULL"));
  // The first five always fit; what arrived came first in, first out.
  for (size_t k = 0; k < r.arrivals.size(); k++) {
    if (k < 5) {
      EXPECT_EQ(r.arrivals[k].index, k + 1);
    }
    if (k > 0) {
      EXPECT_GT(r.arrivals[k].index, r.arrivals[k - 1].index);
    }
  }
}

// A target that answers from another port is followed; a host that is not
// the target is not let in; two clients each get their own answers.
TEST(ProxyFlows, FollowsTheTargetAndKeepsClientsApart) {
  TempDir dir;
  BoundUdp target, child, stranger("127.0.0.2");
  BoundUdp a, b;
  ASSERT_NE(stranger.port(), 0) << "127.0.0.2 not available";
  ProxyProcess proxy(dir.path(), {"-d", "2"}, target.port());
  ASSERT_NE(proxy.port(), 0);
  Bytes got;
  int flowA = 0, flowB = 0, from = 0;
  ASSERT_TRUE(a.SendTo(proxy.port(), Datagram(1, 20)));
  ASSERT_TRUE(target.Recv(&got, 2000, &flowA));
  EXPECT_EQ(Identify(got, 20, 0).index, 1u);
  ASSERT_TRUE(b.SendTo(proxy.port(), Datagram(2, 20)));
  ASSERT_TRUE(target.Recv(&got, 2000, &flowB));
  EXPECT_NE(flowA, flowB) << "two clients share one upstream socket";

  // The "child" answers client a from a port of its own.
  ASSERT_TRUE(child.SendTo(flowA, Datagram(3, 20)));
  ASSERT_TRUE(a.Recv(&got, 2000, &from));
  EXPECT_EQ(Identify(got, 20, 0).index, 3u);
  EXPECT_EQ(from, proxy.port());
  ASSERT_TRUE(a.SendTo(proxy.port(), Datagram(4, 20)));
  ASSERT_TRUE(child.Recv(&got, 2000));
  EXPECT_EQ(Identify(got, 20, 0).index, 4u);
  EXPECT_FALSE(target.Recv(&got, 100)) << "client a's next datagram went to the old port";

  // Client b still talks to the target's first port.
  ASSERT_TRUE(target.SendTo(flowB, Datagram(5, 20)));
  ASSERT_TRUE(b.Recv(&got, 2000));
  EXPECT_EQ(Identify(got, 20, 0).index, 5u);
  EXPECT_FALSE(a.Recv(&got, 100)) << "b's answer reached a";
  ASSERT_TRUE(b.SendTo(proxy.port(), Datagram(6, 20)));
  ASSERT_TRUE(target.Recv(&got, 2000));
  EXPECT_EQ(Identify(got, 20, 0).index, 6u);

  // Another host cannot inject into a flow.
  ASSERT_TRUE(stranger.SendTo(flowA, Datagram(7, 20)));
  EXPECT_FALSE(a.Recv(&got, 200));
  std::string trace = proxy.Stop();
  EXPECT_NE(trace.find("datagrams from other hosts 1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("following"), std::string::npos) << trace;
}

struct FollowCase {
  const char *name;
  std::vector<std::string> args;  // applied to the first reply only
  bool delivered;                 // the client gets the first reply
  bool follows;                   // and its next datagram goes to the new port
};

// A reply from a new port moves the client's flow there only once the proxy
// delivered it as sent: after one it dropped or damaged, the client's
// repeated request still reaches the first port. The next reply, delivered
// unchanged, moves the flow.
TEST(ProxyFlows, FollowsOnlyARepliesDeliveredUnchanged) {
  const FollowCase cases[] = {
      {"plain", {}, true, true},
      {"flipped", {"--flip", "down:1"}, true, false},
      {"dropped", {"--drop", "down:1"}, false, false},
      {"duplicated", {"--dup", "down:1"}, true, true},
  };
  for (const FollowCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BoundUdp parent, child, client;
    ProxyProcess proxy(dir.path(), c.args, parent.port());
    ASSERT_NE(proxy.port(), 0);
    Bytes got;
    int flow = 0;
    ASSERT_TRUE(client.SendTo(proxy.port(), Datagram(1, 20)));
    ASSERT_TRUE(parent.Recv(&got, 2000, &flow));
    ASSERT_TRUE(child.SendTo(flow, Datagram(2, 20)));
    EXPECT_EQ(client.Recv(&got, c.delivered ? 2000 : 300), c.delivered);
    while (client.Recv(&got, 100)) {
    }
    // The client repeats its request.
    ASSERT_TRUE(client.SendTo(proxy.port(), Datagram(3, 20)));
    BoundUdp &there = c.follows ? child : parent;
    BoundUdp &notThere = c.follows ? parent : child;
    ASSERT_TRUE(there.Recv(&got, 2000)) << (c.follows ? "not followed" : "followed");
    EXPECT_EQ(Identify(got, 20, 0).index, 3u);
    EXPECT_FALSE(notThere.Recv(&got, 100));
    // A reply delivered unchanged moves the flow.
    ASSERT_TRUE(child.SendTo(flow, Datagram(4, 20)));
    ASSERT_TRUE(client.Recv(&got, 2000));
    EXPECT_EQ(Identify(got, 20, 0).changed, 0u);
    ASSERT_TRUE(client.SendTo(proxy.port(), Datagram(5, 20)));
    ASSERT_TRUE(child.Recv(&got, 2000));
    EXPECT_EQ(Identify(got, 20, 0).index, 5u);
    EXPECT_FALSE(parent.Recv(&got, 100));
    proxy.Stop();
  }
}

// At most --max-flows clients at once: a newcomer to a full table takes the
// place of the client heard from least recently, who comes back as a new
// flow; a client silent for --idle seconds is forgotten.
TEST(ProxyFlows, FullTableEvictsTheClientIdleLongest) {
  TempDir dir;
  BoundUdp target, a, b, c;
  ProxyProcess proxy(dir.path(), {"--max-flows", "2", "--idle", "1", "-d", "2"}, target.port());
  ASSERT_NE(proxy.port(), 0);
  Bytes got;
  // Which upstream port the target hears `client`'s next datagram from.
  uint32_t n = 0;
  auto through = [&](BoundUdp &client) {
    int from = 0;
    n++;
    if (!client.SendTo(proxy.port(), Datagram(n, 20))) return -1;
    if (!target.Recv(&got, 2000, &from)) return 0;
    EXPECT_EQ(Identify(got, 20, 0).index, n);
    return from;
  };
  int flowA = through(a), flowB = through(b);
  ASSERT_GT(flowA, 0);
  ASSERT_GT(flowB, 0);
  EXPECT_EQ(through(a), flowA);  // b is now the one heard from least recently
  int flowC = through(c);
  ASSERT_GT(flowC, 0) << "a newcomer to a full table was refused";
  EXPECT_NE(flowC, flowA);
  EXPECT_EQ(through(a), flowA) << "the active client lost its flow";
  int flowB2 = through(b);
  ASSERT_GT(flowB2, 0) << "the evicted client was not let back in";
  EXPECT_NE(flowB2, flowB) << "the evicted client kept its old flow";
  EXPECT_EQ(through(a), flowA);
  // Silence: after a second (checked once a second) every flow is forgotten.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string trace = proxy.Stop();
  EXPECT_NE(trace.find("FLOW 1: idle, closed"), std::string::npos) << trace;
  EXPECT_NE(trace.find("FLOW 2: evicted"), std::string::npos) << trace;
  EXPECT_NE(trace.find("clients 4 (refused 0, evicted 2 "), std::string::npos) << trace;
}

// Datagrams from more source ports than the table holds cannot lock a new
// client out: the newcomer evicts the flow idle longest.
TEST(ProxyFlows, AFloodOfSourcePortsLocksNoClientOut) {
  TempDir dir;
  BoundUdp target;
  ProxyProcess proxy(dir.path(), {}, target.port());  // the default table, 256 flows
  ASSERT_NE(proxy.port(), 0);
  const int kFlood = 300;
  std::vector<std::unique_ptr<BoundUdp>> flood;
  Bytes got;
  int arrived = 0;
  for (int i = 0; i < kFlood; i++) {
    flood.emplace_back(new BoundUdp());
    ASSERT_TRUE(flood.back()->SendTo(proxy.port(), Datagram(static_cast<uint32_t>(i + 1), 20)));
    if (i % 50 == 49) {
      while (target.Recv(&got, 100)) arrived++;
    }
  }
  while (target.Recv(&got, 200)) arrived++;
  EXPECT_EQ(arrived, kFlood);
  BoundUdp newcomer;
  ASSERT_TRUE(newcomer.SendTo(proxy.port(), Datagram(1000, 20)));
  ASSERT_TRUE(target.Recv(&got, 2000)) << "a new client was locked out by the flood";
  EXPECT_EQ(Identify(got, 20, 0).index, 1000u);
  std::string summary = proxy.Stop();
  EXPECT_NE(summary.find("clients 301 (refused 0, evicted 45 "), std::string::npos) << summary;
}

// A client on IPv6 reaches an IPv4 target and gets its answers back; one on
// ::1 towards a target named ::1 too.
TEST(ProxyFlows, IPv6ClientsAndTargets) {
  TempDir dir;
  BoundUdp target;
  ProxyProcess proxy(dir.path(), {}, target.port());
  ASSERT_NE(proxy.port(), 0);
  vxtest::UdpPeer six(true);
  ASSERT_TRUE(six.SendTo(proxy.port(), Datagram(1, 30)));
  Bytes got;
  int flow = 0;
  ASSERT_TRUE(target.Recv(&got, 2000, &flow));
  EXPECT_EQ(Identify(got, 30, 0).index, 1u);
  ASSERT_TRUE(target.SendTo(flow, Datagram(2, 30)));
  ASSERT_TRUE(six.Recv(&got, 2000));
  EXPECT_EQ(Identify(got, 30, 0).index, 2u);
  EXPECT_EQ(six.lastPort(), proxy.port());

  // Target ::1: the sink is an IPv6 socket bound to ::1.
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
  ProxyProcess proxy6(dir.path(), {}, ntohs(a.sin6_port), "::1");
  ASSERT_NE(proxy6.port(), 0);
  BoundUdp four;
  ASSERT_TRUE(four.SendTo(proxy6.port(), Datagram(3, 30)));
  pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint8_t buf[100];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  ASSERT_EQ(n, 30);
  EXPECT_EQ(Identify(Bytes(buf, buf + n), 30, 0).index, 3u);
}

// A TCP connection to the listen port reaches the target port unchanged, in
// both directions, with the half-close passed on.
TEST(ProxyTcp, RelaysAConnectionUnchanged) {
  TempDir dir;
  int port = vxtest::FreePort();
  ASSERT_NE(port, 0);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(port));
  int on = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  ProxyProcess proxy(dir.path(), {"--loss", "0.5"}, port);
  ASSERT_NE(proxy.port(), 0);

  std::string data(1 << 20, '\0');
  for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<char>((k * 131 + k / 977) & 0xff);
  std::string atTarget;
  std::thread target([&] {
    pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    int c = accept(lfd, nullptr, nullptr);
    char buf[65536];
    for (;;) {
      pollfd q = {c, POLLIN, 0};
      if (poll(&q, 1, 5000) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      atTarget.append(buf, static_cast<size_t>(n));
    }
    // Send it back reversed once the client has shut its side.
    std::string back(atTarget.rbegin(), atTarget.rend());
    size_t off = 0;
    while (off < back.size()) {
      ssize_t w = write(c, back.data() + off, back.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  at.sin_port = htons(static_cast<uint16_t>(proxy.port()));
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = write(c, data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    shutdown(c, SHUT_WR);
  });
  std::string back;
  char buf[65536];
  for (;;) {
    pollfd q = {c, POLLIN, 0};
    if (poll(&q, 1, 10000) <= 0) break;
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  target.join();
  close(c);
  close(lfd);
  EXPECT_TRUE(atTarget == data) << "target got " << atTarget.size() << " bytes";
  EXPECT_TRUE(back == std::string(data.rbegin(), data.rend())) << "back " << back.size();
}

// Datagrams held by a delay leave together, and with --gso a run of equal
// ones to one destination goes out as one segmented send: each must still
// arrive as the datagram it was, in order, whatever its length, in both
// directions.
TEST(ProxyTiming, DatagramsLeavingTogetherKeepTheirBoundaries) {
  TempDir dir;
  BoundUdp sink, client;
  ProxyProcess proxy(dir.path(), {"--delay", "30", "--gso"}, sink.port());
  ASSERT_NE(proxy.port(), 0);
  // Full runs, a shorter last one, a longer one that must start a new run,
  // an empty datagram and a run longer than a send's batch.
  std::vector<size_t> sizes;
  for (int k = 0; k < 6; k++) sizes.push_back(1400);
  sizes.push_back(300);
  sizes.push_back(1400);
  sizes.push_back(1500);
  sizes.push_back(0);
  sizes.push_back(1500);
  for (int k = 0; k < 50; k++) sizes.push_back(1200);
  auto make = [](uint32_t i, size_t size) {
    Bytes d = Datagram(i, size);
    d.resize(size);
    return d;
  };
  for (uint32_t i = 0; i < sizes.size(); i++)
    ASSERT_TRUE(client.SendTo(proxy.port(), make(i, sizes[i])));
  Bytes got;
  int from = 0;
  for (uint32_t i = 0; i < sizes.size(); i++) {
    ASSERT_TRUE(sink.Recv(&got, 3000, &from)) << "datagram " << i << " did not arrive";
    ASSERT_EQ(got, make(i, sizes[i])) << "datagram " << i;
  }
  EXPECT_FALSE(sink.Recv(&got, 100));
  for (uint32_t i = 0; i < 40; i++) ASSERT_TRUE(sink.SendTo(from, make(100 + i, i < 39 ? 11 : 7)));
  for (uint32_t i = 0; i < 40; i++) {
    ASSERT_TRUE(client.Recv(&got, 3000)) << "reply " << i << " did not arrive";
    ASSERT_EQ(got, make(100 + i, i < 39 ? 11 : 7)) << "reply " << i;
  }
  EXPECT_FALSE(proxy.Stop().empty());
}

// The pcap file holds what was forwarded, readable by tshark with valid UDP
// checksums.
TEST(ProxyPcap, TsharkReadsWhatWasForwarded) {
  std::string tshark = vxtest::FindInPath("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark not installed";
  TempDir dir;
  BoundUdp sink, client;
  std::string pcap = dir.file("fwd.pcap");
  ProxyProcess proxy(dir.path(), {"--pcap", pcap, "--drop", "up:2"}, sink.port());
  ASSERT_NE(proxy.port(), 0);
  Bytes got;
  int from = 0;
  for (uint32_t i = 1; i <= 4; i++) ASSERT_TRUE(client.SendTo(proxy.port(), Datagram(i, 50 + i)));
  for (int k = 0; k < 3; k++) ASSERT_TRUE(sink.Recv(&got, 2000, &from));
  ASSERT_TRUE(sink.SendTo(from, Datagram(9, 33)));
  ASSERT_TRUE(client.Recv(&got, 2000));
  ASSERT_FALSE(proxy.Stop().empty());
  Process t({tshark, "-r", pcap, "-o", "udp.check_checksum:TRUE", "-T", "fields", "-e",
             "udp.srcport", "-e", "udp.dstport", "-e", "udp.length", "-e", "udp.checksum.status"},
            dir.path());
  ASSERT_EQ(t.Wait(30000), 0) << t.Stderr();
  std::vector<std::string> rows = Lines(t.Stdout());
  ASSERT_EQ(rows.size(), 4u) << t.Stdout();
  const int lens[4] = {51, 53, 54, 33};
  for (size_t k = 0; k < 4; k++) {
    int sport = 0, dport = 0, len = 0, status = 0;
    ASSERT_EQ(sscanf(rows[k].c_str(), "%d %d %d %d", &sport, &dport, &len, &status), 4) << rows[k];
    EXPECT_EQ(len, lens[k] + 8);
    EXPECT_EQ(status, 1) << "checksum not good: " << rows[k];  // 1: good
    if (k < 3) {
      EXPECT_EQ(dport, sink.port());
    } else {
      EXPECT_EQ(sport, proxy.port());
    }
  }
}

struct BadArgs {
  std::vector<std::string> argv;
  const char *mention;
};

TEST(ProxyCli, BadValuesEndWithStatusTwo) {
  const BadArgs cases[] = {
      {{"--loss", "1.5", "0", "localhost", "9"}, "--loss"},
      {{"--loss", "abc", "0", "localhost", "9"}, "--loss"},
      {{"--corrupt", "-0.1", "0", "localhost", "9"}, "--corrupt"},
      {{"--delay", "ten", "0", "localhost", "9"}, "--delay"},
      {{"--jitter", "5x", "0", "localhost", "9"}, "--jitter"},
      {{"--rate", "10furlongs", "0", "localhost", "9"}, "--rate"},
      {{"--limit", "0", "0", "localhost", "9"}, "--limit"},
      {{"--drop", "0", "0", "localhost", "9"}, "--drop"},
      {{"--drop", "1,,2", "0", "localhost", "9"}, "--drop"},
      {{"--delay-msg", "3", "0", "localhost", "9"}, "--delay-msg"},
      {{"--gemodel", "0.1,0.2,0.3,0.4,0.5", "0", "localhost", "9"}, "--gemodel"},
      {{"--distribution", "lognormal", "0", "localhost", "9"}, "--distribution"},
      {{"--loss", "sideways:0.1", "0", "localhost", "9"}, "--loss"},
      {{"-s", "x", "0", "localhost", "9"}, "-s"},
      {{"-d", "7", "0", "localhost", "9"}, "-d"},
      {{"--frobnicate", "0", "localhost", "9"}, "--frobnicate"},
      {{"70000", "localhost", "9"}, "LISTEN-PORT"},
      {{"0", "localhost", "0"}, "TARGET-PORT"},
      {{"0", "localhost"}, "LISTEN-PORT TARGET-HOST TARGET-PORT"},
      {{"0", "no-such-host.invalid", "9"}, "no-such-host.invalid"},
      {{"--loss"}, "--loss"},
  };
  TempDir dir;
  for (const BadArgs &c : cases) {
    std::vector<std::string> argv = {vxtest::ProxyBin()};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    Process p(argv, dir.path());
    EXPECT_EQ(p.Wait(5000), 2) << c.mention;
    std::string err = p.Stderr();
    EXPECT_NE(err.find(c.mention), std::string::npos) << err;
    EXPECT_NE(err.find("vornex-proxy -h"), std::string::npos) << err;
  }
}

TEST(ProxyCli, HelpNamesEveryOption) {
  TempDir dir;
  Process p({vxtest::ProxyBin(), "-h"}, dir.path());
  ASSERT_EQ(p.Wait(5000), 0);
  std::string help = p.Stdout();
  for (const char *opt :
       {"--loss",         "--gemodel",   "--corrupt",   "--duplicate", "--delay ", "--jitter",
        "--distribution", "--reorder",   "--gap",       "--rate",      "--limit",  "--drop",
        "--flip",         "--dup ",      "--delay-msg", "--seed",      "-d LEVEL", "--pcap",
        "--bind",         "--max-flows", "--idle",      "--no-tcp",    "--gso",    "up:",
        "down:",          "Example:"}) {
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  }
}

}  // namespace
