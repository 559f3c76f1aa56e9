// The server child's socket holds the window it granted: a client that
// sends its whole window at once, while the child is not running, loses
// nothing at the child's socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pdu.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

// The receive queue (in bytes the kernel charged) and drop count of the
// UDP socket bound to `port`, from /proc/net/udp6; false when none is.
bool QueueOf(int port, unsigned long *queued, unsigned long *drops) {
  std::istringstream in(ReadFile("/proc/net/udp6"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, skip;
    f >> slot >> local >> remote >> state >> queues;
    if (strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16) != port) continue;
    *queued = strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    for (int i = 0; i < 7; i++) f >> skip;  // tr, retrnsmt, uid, timeout, inode, ref, pointer
    f >> *drops;
    return true;
  }
  return false;
}

// What this kernel charges a receive buffer for one datagram of `len`
// bytes, measured with a socket of our own; 0 when it cannot be seen.
unsigned long MeasuredCost(size_t len) {
  UdpPeer to, from;
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t alen = sizeof(a);
  if (bind(to.fd(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return 0;
  getsockname(to.fd(), reinterpret_cast<sockaddr *>(&a), &alen);
  int port = ntohs(a.sin6_port);
  from.SendTo(port, std::vector<uint8_t>(len, 'x'));
  unsigned long queued = 0, drops = 0;
  return QueueOf(port, &queued, &drops) ? queued : 0;
}

// SO_RCVBUF of the socket of process `pid` bound to `port`, read with
// getsockopt on a copy of its descriptor; -1 when it cannot be had.
int ReceiveBufferOf(pid_t pid, int port) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int result = -1;
  for (int fd = 0; fd < 64 && result < 0; fd++) {
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copy < 0) continue;
    struct sockaddr_in6 a;
    socklen_t alen = sizeof(a);
    if (getsockname(copy, reinterpret_cast<sockaddr *>(&a), &alen) == 0 &&
        a.sin6_family == AF_INET6 && ntohs(a.sin6_port) == port) {
      socklen_t len = sizeof(result);
      if (getsockopt(copy, SOL_SOCKET, SO_RCVBUF, &result, &len) != 0) result = -1;
    }
    close(copy);
  }
  close(pidfd);
  return result;
}

// Waits up to 2 s until `pid` is stopped (or running again).
bool WaitState(pid_t pid, bool stopped) {
  for (int i = 0; i < 200; i++) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at != std::string::npos && at + 2 < stat.size() && (stat[at + 2] == 'T') == stopped) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

std::string Chunk(uint32_t seq) {
  std::string s(kMaxPayload, '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>('A' + (seq * 7 + i) % 53);
  return s;
}

TEST(ServerReceiveBuffer, WindowOf512FullDatagramsArrivesWhole) {
  const uint32_t kWindow = 512;
  unsigned long cost = MeasuredCost(kMaxPDU);
  ASSERT_GT(cost, static_cast<unsigned long>(kMaxPDU)) << "cannot read /proc/net/udp6";
  long rmemMax = atol(ReadFile("/proc/sys/net/core/rmem_max").c_str());
  ASSERT_GT(rmemMax, 0);
  // The kernel doubles what it is asked for, after capping it at rmem_max.
  unsigned long want = kWindow * cost;
  unsigned long reachable = std::min(want, 2ul * static_cast<unsigned long>(rmemMax));

  TempDir dir;
  Server server(dir.path());
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  Client c(server.port());
  int big = 8 << 20;  // room for 512 replies at our end
  setsockopt(c.peer().fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(kWindow, kMaxPayload, "burst", &resp));
  ASSERT_EQ(Payload32(resp), 0u);
  std::vector<ProcEntry> kids = server.children();
  ASSERT_EQ(kids.size(), 1u);
  pid_t child = kids[0].pid;

  int size = ReceiveBufferOf(child, c.childPort());
  if (size < 0) GTEST_SKIP() << "cannot reach the child's socket: " << strerror(errno);
  EXPECT_GE(static_cast<unsigned long>(size), reachable)
      << "one datagram costs " << cost << " bytes; rmem_max is " << rmemMax;
  if (reachable < want) {
    GTEST_SKIP() << "net.core.rmem_max (" << rmemMax << ") cannot hold " << kWindow
                 << " datagrams of " << cost << " bytes; the burst is not tried";
  }

  // The whole window while the child is stopped, then every PDU is
  // acknowledged in order with nothing asked for again.
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  ASSERT_TRUE(WaitState(child, true));
  std::string wantFile;
  for (uint32_t n = 0; n < kWindow; n++) {
    c.SendData(n, Chunk(n));
    wantFile += Chunk(n);
  }
  unsigned long queued = 0, drops = 0;
  ASSERT_TRUE(QueueOf(c.childPort(), &queued, &drops));
  EXPECT_EQ(drops, 0ul) << queued << " bytes queued";
  ASSERT_EQ(kill(child, SIGCONT), 0);
  for (uint32_t n = 0; n < kWindow; n++) {
    ASSERT_TRUE(c.ExpectReply(n + 1, FLAG_RR, n + 1)) << "PDU " << n;
  }
  c.SendToChild(MakePDU(kWindow, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(kWindow + 1));
  c.SendToChild(MakePDU(kWindow + 1, FLAG_EOF_ACK));
  ASSERT_TRUE(c.ExpectEofAck(kWindow + 2));
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 3000));
  EXPECT_TRUE(ReadFile(dir.file("burst")) == wantFile) << "the stored file differs";
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

}  // namespace
}  // namespace vxtest
