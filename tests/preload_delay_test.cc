// vornex-run's --delay and --jitter: datagrams sent leave late, each within
// its drawn delay, the same seed draws the same delays, the other decisions
// keep their draws, and nothing held is lost at exit or while the program
// blocks in a receive.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "preload_support.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::RunInjected;
using vxtest::TempDir;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t BigEndian(const unsigned char *p, int n) {
  uint64_t v = 0;
  for (int k = 0; k < n; k++) v = (v << 8) | p[k];
  return v;
}

// Datagrams of the "timed" mode that reached `sink`: number -> arrival
// minus send time, in ns. Waits at most `idleMs` for each.
std::map<unsigned, int64_t> Lateness(const BoundUdp &sink, size_t count, int idleMs) {
  std::map<unsigned, int64_t> late;
  // Bounded by the count and by an idle wait per datagram.
  while (late.size() < count) {
    pollfd p = {sink.fd(), POLLIN, 0};
    if (poll(&p, 1, idleMs) != 1) break;
    unsigned char d[64];
    ssize_t n = recv(sink.fd(), d, sizeof d, 0);
    int64_t now = MonotonicNs();
    if (n != 12) continue;
    late[static_cast<unsigned>(BigEndian(d, 4))] = now - static_cast<int64_t>(BigEndian(d + 4, 8));
  }
  return late;
}

// The delays the trace names: MSG# -> ms.
std::map<unsigned, double> HeldDelays(const std::string &trace) {
  std::map<unsigned, double> held;
  std::regex line("\\(MSG# (\\d+) held ([0-9.]+) ms\\)");
  for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it) {
    held[static_cast<unsigned>(std::stoul((*it)[1].str()))] = std::stod((*it)[2].str());
  }
  return held;
}

// The MSG# of the datagrams the trace says were dropped.
std::vector<unsigned> Dropped(const std::string &trace) {
  std::vector<unsigned> out;
  std::regex line("SEND MSG# +(\\d+)[^\n]* - DROPPED");
  for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it) {
    out.push_back(static_cast<unsigned>(std::stoul((*it)[1].str())));
  }
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() \
  GTEST_SKIP() << "the preloaded library needs the sanitizer runtime loaded first"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// Every datagram arrives, none sooner than the delay after its send: with
// pauses (poll) between the sends, and sent all at once by a program that
// exits at once (its held datagrams leave at exit).
TEST(PreloadDelay, EveryDatagramArrivesNoSoonerThanTheDelay) {
  SKIP_UNDER_SANITIZER();
  const int kCount = 10;
  for (const char *gap : {"20", "0"}) {
    SCOPED_TRACE(std::string("gap ") + gap);
    TempDir dir;
    BoundUdp sink;
    auto p = RunInjected(dir, {"--delay", "50", "-s", "3"},
                         {vxtest::TestProg("preload_udp"), "timed", std::to_string(sink.port()),
                          std::to_string(kCount), gap});
    std::map<unsigned, int64_t> late = Lateness(sink, kCount, 3000);
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    ASSERT_EQ(static_cast<size_t>(kCount), late.size()) << p->Stderr();
    for (const auto &l : late) EXPECT_GE(l.second, 45000000) << "datagram " << l.first;
    EXPECT_TRUE(vxtest::Contains(p->Stderr(), "Delayed  :    10 sent late, 0 lost")) << p->Stderr();
  }
}

