// The real client and server through vornex-proxy on loopback, with the
// round trip of a wide-area path: the proxy's event log shows every
// datagram and the server's answers, so it tells which resends the server
// never asked for.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pdu.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::ClientBin;
using vxtest::Process;
using vxtest::ProxyProcess;
using vxtest::ServerProcess;
using vxtest::TempDir;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(rng() & 0xFF);
  return s;
}

// The number after "key": in one line of the log; -1 when it is missing.
int64_t Field(const std::string &line, const std::string &key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}

bool HasText(const std::string &line, const std::string &keyValue) {
  return line.find(keyValue) != std::string::npos;
}

// What the proxy's log says about the resends.
struct ResendCount {
  int resends = 0;   // data PDUs sent again (every copy)
  int spurious = 0;  // of those, PDUs the server had been given and never asked for again
  int dataPDUs = 0;  // first sendings
};

// A resend of PDU k is spurious when the proxy had passed a copy of k to
// the server before it, and the server said nothing since that showed it
// lacked k (an SREJ k, or an RR k: "I expect k"). The proxy's time of a
// reply is when it left the server; a copy reached the server when the
// proxy passed it on, its arrival plus the delay it was held. A copy the
// server's socket dropped is asked for again, so its resend counts as
// needed: the loss happened, only not in the proxy.
ResendCount CountResends(const std::string &log) {
  ResendCount c;
  std::map<int64_t, std::vector<int64_t>> passedAt;  // PDU -> when copies reached the server
  std::map<int64_t, std::vector<int64_t>> lackedAt;  // PDU -> when the server said it lacked it
  for (const std::string &line : vxtest::Lines(log)) {
    int64_t t = Field(line, "t");
    int64_t flag = Field(line, "flag");
    if (HasText(line, "\"dir\":\"s2c\"")) {
      if (flag == FLAG_RR || flag == FLAG_SREJ) lackedAt[Field(line, "n")].push_back(t);
      continue;
    }
    bool data = flag == FLAG_DATA || flag == FLAG_RESENT || flag == FLAG_TIMEOUT_RESENT;
    if (!HasText(line, "\"dir\":\"c2s\"") || !data || Field(line, "len") <= kHeaderLen) continue;
    int64_t seq = Field(line, "seq");
    if (flag == FLAG_DATA) {
      c.dataPDUs++;
    } else {
      c.resends++;
      bool spurious = false;
      for (int64_t passed : passedAt[seq]) {
        if (passed >= t) continue;
        bool asked = false;
        for (int64_t lacked : lackedAt[seq]) asked = asked || (lacked > passed && lacked < t);
        spurious = spurious || !asked;
      }
      c.spurious += spurious ? 1 : 0;
    }
    if (!HasText(line, "\"fate\":\"dropped\"")) {
      int64_t held = Field(line, "delay_us");
      passedAt[seq].push_back(t + (held > 0 ? held : 0));
    }
  }
  return c;
}

struct PathCase {
  const char *name;
  int window;
  size_t size;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class ProxyPathTest : public ::testing::TestWithParam<PathCase> {};

// 20 ms round trip (10 ms each way), no loss: the file arrives whole, and
// the client resends nothing the server did not ask for again.
TEST_P(ProxyPathTest, NoLossMeansNoSpuriousResend) {
  const PathCase &c = GetParam();
  TempDir serverDir, clientDir;
  const std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.window));
  vxtest::WriteFile(clientDir.file("in.bin"), data);
  ServerProcess server(serverDir.path(), "0");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  const std::string events = clientDir.file("proxy.jsonl");
  ProxyProcess proxy(clientDir.path(), {"--delay", "10", "--events", events}, server.port());
  ASSERT_GT(proxy.port(), 0) << proxy.proc().Stderr();
  Process client({ClientBin(), "-q", "-w", std::to_string(c.window), "in.bin", "127.0.0.1",
                  std::to_string(proxy.port()), "out.bin"},
                 clientDir.path());
  ASSERT_EQ(0, client.Wait(60000)) << client.Stderr();
  proxy.Stop();
  EXPECT_TRUE(vxtest::ReadFile(serverDir.file("out.bin")) == data);

  ResendCount count = CountResends(vxtest::ReadFile(events));
  EXPECT_EQ(static_cast<int>((c.size + 1399) / 1400), count.dataPDUs);
  EXPECT_EQ(0, count.spurious) << count.resends << " resends";
}

