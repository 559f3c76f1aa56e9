// Holding the server's children and names cheaply: a client that keeps its
// child alive without sending anything new loses it after the stall time,
// and IPv6 senders in one /64 draw on one share of the children.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdu.h"
#include "server.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// With a stall time of 2 s: PDUs that move the transfer on keep it going
// past that time; PDUs it already has (answered, and restarting the 10 s of
// silence) do not, and the child ends with ETIMEDOUT, freeing the name.
TEST(ServerStall, ChildWithoutProgressEndsAndFreesItsName) {
  TempDir dir;
  Server server(dir.path(), {std::string(kEnvStallSeconds) + "=2"});
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  Client c(server.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 1000, "held", &resp));
  ASSERT_EQ(Payload32(resp), 0u);
  uint32_t serverSeq = 1;
  std::string want;
  for (uint32_t n = 0; n < 6; n++) {  // 3 s of slow progress
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    c.SendData(n, DataFor(n));
    ASSERT_TRUE(c.ExpectReply(serverSeq++, FLAG_RR, n + 1));
    want += DataFor(n);
  }
  Clock::time_point lastProgress = Clock::now();
  double ended = -1;
  for (int round = 0; round < 30 && ended < 0; round++) {  // 6 s at most
    c.SendData(round % 6, DataFor(round % 6));
    std::vector<uint8_t> d;
    ASSERT_TRUE(c.peer().Recv(&d, 1000)) << "no answer in round " << round;
    if (Flag(d) == FLAG_FNAME_RESP) {
      EXPECT_EQ(Seq(d), serverSeq);
      EXPECT_EQ(Payload32(d), static_cast<uint32_t>(ETIMEDOUT));
      ended = SecondsSince(lastProgress);
      break;
    }
    ASSERT_EQ(Seq(d), serverSeq++);
    ASSERT_EQ(Flag(d), FLAG_RR);
    ASSERT_EQ(Payload32(d), 6u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GT(ended, 0) << "the child kept the name without progress";
  EXPECT_GE(ended, 1.5);
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 3000));
  EXPECT_NE(server.proc().Stderr().find("server: no progress on 'held' for 2 s"), std::string::npos)
      << server.proc().Stderr();
  EXPECT_EQ(ReadFile(dir.file("held")), want);
  Client next(server.port());
  ASSERT_TRUE(next.Request(4, 1000, "held", &resp));
  EXPECT_EQ(Payload32(resp), 0u) << "the name is still held";
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

TEST(ServerStall, BadStallTimeIsRefused) {
  for (const char *bad : {"0", "-1", "x", "86401", ""}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    Process p({ServerBin(), "0"}, dir.path(), {std::string(kEnvStallSeconds) + "=" + bad});
    EXPECT_EQ(p.Wait(5000), 255);
    EXPECT_NE(p.Stderr().find(std::string("server: bad ") + kEnvStallSeconds), std::string::npos)
        << p.Stderr();
  }
}

// Runs `fn` with this thread in the network namespace of process `pid`;
// sockets made there stay in it. False when that cannot be done.
template <typename Fn>
bool InNetNamespaceOf(pid_t pid, Fn fn) {
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int other = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = self >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    if (setns(self, CLONE_NEWNET) != 0) abort();  // the rest of the tests need ours
  }
  if (self >= 0) close(self);
  if (other >= 0) close(other);
  return ok;
}

// Binds the client's socket to `addr`, so that it sends from there.
void BindTo(Client *c, const char *addr) {
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, addr, &a.sin6_addr), 1);
  ASSERT_EQ(bind(c->peer().fd(), reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0)
      << addr << ": " << strerror(errno);
}

// A server with a share of one child, in a network namespace of its own
// whose loopback also carries addresses in two /64 blocks and two IPv4
// hosts as NAT64 shows them.
TEST(ServerShare, Ipv6SendersShareBySlash64) {
  std::string unshare = FindInPath("unshare");
  std::string ip = FindInPath("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "unshare or ip is not installed";
  TempDir dir;
  Process server({unshare, "-n", "/bin/sh", "-c",
                  "ip link set lo up && ip addr add 2001:db8:1::1/64 dev lo nodad && "
                  "ip addr add 2001:db8:1::2/64 dev lo nodad && "
                  "ip addr add 2001:db8:2::1/64 dev lo nodad && "
                  "ip addr add 64:ff9b::a00:1/96 dev lo nodad && "
                  "ip addr add 64:ff9b::a00:2/96 dev lo nodad && exec \"$0\" 0",
                  ServerBin()},
                 dir.path(), {std::string(kEnvPerAddress) + "=1"});
  const std::string marker = "Server using Port #: ";
  if (!server.WaitForStdout(marker, 5000)) {
    GTEST_SKIP() << "cannot make a network namespace here: " << server.Stderr();
  }
  std::string out = server.Stdout();
  int port = atoi(out.c_str() + out.find(marker) + marker.size());
  ChildKiller killChildren{server.pid()};

  struct Case {
    const char *from;
    uint32_t err;
    bool fromChild;
  } cases[] = {
      {"2001:db8:1::1", 0, true},        // takes the /64's one child
      {"2001:db8:1::2", EAGAIN, false},  // another address, same /64
      {"2001:db8:2::1", 0, true},        // another /64
      {"64:ff9b::a00:1", 0, true},       // IPv4 hosts seen through NAT64:
      {"64:ff9b::a00:2", 0, true},       // a share for each address
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.from);
    ASSERT_TRUE(
        InNetNamespaceOf(server.pid(), [&] { clients.push_back(std::make_unique<Client>(port)); }));
    Client *c = clients.back().get();
    BindTo(c, k.from);
    std::vector<uint8_t> resp;
    ASSERT_TRUE(c->Request(4, 100, "f" + std::to_string(clients.size()), &resp));
    EXPECT_EQ(Payload32(resp), k.err);
    EXPECT_EQ(c->childPort() != port, k.fromChild);
  }
  EXPECT_EQ(ChildrenOf(server.pid()).size(), 4u);
}

}  // namespace
}  // namespace vxtest