// Jitter spreads the delays within [delay - jitter, delay + jitter]; each
// datagram is held at least its own delay; the same seed draws the same
// delays, another seed others.
TEST(PreloadDelay, JitterSpreadsDelaysAndTheSeedFixesThem) {
  SKIP_UNDER_SANITIZER();
  const int kCount = 20;
  std::vector<std::map<unsigned, double>> runs;
  for (const char *seed : {"9", "9", "10"}) {
    SCOPED_TRACE(std::string("seed ") + seed);
    TempDir dir;
    BoundUdp sink;
    auto p = RunInjected(dir, {"--delay", "40", "--jitter", "30", "-s", seed},
                         {vxtest::TestProg("preload_udp"), "timed", std::to_string(sink.port()),
                          std::to_string(kCount), "0"});
    std::map<unsigned, int64_t> late = Lateness(sink, kCount, 3000);
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    std::map<unsigned, double> held = HeldDelays(p->Stderr());
    ASSERT_EQ(static_cast<size_t>(kCount), held.size()) << p->Stderr();
    ASSERT_EQ(static_cast<size_t>(kCount), late.size()) << p->Stderr();
    double lo = 1e9, hi = -1;
    for (const auto &h : held) {
      EXPECT_GE(h.second, 10.0);
      EXPECT_LE(h.second, 70.0);
      lo = std::min(lo, h.second);
      hi = std::max(hi, h.second);
      // MSG# i is datagram i; 2 ms for the clock reads around the hold.
      EXPECT_GE(late[h.first], static_cast<int64_t>(h.second * 1e6) - 2000000) << h.first;
    }
    EXPECT_GT(hi - lo, 10.0) << "the jitter spreads the delays";
    runs.push_back(held);
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0], runs[2]);
}

// The delays draw from a stream of their own: the same seed drops the same
// datagrams with and without a delay.
TEST(PreloadDelay, OtherDecisionsKeepTheirDraws) {
  SKIP_UNDER_SANITIZER();
  std::vector<std::vector<unsigned>> drops;
  for (bool delayed : {false, true}) {
    TempDir dir;
    BoundUdp sink;
    std::vector<std::string> options = {"--loss", "30%", "-s", "5"};
    if (delayed) options.insert(options.end(), {"--delay", "5", "--jitter", "5"});
    auto p = RunInjected(dir, options,
                         {vxtest::TestProg("preload_udp"), "send", "sendto",
                          std::to_string(sink.port()), "30", "40"});
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    drops.push_back(Dropped(p->Stderr()));
    if (delayed) {
      EXPECT_FALSE(HeldDelays(p->Stderr()).empty()) << p->Stderr();
    }
  }
  EXPECT_FALSE(drops[0].empty());
  EXPECT_EQ(drops[0], drops[1]);
}

// A program that sends and then blocks in a receive for the answer still
// sends: the receive is cut short when the held request is due.
TEST(PreloadDelay, BlockingReceiveLetsHeldRequestsLeave) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  BoundUdp peer;
  const int kAsks = 4;
  auto p = RunInjected(
      dir, {"--delay", "50"},
      {vxtest::TestProg("preload_udp"), "ask", std::to_string(peer.port()), std::to_string(kAsks)});
  // Answers each request; bounded by the count and an idle wait each.
  for (int i = 0; i < kAsks; i++) {
    pollfd pf = {peer.fd(), POLLIN, 0};
    if (poll(&pf, 1, 3000) != 1) break;
    unsigned char d[2048];
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(peer.fd(), d, sizeof d, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    ASSERT_GT(n, 0);
    ASSERT_EQ(n, sendto(peer.fd(), d, static_cast<size_t>(n), 0,
                        reinterpret_cast<sockaddr *>(&from), fromLen));
  }
  ASSERT_EQ(0, p->Wait(30000)) << p->Stderr();
  EXPECT_TRUE(vxtest::Contains(p->Stdout(), "answered 4")) << p->Stdout() << p->Stderr();
}

// Values from 0 to 60000 ms are taken; others are refused before anything
// runs.
TEST(PreloadDelay, TakesMillisecondsAndRefusesBadValues) {
  TempDir dir;
  for (const char *bad : {"-1", "60001", "5ms", ""}) {
    for (const char *option : {"--delay", "--jitter"}) {
      auto p = RunInjected(dir, {option, bad}, {"/bin/true"});
      EXPECT_EQ(2, p->Wait(5000)) << option << " " << bad;
    }
  }
  // The values taken run a program under the injector.
  SKIP_UNDER_SANITIZER();
  for (const char *good : {"0", "60000"}) {
    for (const char *option : {"--delay", "--jitter"}) {
      auto p = RunInjected(dir, {option, good}, {"/bin/true"});
      EXPECT_EQ(0, p->Wait(5000)) << option << " " << good << p->Stderr();
    }
  }
}

}  // namespace
