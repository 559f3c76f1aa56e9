// Whole programs through vornex-proxy on loopback: our client and server
// under combined impairments, iperf3 in UDP mode reading back the loss,
// reordering and jitter the proxy was asked for, and socat relaying a file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proxy_harness.h"
#include "server_harness.h"
#include "testutil.h"

namespace {

using vxtest::ClientBin;
using vxtest::Process;
using vxtest::ProxyProcess;
using vxtest::TempDir;

const size_t kMiB = 1024 * 1024;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

struct TransferCase {
  const char *name;
  size_t size;
  int window;
  const char *delay;
  const char *jitter;
};

void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.name; }

// 20 ms each way with 5 ms of jitter, 2% loss, 5% reordering and 1%
// duplication in both directions. At window 1 a large file costs one round
// trip per PDU, so that case runs at 2 ms (1 ms jitter) to stay short.
const TransferCase kTransfers[] = {
    {"EmptyWindow1", 0, 1, "20", "5"},
    {"EmptyWindow8", 0, 8, "20", "5"},
    {"EmptyWindow64", 0, 64, "20", "5"},
    {"OneByteWindow1", 1, 1, "20", "5"},
    {"OneByteWindow8", 1, 8, "20", "5"},
    {"OneByteWindow64", 1, 64, "20", "5"},
    {"OnePDUWindow1", 1400, 1, "20", "5"},
    {"OnePDUWindow8", 1400, 8, "20", "5"},
    {"OnePDUWindow64", 1400, 64, "20", "5"},
    {"OnePDUAndOneByteWindow1", 1401, 1, "20", "5"},
    {"OnePDUAndOneByteWindow8", 1401, 8, "20", "5"},
    {"OnePDUAndOneByteWindow64", 1401, 64, "20", "5"},
    {"TwoMiBWindow1Short", 2 * kMiB, 1, "2", "1"},
    {"ThreeMiBWindow8", 3 * kMiB, 8, "20", "5"},
    {"ThreeMiBWindow64", 3 * kMiB, 64, "20", "5"},
};

class ProxyTransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(ProxyTransferTest, FileArrivesByteForByte) {
  const TransferCase &c = GetParam();
  TempDir serverDir, clientDir;
  const std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.size) + 5);
  vxtest::WriteFile(clientDir.file("in.bin"), data);
  vxtest::Server server(serverDir.path());
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  ProxyProcess proxy(clientDir.path(),
                     {"--delay", c.delay, "--jitter", c.jitter, "--loss", "2%", "--reorder", "5%",
                      "--duplicate", "1%", "-s", std::to_string(c.size % 1000 + c.window)},
                     server.port());
  ASSERT_GT(proxy.port(), 0) << proxy.proc().Stderr();
  Process client({ClientBin(), "-w", std::to_string(c.window), "in.bin", "127.0.0.1",
                  std::to_string(proxy.port()), "out.bin"},
                 clientDir.path());
  ASSERT_EQ(client.Wait(110000), 0) << client.Stderr();
  std::string got = vxtest::ReadFile(serverDir.file("out.bin"));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the copy differs";
  std::string summary = proxy.Stop();
  EXPECT_NE(summary.find("client to target): received"), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(Impaired, ProxyTransferTest, ::testing::ValuesIn(kTransfers),
                         [](const ::testing::TestParamInfo<TransferCase> &i) {
                           return std::string(i.param.name);
                         });

struct IperfResult {
  bool ok = false;
  long lost = 0, total = 0, outOfOrder = 0;
  double jitterMs = 0;
  std::string text;
};

// iperf3 in UDP mode for three seconds at 2 Mbit/s in 1000-byte datagrams
// through a proxy started with `args`; the server's report.
IperfResult IperfThrough(const std::vector<std::string> &args) {
  IperfResult r;
  std::string iperf = vxtest::FindInPath("iperf3");
  TempDir dir;
  int port = vxtest::FreePort();
  if (port == 0) return r;
  Process server({iperf, "-s", "-1", "-p", std::to_string(port), "--forceflush"}, dir.path());
  ProxyProcess proxy(dir.path(), args, port);
  if (proxy.port() == 0) return r;
  // The client starts once the server listens (the system lists the port).
  char listening[64];
  snprintf(listening, sizeof listening, ":%04X 00000000:0000 0A", port);
  char listening6[64];
  snprintf(listening6, sizeof listening6, ":%04X 00000000000000000000000000000000:0000 0A", port);
  for (int i = 0; i < 250; i++) {
    std::string tcp = vxtest::ReadFile("/proc/net/tcp") + vxtest::ReadFile("/proc/net/tcp6");
    if (tcp.find(listening) != std::string::npos || tcp.find(listening6) != std::string::npos) {
      break;
    }
    usleep(20000);
  }
  Process c({iperf, "-c", "127.0.0.1", "-p", std::to_string(proxy.port()), "-u", "-b", "2M", "-l",
             "1000", "-t", "3"},
            dir.path());
  int st = c.Wait(30000);
  server.Wait(10000);
  const std::string out = server.Stdout();
  r.text = "client status " + std::to_string(st) + "\n" + c.Stdout() + c.Stderr() + "server:\n" +
           out + server.Stderr() + "proxy:\n" + proxy.Stop();
  std::smatch m;
  std::regex ooo("(\\d+) datagrams received out-of-order");
  if (std::regex_search(out, m, ooo)) r.outOfOrder = atol(m[1].str().c_str());
  std::regex recv("([0-9.]+) ms +(\\d+)/(\\d+) \\([^)]*\\) +receiver");
  if (std::regex_search(out, m, recv)) {
    r.jitterMs = atof(m[1].str().c_str());
    r.lost = atol(m[2].str().c_str());
    r.total = atol(m[3].str().c_str());
    r.ok = r.total > 0;
  }
  return r;
}

// About 750 datagrams: at 5% loss one standard deviation is 0.8%, so the
// loss reported lies within 2.5% and 7.5% (three deviations). A reordered
// datagram skips the 6 ms delay and overtakes the one or two sent before it
// (4 ms apart), so out-of-order arrivals are 1% to 20% of the total.
TEST(ProxyIperf, ReportsTheLossAndReorderingAskedFor) {
  if (vxtest::FindInPath("iperf3").empty()) GTEST_SKIP() << "iperf3 not installed";
  IperfResult r =
      IperfThrough({"--loss", "up:5%", "--delay", "up:6", "--reorder", "up:5%", "-s", "12"});
  ASSERT_TRUE(r.ok) << r.text;
  double lost = 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.total);
  double ooo = 100.0 * static_cast<double>(r.outOfOrder) / static_cast<double>(r.total);
  EXPECT_GE(lost, 2.5) << r.text;
  EXPECT_LE(lost, 7.5) << r.text;
  EXPECT_GE(ooo, 1.0) << r.text;
  EXPECT_LE(ooo, 20.0) << r.text;
}

