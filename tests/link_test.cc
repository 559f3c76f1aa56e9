// Whole programs across vornex-link: TCP carrying a file and slowing with
// loss, iperf3 in UDP mode reading back the impairments asked for, our
// client and server, the decisions compared with the proxy's, the path
// without privilege, the control socket and a scenario, and what is left
// after the link ends.

#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::Process;
using vxtest::TempDir;

std::string LinkBin() { return vxtest::BinDir() + "/link/vornex-link"; }
std::string CtlBin() { return vxtest::BinDir() + "/ctl/vornex-ctl"; }

// Why the link cannot run here, or "" when it can: the kernel needs TUN
// and network namespaces (in a user namespace, without privilege).
std::string SkipReason() {
  if (access("/dev/net/tun", F_OK) != 0) return "the kernel has no TUN device";
  pid_t p = fork();
  if (p == 0) {
    int flags = CLONE_NEWNET | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    _exit(unshare(flags) == 0 ? 0 : 1);
  }
  int st = 0;
  waitpid(p, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "network namespaces cannot be made here";
  return "";
}

// Why a user without privilege cannot make a user namespace with a network
// namespace in it here, or "" when it can: a chroot, user.max_user_namespaces
// at 0 or a security module refuse it. Asked of a child that drops to user
// 65534 first, as the test below runs the link.
std::string UsernsSkipReason() {
  pid_t p = fork();
  if (p == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(200);
    }
    _exit(unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : errno);
  }
  if (p < 0) return std::string("cannot fork: ") + strerror(errno);
  int st = 0;
  waitpid(p, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  if (WIFEXITED(st) && WEXITSTATUS(st) == 200) return "cannot drop to user 65534 here";
  std::string why = WIFEXITED(st) ? strerror(WEXITSTATUS(st)) : "the probe was killed";
  return "a user without privilege cannot make a user namespace here (" + why +
         "): a chroot, user.max_user_namespaces 0 or a security module refuses it";
}

// SkipReason(), asked once.
const std::string &Unusable() {
  static const std::string why = SkipReason();
  return why;
}

std::vector<std::string> LinkArgv(const std::vector<std::string> &opts,
                                  const std::vector<std::string> &left,
                                  const std::vector<std::string> &right) {
  std::vector<std::string> argv = {LinkBin()};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back("--");
  argv.insert(argv.end(), left.begin(), left.end());
  argv.push_back("---");
  argv.insert(argv.end(), right.begin(), right.end());
  return argv;
}

// A running link in `dir`, told to end (SIGTERM) and reaped on destruction
// when still running, so its commands end with it.
class LinkRun {
 public:
  LinkRun(const std::string &dir, const std::vector<std::string> &opts,
          const std::vector<std::string> &left, const std::vector<std::string> &right)
      : proc_(LinkArgv(opts, left, right), dir) {}
  ~LinkRun() {
    proc_.Kill(SIGTERM);
    proc_.Wait(5000);
  }
  LinkRun(const LinkRun &) = delete;
  LinkRun &operator=(const LinkRun &) = delete;
  Process &proc() { return proc_; }
  // Waits for the end; the status, or -1 after `ms`.
  int Wait(int ms) { return proc_.Wait(ms); }
  std::string Output() { return proc_.Stdout() + proc_.Stderr(); }

 private:
  Process proc_;
};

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

// socat sends in.bin over TCP from the right end to the left one, which
// writes out.bin.
std::vector<std::string> SocatReceiver(const std::string &socat) {
  return {socat, "-u", "TCP-LISTEN:5001,reuseaddr", "OPEN:out.bin,creat,trunc"};
}
std::vector<std::string> SocatSender(const std::string &socat) {
  return {"sh", "-c", socat + " -u OPEN:in.bin TCP:$VORNEX_PEER:5001,retry=100,interval=0.05"};
}

TEST(LinkTcp, CarriesAFileByteForByteUnderDelayAndLoss) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  std::string socat = vxtest::FindInPath("socat");
  if (socat.empty()) GTEST_SKIP() << "socat not installed";
  TempDir dir;
  const std::string data = RandomBytes(1 << 20, 3);
  vxtest::WriteFile(dir.file("in.bin"), data);
  LinkRun link(dir.path(), {"--delay", "5", "--jitter", "1", "--loss", "2%", "-s", "4"},
               SocatReceiver(socat), SocatSender(socat));
  ASSERT_EQ(link.Wait(60000), 0) << link.Output();
  std::string got = vxtest::ReadFile(dir.file("out.bin"));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the copy differs";
  std::string out = link.Output();
  // Loss struck both the data and the acknowledgements.
  std::smatch m;
  std::regex lost("loss (\\d+),");
  std::string::const_iterator from = out.cbegin();
  int lossLines = 0;
  while (std::regex_search(from, out.cend(), m, lost)) {
    EXPECT_GT(atol(m[1].str().c_str()), 0) << out;
    lossLines++;
    from = m[0].second;
  }
  EXPECT_EQ(lossLines, 2) << out;
}