INSTANTIATE_TEST_SUITE_P(Windows, ProxyPathTest,
                         ::testing::Values(PathCase{"Window64", 64, 3 << 20},
                                           PathCase{"Window512", 512, 3 << 20}),
                         [](const ::testing::TestParamInfo<PathCase> &i) {
                           return std::string(i.param.name);
                         });

// Sends `size` random bytes through a proxy started with `proxyArgs` (its
// event log added) with the client's `clientArgs`; true when the copy is
// byte-exact. The proxy's log is left in *events.
bool SendThroughProxy(const std::vector<std::string> &proxyArgs,
                      const std::vector<std::string> &clientArgs, size_t size,
                      std::string *events) {
  TempDir serverDir, clientDir;
  const std::string data = RandomBytes(size, static_cast<uint32_t>(size));
  vxtest::WriteFile(clientDir.file("in.bin"), data);
  ServerProcess server(serverDir.path(), "0");
  EXPECT_GT(server.port(), 0) << server.proc().Stderr();
  std::vector<std::string> args = proxyArgs;
  args.push_back("--events");
  args.push_back(clientDir.file("proxy.jsonl"));
  ProxyProcess proxy(clientDir.path(), args, server.port());
  EXPECT_GT(proxy.port(), 0) << proxy.proc().Stderr();
  std::vector<std::string> argv = {ClientBin(), "-q"};
  argv.insert(argv.end(), clientArgs.begin(), clientArgs.end());
  for (const std::string &a : {std::string("in.bin"), std::string("127.0.0.1"),
                               std::to_string(proxy.port()), std::string("out.bin")}) {
    argv.push_back(a);
  }
  Process client(argv, clientDir.path());
  int status = client.Wait(60000);
  EXPECT_EQ(0, status) << client.Stderr();
  proxy.Stop();
  *events = vxtest::ReadFile(clientDir.file("proxy.jsonl"));
  return status == 0 && vxtest::ReadFile(serverDir.file("out.bin")) == data;
}

// 2% of the datagrams lost each way at 20 ms round trip: every congestion
// control delivers the file whole.
TEST(ProxyLossTest, TwoPercentLossEveryCongestionControl) {
  for (const char *cc : {"bbr", "reno", "fixed"}) {
    std::string events;
    EXPECT_TRUE(SendThroughProxy({"--delay", "10", "--loss", "0.02", "--seed", "7"},
                                 {"-w", "64", "--cc", cc}, 1 << 20, &events))
        << cc;
    EXPECT_NE(std::string::npos, events.find("\"drop\":\"loss\"")) << cc;
  }
}

// A 50 Mbit/s bottleneck that queues at most 100 datagrams, 10 ms round
// trip, window 512 (well above the path's 45 PDUs and its queue): the model
// finds the rate and drops fewer than 2% of the datagrams at the queue.
TEST(ProxyLossTest, BottleneckQueueDropsStayUnderTwoPercent) {
  std::string events;
  ASSERT_TRUE(SendThroughProxy({"--delay", "5", "--rate", "50mbit", "--limit", "100"},
                               {"-w", "512"}, 4 << 20, &events));
  int datagrams = 0, queueDrops = 0;
  for (const std::string &line : vxtest::Lines(events)) {
    if (!HasText(line, "\"dir\":\"c2s\"")) continue;
    datagrams++;
    queueDrops += HasText(line, "\"drop\":\"queue\"") ? 1 : 0;
  }
  EXPECT_GT(datagrams, (4 << 20) / 1400);
  EXPECT_LT(queueDrops * 50, datagrams) << queueDrops << " of " << datagrams;
}

}  // namespace