// Uniform jitter of J makes successive transit times differ by 2J/3 on
// average (iperf3's jitter estimates that mean); reordering by the jitter
// itself raises it. With J = 10 ms the report lies within 3 and 15 ms, and
// without jitter below 3 ms.
TEST(ProxyIperf, ReportsTheJitterAskedFor) {
  if (vxtest::FindInPath("iperf3").empty()) GTEST_SKIP() << "iperf3 not installed";
  IperfResult r = IperfThrough({"--delay", "up:20", "--jitter", "up:10", "-s", "12"});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_GE(r.jitterMs, 3.0) << r.text;
  EXPECT_LE(r.jitterMs, 15.0) << r.text;
  EXPECT_GT(r.outOfOrder, 0) << r.text;
  IperfResult calm = IperfThrough({"--delay", "up:20", "-s", "12"});
  ASSERT_TRUE(calm.ok) << calm.text;
  EXPECT_LT(calm.jitterMs, 3.0) << calm.text;
  EXPECT_EQ(calm.outOfOrder, 0) << calm.text;
}

// socat sends a file in datagrams through the proxy to another socat.
TEST(ProxySocat, RelaysAFile) {
  std::string socat = vxtest::FindInPath("socat");
  if (socat.empty()) GTEST_SKIP() << "socat not installed";
  TempDir dir;
  const std::string data = RandomBytes(100 * 1000, 9);
  vxtest::WriteFile(dir.file("in.bin"), data);
  int port = vxtest::FreePort();
  ASSERT_NE(port, 0);
  Process receiver({socat, "-u", "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1",
                    "OPEN:" + dir.file("out.bin") + ",creat,trunc"},
                   dir.path());
  // Paced at 8 Mbit/s, so that the burst the sender makes cannot overflow
  // the receiver's socket on a busy machine.
  ProxyProcess proxy(dir.path(), {"--delay", "5", "--rate", "8mbit"}, port);
  ASSERT_NE(proxy.port(), 0);
  // The receiver is ready once the system lists its port.
  char local[32];
  snprintf(local, sizeof local, "0100007F:%04X ", port);
  bool bound = false;
  for (int i = 0; i < 100 && !bound; i++) {
    bound = vxtest::ReadFile("/proc/net/udp").find(local) != std::string::npos;
    if (!bound) usleep(20000);
  }
  ASSERT_TRUE(bound) << "socat did not bind its port";
  Process sender({socat, "-u", "-b", "1000", "OPEN:" + dir.file("in.bin"),
                  "UDP-SENDTO:127.0.0.1:" + std::to_string(proxy.port())},
                 dir.path());
  ASSERT_EQ(sender.Wait(10000), 0) << sender.Stderr();
  // UDP-RECV never ends by itself: wait for the whole file, bounded.
  for (int i = 0; i < 100 && vxtest::ReadFile(dir.file("out.bin")).size() < data.size(); i++) {
    usleep(50000);
  }
  receiver.Kill(SIGTERM);
  receiver.Wait(2000);
  EXPECT_TRUE(vxtest::ReadFile(dir.file("out.bin")) == data);
  std::string summary = proxy.Stop();
  EXPECT_NE(summary.find("received 100 forwarded 100"), std::string::npos) << summary;
}

}  // namespace