// iperf3's receiver rate in Mbit/s from its report, or -1.
double ReceiverMbits(const std::string &out) {
  std::smatch m;
  std::regex recv("([0-9.]+) ([KMG])bits/sec[^\\n]*receiver");
  if (!std::regex_search(out, m, recv)) return -1;
  double v = atof(m[1].str().c_str());
  char unit = m[2].str()[0];
  return unit == 'K' ? v / 1000 : unit == 'G' ? v * 1000 : v;
}

// TCP (cubic: the system's default may be a congestion control that does
// not take loss as a signal) for two seconds from the right end to the left
// under `opts`.
double TcpMbits(const std::vector<std::string> &opts, std::string *text) {
  std::string iperf = vxtest::FindInPath("iperf3");
  TempDir dir;
  LinkRun link(dir.path(), opts, {iperf, "-s", "-1"},
               {"sh", "-c", "sleep 0.3; exec " + iperf + " -c $VORNEX_PEER -t 2 -C cubic"});
  int st = link.Wait(30000);
  *text = "status " + std::to_string(st) + "\n" + link.Output();
  return ReceiverMbits(link.Output());
}

// Mathis et al.: TCP's rate goes as 1 / sqrt(loss); ten times the loss
// gives about a third (measured: 17 and 3.2 Mbit/s at a 10 ms round trip).
// Half is asked for, well clear of the noise.
TEST(LinkTcp, ThroughputFallsWithLoss) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  if (vxtest::FindInPath("iperf3").empty()) GTEST_SKIP() << "iperf3 not installed";
  std::string light, heavy;
  double fast = TcpMbits({"--delay", "5", "--loss", "0.5%", "-s", "3"}, &light);
  double slow = TcpMbits({"--delay", "5", "--loss", "5%", "-s", "3"}, &heavy);
  ASSERT_GT(fast, 0) << light;
  ASSERT_GT(slow, 0) << heavy;
  EXPECT_LT(slow, fast * 0.5) << light << heavy;
}

struct IperfResult {
  bool ok = false;
  long lost = 0, total = 0, outOfOrder = 0;
  double jitterMs = 0;
  std::string text;
};

// iperf3 in UDP mode for `seconds` at 2 Mbit/s in 1000-byte datagrams from
// the left end (up) to the right one, across a link started with `opts`.
IperfResult IperfAcross(const std::vector<std::string> &opts, int seconds) {
  IperfResult r;
  std::string iperf = vxtest::FindInPath("iperf3");
  TempDir dir;
  LinkRun link(dir.path(), opts,
               {"sh", "-c",
                "sleep 0.3; exec " + iperf + " -c $VORNEX_PEER -u -b 2M -l 1000 -t " +
                    std::to_string(seconds)},
               {iperf, "-s", "-1", "--forceflush"});
  int st = link.Wait(30000);
  const std::string out = link.Output();
  r.text = "status " + std::to_string(st) + "\n" + out;
  std::smatch m;
  std::regex ooo("(\\d+) datagrams received out-of-order");
  if (std::regex_search(out, m, ooo)) r.outOfOrder = atol(m[1].str().c_str());
  std::regex recv("([0-9.]+) ms +(\\d+)/(\\d+) \\([^)]*\\) +receiver");
  if (std::regex_search(out, m, recv)) {
    r.jitterMs = atof(m[1].str().c_str());
    r.lost = atol(m[2].str().c_str());
    r.total = atol(m[3].str().c_str());
    r.ok = st == 0 && r.total > 0;
  }
  return r;
}

