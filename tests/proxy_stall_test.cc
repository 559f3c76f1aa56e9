// vornex-proxy's outputs in a pipe that nobody reads (a live viewer that
// stopped): forwarding goes on, what cannot be written is dropped, counted
// and reported, and SIGTERM still ends the proxy, promptly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::ProxyProcess;
using vxtest::TempDir;

// A FIFO at `path` held open for reading and writing by the test, and never
// read: a writer's open does not wait, and its writes stop once the pipe is
// full.
class StalledFifo {
 public:
  explicit StalledFifo(const std::string &path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK);
  }
  ~StalledFifo() {
    if (fd_ >= 0) close(fd_);
  }
  StalledFifo(const StalledFifo &) = delete;
  StalledFifo &operator=(const StalledFifo &) = delete;
  int fd() const { return fd_; }
  // What the writer got into the pipe.
  std::string Read() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Sends `n` datagrams of `size` bytes through the proxy at `proxyPort` to
// `target`, draining the target as it goes, and returns how many arrived
// within two seconds of the last.
int Relay(int proxyPort, BoundUdp &target, int n, size_t size) {
  BoundUdp client;
  std::vector<uint8_t> d(size, 0x5a);
  std::vector<uint8_t> got;
  int received = 0;
  for (int i = 0; i < n; i++) {
    client.SendTo(proxyPort, d);
    if (i % 64 == 63) {
      while (target.Recv(&got, 0)) received++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (received < n && std::chrono::steady_clock::now() < until) {
    if (target.Recv(&got, 50)) received++;
  }
  return received;
}

TEST(ProxyStalledOutputs, ForwardingGoesOnAndSigtermEndsTheProxy) {
  TempDir dir;
  StalledFifo events(dir.file("events.fifo"));
  StalledFifo pcap(dir.file("pcap.fifo"));
  ASSERT_GE(events.fd(), 0);
  ASSERT_GE(pcap.fd(), 0);
  BoundUdp target;
  ProxyProcess proxy(dir.path(),
                     {"--events", dir.file("events.fifo"), "--pcap", dir.file("pcap.fifo")},
                     target.port());
  ASSERT_GT(proxy.port(), 0) << proxy.proc().Stderr();
  // Far more lines and packets than the pipes and the proxy's buffers hold.
  const int kDatagrams = 40000;
  int received = Relay(proxy.port(), target, kDatagrams, 1000);
  EXPECT_GE(received, kDatagrams * 9 / 10) << proxy.proc().Stderr();

  auto start = std::chrono::steady_clock::now();
  proxy.proc().Kill(SIGTERM);
  int status = proxy.proc().Wait(8000);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(-1, status) << "SIGTERM did not end the proxy in 8 s";
  EXPECT_LT(took, 4.0);
  // The outputs are incomplete, and the proxy says how much was lost.
  EXPECT_EQ(3, status);
  std::string err = proxy.proc().Stderr();
  EXPECT_NE(std::string::npos, err.find("the reader of --pcap file")) << err;
  EXPECT_NE(std::string::npos,
            err.find("--events file '" + dir.file("events.fifo") + "': its reader fell behind; "))
      << err;
  EXPECT_NE(std::string::npos,
            err.find("--pcap file '" + dir.file("pcap.fifo") + "': its reader fell behind; "))
      << err;
  // What the proxy counts as received: the socket may have dropped some on
  // a busy machine, never fewer than reached the target.
  const std::string counted = "up   (client to target): received ";
  size_t at = err.find(counted);
  ASSERT_NE(std::string::npos, at) << err;
  long upReceived = strtol(err.c_str() + at + counted.size(), nullptr, 10);
  EXPECT_GE(upReceived, received) << err;
  EXPECT_LE(upReceived, kDatagrams) << err;

  // What reached the pipe is whole lines, the header first.
  std::string text = events.Read();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(0u, text.find("{\"vornex_events\":"));
  std::vector<std::string> lines = vxtest::Lines(text.substr(0, text.rfind('\n') + 1));
  ASSERT_GT(lines.size(), 100u);
  for (const std::string &l : lines) {
    ASSERT_TRUE(l.size() > 2 && l.front() == '{' && l.back() == '}') << l;
  }
}

// Standard error a pipe that nobody reads, and a trace line per datagram:
// the proxy blocks in its trace, and SIGTERM ends it all the same.
TEST(ProxyStalledOutputs, SigtermEndsAProxyBlockedInItsTrace) {
  TempDir dir;
  StalledFifo err(dir.file("stderr.fifo"));
  ASSERT_GE(err.fd(), 0);
  BoundUdp target;
  std::string outPath = dir.file("stdout");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(dir.file("stderr.fifo").c_str(), O_WRONLY);
    dup2(out, 1);
    dup2(e, 2);
    std::string port = std::to_string(target.port());
    execl(vxtest::ProxyBin().c_str(), "vornex-proxy", "-d", "2", "0", "127.0.0.1", port.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Kills and reaps the proxy should an assertion end the test early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;  // reaped already; never a group or every process
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  int port = 0;
  for (int i = 0; i < 500 && port == 0; i++) {
    std::string out = vxtest::ReadFile(outPath);
    size_t at = out.find("Proxy using Port #: ");
    if (at != std::string::npos) port = atoi(out.c_str() + at + 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(port, 0);
  Relay(port, target, 5000, 100);
  auto start = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int st = 0;
  pid_t r = 0;
  while (r == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    r = waitpid(pid, &st, WNOHANG);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(pid, r) << "SIGTERM did not end the proxy in 10 s";
  reaper.pid = 0;
  EXPECT_LT(took, 8.0);
}

}  // namespace
