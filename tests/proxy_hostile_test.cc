// vornex-proxy where things go wrong around it: a TCP peer that resets
// while data waits for a target that never reads, the descriptor limit, a
// target that is the proxy itself, and output files on a full disk. Each
// must end in a clear message or a closed connection, never in a process
// that spins. CPU shares are behaviour checks (a spinning loop takes a whole
// core), with a wide margin.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::CpuShareOver;
using vxtest::Lines;
using vxtest::LowestFreeDescriptor;
using vxtest::Process;
using vxtest::ProxyProcess;
using vxtest::TempDir;

// Far below the whole core a busy loop takes.
const double kIdleShare = 0.2;

// A TCP socket listening on 127.0.0.1:port that never accepts: the system
// completes connections and buffers what they send until its buffers fill.
class TcpListener {
 public:
  explicit TcpListener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  ~TcpListener() { close(fd_); }
  TcpListener(const TcpListener &) = delete;
  TcpListener &operator=(const TcpListener &) = delete;
  bool ok() const { return ok_; }

  // Whether a connection is waiting to be accepted within `ms`.
  bool Pending(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A connected TCP socket to 127.0.0.1:port, closed on destruction.
struct TcpClient {
  explicit TcpClient(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = TcpListener::Loopback(port);
    connected = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~TcpClient() {
    if (fd >= 0) close(fd);
  }
  TcpClient(const TcpClient &) = delete;
  TcpClient &operator=(const TcpClient &) = delete;
  int fd = -1;
  bool connected = false;
};

// Waits up to `ms` for `text` on the proxy's standard error.
bool StderrShows(Process &p, const std::string &text, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (p.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p.Stderr().find(text) != std::string::npos;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The client fills every buffer on the way to a target that never reads,
// then resets its connection: the relay is closed, not left spinning.
TEST(ProxyHostile, ResetWithDataPendingClosesTheRelay) {
  TempDir dir;
  int port = vxtest::FreePort();
  ASSERT_NE(port, 0);
  TcpListener target(port);
  ASSERT_TRUE(target.ok());
  ProxyProcess proxy(dir.path(), {"-d", "2"}, port);
  ASSERT_NE(proxy.port(), 0);
  TcpClient client(proxy.port());
  ASSERT_TRUE(client.connected);
  ASSERT_TRUE(StderrShows(proxy.proc(), "TCP 0: relayed", 2000));
  fcntl(client.fd, F_SETFL, O_NONBLOCK);
  std::vector<char> chunk(1 << 20, 'x');
  size_t sent = 0;
  for (int i = 0; i < 400; i++) {
    ssize_t w = write(client.fd, chunk.data(), chunk.size());
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    pollfd p = {client.fd, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) break;  // every buffer on the way is full
  }
  ASSERT_GT(sent, 0u);
  linger hard = {1, 0};
  setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(client.fd);  // a reset
  client.fd = -1;
  EXPECT_TRUE(StderrShows(proxy.proc(), "TCP 0: closed", 2000))
      << "the relay of a reset connection stayed open\n"
      << proxy.proc().Stderr();
  double share = CpuShareOver(proxy.proc().pid(), 2000);
  EXPECT_GE(share, 0);
  EXPECT_LT(share, kIdleShare) << "the proxy spins after the reset";
  proxy.Stop();
}

// At the descriptor limit, a pending TCP connection and datagrams of new
// clients cost one message, not one per datagram, and no busy loop; once
// descriptors are free again both get through.
TEST(ProxyHostile, DescriptorLimitIsWaitedOutQuietly) {
  TempDir dir;
  int port = vxtest::FreePort();
  ASSERT_NE(port, 0);
  TcpListener tcpTarget(port);
  ASSERT_TRUE(tcpTarget.ok());
  int sinkFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = TcpListener::Loopback(port);
  ASSERT_EQ(bind(sinkFd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ProxyProcess proxy(dir.path(), {}, port);
  ASSERT_NE(proxy.port(), 0);
  pid_t pid = proxy.proc().pid();
  int lowest = LowestFreeDescriptor(pid);
  ASSERT_GT(lowest, 0);
  rlimit old{}, tight{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  tight.rlim_max = old.rlim_max;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  TcpClient waiting(proxy.port());
  ASSERT_TRUE(waiting.connected);
  const int kClients = 50;
  for (int i = 0; i < kClients; i++) {
    BoundUdp c;
    ASSERT_TRUE(c.SendTo(proxy.port(), std::vector<uint8_t>(20, static_cast<uint8_t>(i))));
  }
  double share = CpuShareOver(pid, 2000);
  EXPECT_GE(share, 0);
  EXPECT_LT(share, kIdleShare) << "the proxy spins at the descriptor limit";
  std::string err = proxy.proc().Stderr();
  EXPECT_GE(Count(err, "cannot open a socket"), 1u) << err;
  EXPECT_LE(Count(err, "cannot open a socket"), 2u) << err;
  EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(tcpTarget.Pending(4000)) << "the waiting connection was never relayed";
  BoundUdp late;
  ASSERT_TRUE(late.SendTo(proxy.port(), std::vector<uint8_t>(20, 7)));
  pollfd p = {sinkFd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1) << "a new client was not let in after the limit";
  close(sinkFd);
  std::string summary = proxy.Stop();
  EXPECT_NE(summary.find("refused 50,"), std::string::npos) << summary;
}

struct SelfCase {
  std::vector<std::string> bind;
  const char *target;
  bool refused;
};

// A target that is the proxy's own listening address (by any name) would
// send every datagram round and round: it is refused at start-up.
TEST(ProxyHostile, TargetThatIsTheProxyItselfIsRefused) {
  const SelfCase cases[] = {
      {{}, "127.0.0.1", true},
      {{}, "localhost", true},
      {{}, "0.0.0.0", true},
      {{}, "::1", true},
      {{}, "::", true},
      {{}, "::ffff:127.0.0.1", true},
      {{"--bind", "127.0.0.1"}, "127.0.0.1", true},
      {{"--bind", "127.0.0.1"}, "0.0.0.0", true},
      {{"--bind", "127.0.0.1"}, "127.0.0.2", false},
  };
  TempDir dir;
  for (const SelfCase &c : cases) {
    SCOPED_TRACE(c.target);
    int port = vxtest::FreePort();
    ASSERT_NE(port, 0);
    std::vector<std::string> argv = {vxtest::ProxyBin()};
    argv.insert(argv.end(), c.bind.begin(), c.bind.end());
    argv.insert(argv.end(), {std::to_string(port), c.target, std::to_string(port)});
    Process p(argv, dir.path());
    if (c.refused) {
      EXPECT_EQ(p.Wait(5000), 2) << "a proxy aimed at itself started";
      EXPECT_NE(p.Stderr().find("this proxy's own listening address"), std::string::npos)
          << p.Stderr();
    } else {
      EXPECT_TRUE(p.WaitForStdout("Proxy using Port #", 5000)) << p.Stderr();
      p.Kill(SIGTERM);
      EXPECT_EQ(p.Wait(5000), 0);
    }
  }
}

// --pcap and --events on a full device: each failure names the file and the
// reason once, nothing more is written to it, the datagrams still pass, and
// the exit status is 3. A few datagrams fail when the files are closed at
// the end; many fill the buffers and fail while the proxy runs.
TEST(ProxyHostile, OutputsOnAFullDiskAreReported) {
  for (uint32_t count : {3u, 3000u}) {
    SCOPED_TRACE(count);
    TempDir dir;
    BoundUdp sink, client;
    ProxyProcess proxy(dir.path(), {"--pcap", "/dev/full", "--events", "/dev/full"}, sink.port());
    ASSERT_NE(proxy.port(), 0);
    std::vector<uint8_t> got;
    uint32_t arrived = 0;
    for (uint32_t i = 0; i < count; i++) {
      ASSERT_TRUE(client.SendTo(proxy.port(), std::vector<uint8_t>(500, static_cast<uint8_t>(i))));
      if (i % 50 == 49) {
        while (sink.Recv(&got, 50)) arrived++;
      }
    }
    while (sink.Recv(&got, 200)) arrived++;
    EXPECT_EQ(arrived, count);
    const std::string pcapLine = "cannot write --pcap file '/dev/full': No space left on device";
    const std::string eventsLine =
        "cannot write --events file '/dev/full': No space left on device";
    if (count > 1000) {
      EXPECT_TRUE(StderrShows(proxy.proc(), pcapLine, 1000)) << proxy.proc().Stderr();
      EXPECT_TRUE(StderrShows(proxy.proc(), eventsLine, 1000)) << proxy.proc().Stderr();
    }
    proxy.proc().Kill(SIGTERM);
    EXPECT_EQ(proxy.proc().Wait(5000), 3);
    std::string err = proxy.proc().Stderr();
    EXPECT_EQ(Count(err, pcapLine), 1u) << err;
    EXPECT_EQ(Count(err, eventsLine), 1u) << err;
  }
}

// Standard output on a full device: the port line is lost, which is said,
// and the exit status tells.
TEST(ProxyHostile, StandardOutputOnAFullDeviceIsReported) {
  TempDir dir;
  int port = vxtest::FreePort();
  ASSERT_NE(port, 0);
  BoundUdp sink;
  Process p({"/bin/sh", "-c", "exec \"$0\" \"$1\" 127.0.0.1 \"$2\" > /dev/full", vxtest::ProxyBin(),
             std::to_string(port), std::to_string(sink.port())},
            dir.path());
  EXPECT_TRUE(StderrShows(p, "cannot write standard output: No space left on device", 5000))
      << p.Stderr();
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(5000), 3) << p.Stderr();
}

}  // namespace