// The bounds of the proxy's iperf3 tests: about 750 datagrams, 5% loss
// within 2.5% and 7.5%, reordering by 5% skipping a 6 ms delay within 1%
// and 20%.
TEST(LinkIperf, ReportsTheLossAndReorderingAskedFor) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  if (vxtest::FindInPath("iperf3").empty()) GTEST_SKIP() << "iperf3 not installed";
  IperfResult r =
      IperfAcross({"--loss", "up:5%", "--delay", "up:6", "--reorder", "up:5%", "-s", "12"}, 3);
  ASSERT_TRUE(r.ok) << r.text;
  double lost = 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.total);
  double ooo = 100.0 * static_cast<double>(r.outOfOrder) / static_cast<double>(r.total);
  EXPECT_GE(lost, 2.5) << r.text;
  EXPECT_LE(lost, 7.5) << r.text;
  EXPECT_GE(ooo, 1.0) << r.text;
  EXPECT_LE(ooo, 20.0) << r.text;
}

// Uniform jitter of 10 ms: the report lies within 3 and 15 ms, with
// reordering; without jitter below 3 ms and in order.
TEST(LinkIperf, ReportsTheJitterAskedFor) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  if (vxtest::FindInPath("iperf3").empty()) GTEST_SKIP() << "iperf3 not installed";
  IperfResult r = IperfAcross({"--delay", "up:20", "--jitter", "up:10", "-s", "12"}, 2);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_GE(r.jitterMs, 3.0) << r.text;
  EXPECT_LE(r.jitterMs, 15.0) << r.text;
  EXPECT_GT(r.outOfOrder, 0) << r.text;
  IperfResult calm = IperfAcross({"--delay", "up:20", "-s", "12"}, 2);
  ASSERT_TRUE(calm.ok) << calm.text;
  EXPECT_LT(calm.jitterMs, 3.0) << calm.text;
  EXPECT_EQ(calm.outOfOrder, 0) << calm.text;
}

struct TransferCase {
  const char *name;
  size_t size;
  int window;
};

void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.name; }

const TransferCase kTransfers[] = {
    {"OnePDUAndOneByteWindow8", 1401, 8},
    {"OneMiBWindow64", 1 << 20, 64},
};

class LinkTransferTest : public ::testing::TestWithParam<TransferCase> {};

// Our server in the left end, our client in the right, under the proxy
// tests' combined impairments: 20 ms each way, 5 ms jitter, 2% loss, 5%
// reordering, 1% duplication.
TEST_P(LinkTransferTest, FileArrivesByteForByte) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  const TransferCase &c = GetParam();
  TempDir dir;
  const std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.size) + 5);
  vxtest::WriteFile(dir.file("in.bin"), data);
  LinkRun link(dir.path(),
               {"--delay", "20", "--jitter", "5", "--loss", "2%", "--reorder", "5%", "--duplicate",
                "1%", "-s", std::to_string(c.size % 1000 + c.window), "--until", "right"},
               {vxtest::ServerBin(), "0", "7000"},
               {"sh", "-c",
                "sleep 0.2; exec " + vxtest::ClientBin() + " -w " + std::to_string(c.window) +
                    " in.bin $VORNEX_PEER 7000 out.bin"});
  ASSERT_EQ(link.Wait(110000), 0) << link.Output();
  std::string got = vxtest::ReadFile(dir.file("out.bin"));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the copy differs";
}

INSTANTIATE_TEST_SUITE_P(Impaired, LinkTransferTest, ::testing::ValuesIn(kTransfers),
                         [](const ::testing::TestParamInfo<TransferCase> &i) {
                           return std::string(i.param.name);
                         });

// The event-log lines of the datagrams going up, without their times.
std::vector<std::string> UpDecisions(const std::string &log) {
  std::vector<std::string> out;
  for (const std::string &line : vxtest::Lines(log)) {
    size_t dir = line.find(",\"dir\":\"c2s\"");
    if (dir == std::string::npos) continue;
    out.push_back(line.substr(dir));
  }
  return out;
}

// The records of pcap file `data` (raw IP) that hold an IPv4 UDP datagram
// to port `port`; -1 when the file is malformed.
int PcapUdpTo(const std::string &data, int port) {
  const size_t kFileHeader = 24, kRecordHeader = 16;
  if (data.size() < kFileHeader) return -1;
  int n = 0;
  size_t at = kFileHeader;
  while (at < data.size()) {
    if (at + kRecordHeader > data.size()) return -1;
    uint32_t kept;
    memcpy(&kept, data.data() + at + 8, 4);
    at += kRecordHeader;
    if (at + kept > data.size()) return -1;
    const uint8_t *ip = reinterpret_cast<const uint8_t *>(data.data() + at);
    size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (kept >= ihl + 8 && ip[0] >> 4 == 4 && ip[9] == 17 &&
        (ip[ihl + 2] << 8 | ip[ihl + 3]) == port) {
      n++;
    }
    at += kept;
  }
  return n;
}

// 200 datagrams of varied sizes, through the proxy and across the link with
// the same seed and impairments: the same fates, delays and bytes inverted.
TEST(LinkDecisions, SameAsThroughTheProxy) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  const std::vector<std::string> impair = {
      "--loss", "10%",      "--corrupt", "10%",       "--duplicate", "10%", "--delay",
      "5",      "--jitter", "3",         "--reorder", "10%",         "-s",  "21"};
  const std::string burst = vxtest::TestProg("udpburst");
  TempDir dir;
  std::vector<std::string> proxyArgs = impair;
  proxyArgs.insert(proxyArgs.end(), {"--events", dir.file("proxy.log")});
  {
    // Nothing needs to listen at the target: only the way up is compared.
    vxtest::ProxyProcess proxy(dir.path(), proxyArgs, vxtest::FreePort());
    ASSERT_GT(proxy.port(), 0) << proxy.proc().Stderr();
    Process send({burst, "127.0.0.1", std::to_string(proxy.port()), "200", "200"}, dir.path());
    ASSERT_EQ(send.Wait(20000), 0) << send.Stderr();
    usleep(100000);
    proxy.Stop();
  }
  std::vector<std::string> linkArgs = impair;
  linkArgs.insert(linkArgs.end(), {"--events", dir.file("link.log"), "--pcap",
                                   dir.file("link.pcap"), "--until", "left"});
  LinkRun link(dir.path(), linkArgs, {"sh", "-c", "exec " + burst + " $VORNEX_PEER 9 200 200"},
               {"sleep", "30"});
  ASSERT_EQ(link.Wait(20000), 0) << link.Output();
  std::vector<std::string> viaProxy = UpDecisions(vxtest::ReadFile(dir.file("proxy.log")));
  std::vector<std::string> viaLink = UpDecisions(vxtest::ReadFile(dir.file("link.log")));
  ASSERT_EQ(viaProxy.size(), 200u);
  ASSERT_EQ(viaLink.size(), viaProxy.size());
  for (size_t i = 0; i < viaProxy.size(); i++) {
    EXPECT_EQ(viaLink[i], viaProxy[i]) << "datagram " << i + 1;
  }
  // The pcap holds every copy forwarded up, as the summary counts them.
  std::smatch m;
  std::string out = link.Output();
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("left to right\\): received 200 forwarded (\\d+)")))
      << out;
  EXPECT_EQ(PcapUdpTo(vxtest::ReadFile(dir.file("link.pcap")), 9), atoi(m[1].str().c_str()));
}

// Run as root, the test takes the privilege away: a mount namespace of its
// own gives /dev/net/tun the mode most systems give it (0666), and the link
// runs as user 65534, so it must make its namespaces in a user namespace.
TEST(LinkPrivilege, WorksWithoutPrivilegeInAUserNamespace) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  if (geteuid() != 0) GTEST_SKIP() << "not root: every other test here already runs unprivileged";
  std::string noUserns = UsernsSkipReason();
  if (!noUserns.empty()) GTEST_SKIP() << noUserns;
  std::string socat = vxtest::FindInPath("socat");
  std::string setpriv = vxtest::FindInPath("setpriv");
  std::string unshareBin = vxtest::FindInPath("unshare");
  if (socat.empty() || setpriv.empty() || unshareBin.empty()) {
    GTEST_SKIP() << "socat, setpriv or unshare not installed";
  }
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string data = RandomBytes(100000, 9);
  vxtest::WriteFile(dir.file("in.bin"), data);
  chmod(dir.file("in.bin").c_str(), 0644);
  const std::string script =
      "set -e; d=$(mktemp -d); mount -t tmpfs none \"$d\"; mknod -m 666 \"$d/tun\" c 10 200; "
      "mount --bind \"$d/tun\" /dev/net/tun; "
      "exec " +
      setpriv + " --reuid 65534 --regid 65534 --clear-groups \"$@\"";
  std::vector<std::string> argv = {unshareBin, "--mount", "--propagation", "private",
                                   "sh",       "-c",      script,          "sh"};
  std::vector<std::string> link =
      LinkArgv({"--loss", "1%", "--delay", "2"}, SocatReceiver(socat), SocatSender(socat));
  argv.insert(argv.end(), link.begin(), link.end());
  Process run(argv, dir.path());
  ASSERT_EQ(run.Wait(30000), 0) << run.Stdout() << run.Stderr();
  EXPECT_NE(run.Stderr().find("in a user namespace"), std::string::npos) << run.Stderr();
  EXPECT_TRUE(vxtest::ReadFile(dir.file("out.bin")) == data) << "the copy differs";
}

// vornex-ctl's answer to `command` at socket `sock`.
std::string Ctl(const std::string &dir, const std::string &sock, const std::string &command) {
  Process p({CtlBin(), sock, command}, dir);
  p.Wait(5000);
  return p.Stdout();
}

// The control socket of a running link: the settings and counters, a
// change, and a bad command answered with an error that changes nothing.
TEST(LinkControl, ShowsChangesAndRefuses) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  TempDir dir;
  const std::string sock = dir.file("ctl");
  const std::string burst = vxtest::TestProg("udpburst");
  LinkRun link(dir.path(), {"--control", sock, "--until", "left"},
               {"sh", "-c",
                "while [ ! -e go ]; do sleep 0.05; done; exec " + burst + " $VORNEX_PEER 9 20 0"},
               {"sleep", "30"});
  for (int i = 0; i < 200 && !vxtest::FileExists(sock); i++) usleep(20000);
  ASSERT_NE(Ctl(dir.path(), sock, "set loss up:100%").find("\"ok\":true"), std::string::npos);
  std::string bad = Ctl(dir.path(), sock, "set loss banana");
  EXPECT_NE(bad.find("\"ok\":false"), std::string::npos) << bad;
  vxtest::WriteFile(dir.file("go"), "");
  ASSERT_EQ(link.Wait(20000), 0) << link.Output();
  std::string out = link.Output();
  // Every datagram was lost at 100%, none for the refused change.
  EXPECT_NE(out.find("received 20 forwarded 0 dropped 20 (list 0, loss 20,"), std::string::npos)
      << out;
  EXPECT_NE(out.find("(socket): set loss up:100%"), std::string::npos) << out;
}

// A scenario takes the link down for a second at the start: TCP waits and
// then carries the file whole, and the event log tells the outage.
TEST(LinkScenario, AnOutageDelaysTcpWhichThenFinishes) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  std::string socat = vxtest::FindInPath("socat");
  if (socat.empty()) GTEST_SKIP() << "socat not installed";
  TempDir dir;
  const std::string data = RandomBytes(200000, 11);
  vxtest::WriteFile(dir.file("in.bin"), data);
  vxtest::WriteFile(dir.file("outage"), "at 0s down\nat 1s up\n");
  LinkRun link(dir.path(), {"--scenario", dir.file("outage"), "--events", dir.file("events.log")},
               SocatReceiver(socat), SocatSender(socat));
  ASSERT_EQ(link.Wait(30000), 0) << link.Output();
  EXPECT_TRUE(vxtest::ReadFile(dir.file("out.bin")) == data) << "the copy differs";
  std::string log = vxtest::ReadFile(dir.file("events.log"));
  EXPECT_NE(log.find("\"drop\":\"down\""), std::string::npos);
  EXPECT_NE(log.find("\"control\":\"up\""), std::string::npos) << log.substr(0, 2000);
}

// The processes of this machine whose network namespace is `ns`
// ("net:[N]").
int ProcessesIn(const std::string &ns) {
  int n = 0;
  DIR *d = opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char link[64];
    std::string path = std::string("/proc/") + e->d_name + "/ns/net";
    ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
    if (len > 0 && std::string(link, static_cast<size_t>(len)) == ns) n++;
  }
  closedir(d);
  return n;
}

// Whether the process whose id, as the commands see it (they run in a PID
// namespace of their own), is in `pidFile` still runs in network namespace
// `ns`: the last number of its NSpid line is that id.
bool Alive(const std::string &pidFile, const std::string &ns) {
  std::string text = vxtest::ReadFile(pidFile);
  long pid = atol(text.c_str());
  if (pid <= 0) return false;
  bool found = false;
  DIR *d = opendir("/proc");
  if (d == nullptr) return false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char link[64];
    std::string path = std::string("/proc/") + e->d_name + "/ns/net";
    ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
    if (len <= 0 || std::string(link, static_cast<size_t>(len)) != ns) continue;
    std::string status = vxtest::ReadFile(std::string("/proc/") + e->d_name + "/status");
    size_t at = status.find("\nNSpid:");
    if (at == std::string::npos) continue;
    size_t end = status.find('\n', at + 1);
    std::string line = status.substr(at + 8, end - at - 8);
    size_t last = line.find_last_of(" \t");
    if (atol(line.c_str() + (last == std::string::npos ? 0 : last + 1)) == pid) found = true;
  }
  closedir(d);
  return found;
}

struct EndCase {
  const char *name;
  int signal;      // sent to the link; 0: the right command crashes
  int wantStatus;  // the link's
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

const EndCase kEnds[] = {
    {"SigInt", SIGINT, 128 + SIGINT},
    {"SigTerm", SIGTERM, 128 + SIGTERM},
    {"CommandCrash", 0, 128 + SIGSEGV},
};

class LinkCleanupTest : public ::testing::TestWithParam<EndCase> {};

// The left command leaves a process in its group and one in a session of
// its own; however the link ends, none of them, nor the namespaces and
// their devices, outlive it.
TEST_P(LinkCleanupTest, NothingIsLeftBehind) {
  if (!Unusable().empty()) GTEST_SKIP() << Unusable();
  const EndCase &c = GetParam();
  TempDir dir;
  const std::string left =
      "readlink /proc/self/ns/net > ns.tmp; mv ns.tmp ns; sleep 300 & echo $! > bg.pid; "
      "setsid sleep 300 & echo $! > sid.pid; wait";
  const std::string right =
      c.signal == 0 ? "while [ ! -s sid.pid ]; do sleep 0.05; done; kill -SEGV $$" : "sleep 300";
  LinkRun link(dir.path(), {}, {"sh", "-c", left}, {"sh", "-c", right});
  for (int i = 0; i < 200 && vxtest::ReadFile(dir.file("sid.pid")).empty(); i++) usleep(20000);
  ASSERT_FALSE(vxtest::ReadFile(dir.file("sid.pid")).empty()) << link.Output();
  std::string ns = vxtest::ReadFile(dir.file("ns"));
  while (!ns.empty() && ns.back() == '\n') ns.pop_back();
  ASSERT_EQ(ns.compare(0, 5, "net:["), 0) << ns;
  EXPECT_GE(ProcessesIn(ns), 2);
  EXPECT_TRUE(Alive(dir.file("bg.pid"), ns));
  EXPECT_TRUE(Alive(dir.file("sid.pid"), ns));
  if (c.signal != 0) link.proc().Kill(c.signal);
  EXPECT_EQ(link.Wait(10000), c.wantStatus) << link.Output();
  EXPECT_FALSE(Alive(dir.file("bg.pid"), ns));
  EXPECT_FALSE(Alive(dir.file("sid.pid"), ns));
  EXPECT_EQ(ProcessesIn(ns), 0);
  EXPECT_EQ(if_nametoindex("vornex0"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, LinkCleanupTest, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
