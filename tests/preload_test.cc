// libvornex-preload.so and vornex-run: unmodified programs (our helper
// preload_udp, socat, our own client) run under the preload over loopback;
// the test receives or sends their datagrams itself and checks the engine's
// trace against what really went over the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "jsoncheck.h"
#include "proxy_harness.h"
#include "preload_support.h"
#include "testutil.h"

namespace {

using vxtest::Contains;
using vxtest::Hex;
using vxtest::LinesStarting;

using vxtest::Lines;
using vxtest::Process;
using vxtest::TempDir;

std::string VornexRun() { return vxtest::BinDir() + "/preload/vornex-run"; }
std::string PreloadLib() { return vxtest::BinDir() + "/preload/libvornex-preload.so"; }
std::string UdpProg() { return vxtest::TestProg("preload_udp"); }

typedef std::vector<uint8_t> Bytes;

// Datagram `i` as preload_udp builds it.
Bytes Datagram(unsigned i, size_t size) {
  Bytes d(size, 0);
  for (size_t k = 0; k < size; k++) d[k] = static_cast<uint8_t>((i * 7 + k) & 0xff);
  const uint8_t head[7] = {static_cast<uint8_t>(i >> 24),
                           static_cast<uint8_t>(i >> 16),
                           static_cast<uint8_t>(i >> 8),
                           static_cast<uint8_t>(i),
                           0,
                           0,
                           3};
  for (size_t k = 0; k < 7 && k < size; k++) d[k] = head[k];
  return d;
}

// The trace line the engine prints for preload_udp's datagram `i`, sent as
// message `msg`, without markers.
std::string SendLine(unsigned msg, unsigned seq, unsigned len) {
  char buf[128];
  snprintf(buf, sizeof(buf), "SEND MSG# %3u SEQ# %3u LEN %4u FLAGS  3   -Data #: %4u", msg, seq,
           len, seq);
  return buf;
}

// A bound loopback UDP socket that collects datagrams.
class Sink {
 public:
  explicit Sink(bool v6 = false) : v6_(v6) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len;
    if (v6) {
      sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(*a6);
    } else {
      sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a4);
    }
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0) {
      len = sizeof(a);
      getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }
  }
  ~Sink() {
    if (fd_ >= 0) close(fd_);
  }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }

  // Every datagram that arrives until none came for `idleMs` (at most 1000).
  std::vector<Bytes> Drain(int idleMs) {
    std::vector<Bytes> out;
    uint8_t buf[65536];
    for (int i = 0; i < 1000; i++) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, idleMs) <= 0) break;
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n < 0) break;
      out.push_back(Bytes(buf, buf + n));
    }
    return out;
  }

  // Sends `d` to loopback `port` (of this socket's family) from this socket.
  bool SendTo(int port, const Bytes &d) {
    sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len;
    if (v6_) {
      sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(*a6);
    } else {
      sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(*a4);
    }
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), len) ==
           static_cast<ssize_t>(d.size());
  }

 private:
  bool v6_;
  int fd_ = -1;
  int port_ = 0;
};

// What the engine did to each message, read from its SEND lines.
enum Fate { kPassed, kDropped, kFlipped };

std::vector<Fate> Fates(const std::vector<std::string> &sendLines) {
  std::vector<Fate> out;
  for (const std::string &l : sendLines) {
    if (Contains(l, " - DROPPED")) {
      out.push_back(kDropped);
    } else if (Contains(l, " - FLIPPED BITS")) {
      out.push_back(kFlipped);
    } else {
      out.push_back(kPassed);
    }
  }
  return out;
}

// Checks that `arrived` is `sent` with the fates applied: dropped ones
// missing, flipped ones with exactly one byte inverted, the rest unchanged.
void ExpectFatesApplied(const std::vector<Bytes> &sent, const std::vector<Fate> &fates,
                        const std::vector<Bytes> &arrived) {
  ASSERT_EQ(sent.size(), fates.size());
  size_t next = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    if (fates[i] == kDropped) continue;
    ASSERT_LT(next, arrived.size()) << "message " << i + 1 << " missing";
    const Bytes &got = arrived[next++];
    ASSERT_EQ(sent[i].size(), got.size()) << "message " << i + 1;
    int differing = 0;
    for (size_t k = 0; k < got.size(); k++) {
      if (got[k] == sent[i][k]) continue;
      differing++;
      EXPECT_EQ(static_cast<uint8_t>(~sent[i][k]), got[k]) << "message " << i + 1 << " byte " << k;
    }
    EXPECT_EQ(fates[i] == kFlipped ? 1 : 0, differing) << "message " << i + 1;
  }
  EXPECT_EQ(next, arrived.size()) << "more datagrams arrived than were let through";
}

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "built with AddressSanitizer: libvornex-preload.so then needs the "
                    "sanitizer runtime loaded first, which the uninstrumented programs "
                    "run under it (socat, /bin/sh) do not have; the preload is tested "
                    "in the plain build";
#endif
    ASSERT_TRUE(vxtest::FileExists(PreloadLib())) << PreloadLib();
    ASSERT_TRUE(vxtest::FileExists(VornexRun())) << VornexRun();
  }

  // Runs `command` under vornex-run with `options`; waits up to 20 s.
  std::unique_ptr<Process> Run(const std::vector<std::string> &options,
                               const std::vector<std::string> &command) {
    std::vector<std::string> argv = {VornexRun()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return std::unique_ptr<Process>(new Process(argv, dir_.path()));
  }

  TempDir dir_;
};

// ---- No variables: traced, numbered, unchanged --------------------------

struct SendCase {
  const char *api;
  bool v6;
};
void PrintTo(const SendCase &c, std::ostream *os) { *os << c.api << (c.v6 ? " IPv6" : " IPv4"); }

class PreloadSendTest : public PreloadTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(PreloadSendTest, TracesEveryDatagramAndChangesNothing) {
  const SendCase &c = GetParam();
  const unsigned kCount = 5;
  const size_t kSize = 50;
  Sink sink(c.v6);
  ASSERT_GT(sink.port(), 0);
  auto p = Run({}, {UdpProg(), "send", c.api, std::to_string(sink.port()), std::to_string(kCount),
                    std::to_string(kSize), "0", c.v6 ? "6" : "4"});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::vector<Bytes> arrived = sink.Drain(300);

  ASSERT_EQ(kCount, arrived.size());
  for (unsigned i = 1; i <= kCount; i++) EXPECT_EQ(Datagram(i, kSize), arrived[i - 1]) << i;

  std::string err = p->Stderr();
  EXPECT_TRUE(Contains(err, "Send Err-INIT ErrRate: 0.00 Drop: Y Flip: Y Rand: N Debug: Y\n"))
      << err;
  std::vector<std::string> sends = LinesStarting(err, "SEND MSG#");
  ASSERT_EQ(kCount, sends.size()) << err;
  for (unsigned i = 1; i <= kCount; i++) {
    EXPECT_EQ(SendLine(i, i, kSize), sends[i - 1]) << "marker or header wrong";
  }
  EXPECT_TRUE(Contains(err, "  Msgs (Total)       :     5\n")) << err;
}

INSTANTIATE_TEST_SUITE_P(Apis, PreloadSendTest,
                         ::testing::Values(SendCase{"sendto", false}, SendCase{"send", false},
                                           SendCase{"sendmsg", false}, SendCase{"sendto", true}),
                         [](const ::testing::TestParamInfo<SendCase> &info) {
                           return std::string(info.param.api) + (info.param.v6 ? "_v6" : "_v4");
                         });

class PreloadRecvTest : public PreloadTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(PreloadRecvTest, TracesEveryDatagramReceivedAndMarksBadChecksum) {
  auto p = Run({}, {UdpProg(), "recv", GetParam(), "4", "3000"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  ASSERT_GT(port, 0);

  std::vector<Bytes> sent = {vxtest::MakePDU(1, 3, "first"), vxtest::MakePDU(2, 3, "second"),
                             vxtest::MakePDU(3, 3, "third"), vxtest::MakePDU(4, 3, "fourth")};
  sent[2][9] = static_cast<uint8_t>(~sent[2][9]);  // checksum no longer holds
  Sink peer;
  for (const Bytes &d : sent) ASSERT_TRUE(peer.SendTo(port, d));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();

  std::vector<std::string> got = LinesStarting(p->Stdout(), "got ");
  ASSERT_EQ(sent.size(), got.size()) << p->Stdout();
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ("got " + Hex(sent[i]), got[i]);

  std::vector<std::string> recvs = LinesStarting(p->Stderr(), "RECV");
  ASSERT_EQ(sent.size(), recvs.size()) << "one line per datagram read (a peek is not one)\n"
                                       << p->Stderr();
  for (size_t i = 0; i < sent.size(); i++) {
    char head[96];
    snprintf(head, sizeof(head), "RECV          SEQ# %3zu LEN %4zu FLAGS  3   -Data #: %4zu", i + 1,
             sent[i].size(), i + 1);
    std::string want = std::string(head) + (i == 2 ? " - RECV Corrupted packet" : "");
    EXPECT_EQ(want, recvs[i]);
  }
  EXPECT_TRUE(LinesStarting(p->Stderr(), "SEND").empty());
}

INSTANTIATE_TEST_SUITE_P(Apis, PreloadRecvTest,
                         ::testing::Values("recvfrom", "recv", "recvmsg", "peek"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

TEST_F(PreloadTest, StreamAndLocalSocketsPassUntouched) {
  // Every datagram would be hit; none of these sockets may be.
  auto p = Run({"-e", "1"}, {UdpProg(), "stream"});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stdout() << p->Stderr();
  EXPECT_EQ("tcp ok\nunix ok\n", p->Stdout());
  std::string err = p->Stderr();
  EXPECT_FALSE(Contains(err, "MSG#")) << err;
  EXPECT_FALSE(Contains(err, "RECV")) << err;
  EXPECT_FALSE(Contains(err, "Send Err-INIT")) << "initialised without a datagram\n" << err;
}

// ---- Chosen messages ----------------------------------------------------

struct ListCase {
  const char *name;
  const char *option;
  const char *list;
  std::vector<Fate> fates;  // of messages 1..6
};
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.option << " " << c.list; }

class PreloadListTest : public PreloadTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(PreloadListTest, HitsExactlyTheListedMessages) {
  const ListCase &c = GetParam();
  const size_t kSize = 40;
  Sink sink;
  auto p = Run({c.option, c.list}, {UdpProg(), "send", "sendto", std::to_string(sink.port()), "6",
                                    std::to_string(kSize)});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::vector<Bytes> arrived = sink.Drain(300);

  std::vector<std::string> sends = LinesStarting(p->Stderr(), "SEND MSG#");
  ASSERT_EQ(6u, sends.size()) << p->Stderr();
  EXPECT_EQ(c.fates, Fates(sends)) << p->Stderr();
  std::vector<Bytes> sent;
  for (unsigned i = 1; i <= 6; i++) sent.push_back(Datagram(i, kSize));
  ExpectFatesApplied(sent, c.fates, arrived);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PreloadListTest,
    ::testing::Values(
        ListCase{
            "Drop2And4", "--drop", "2,4", {kPassed, kDropped, kPassed, kDropped, kPassed, kPassed}},
        ListCase{"Flip3", "--flip", "3", {kPassed, kPassed, kFlipped, kPassed, kPassed, kPassed}}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

// ---- Port filter --------------------------------------------------------

TEST_F(PreloadTest, PortLimitsSendsToThatPort) {
  const size_t kSize = 30;
  Sink chosen;
  Sink other;
  // Odd messages go to `chosen`, even ones to `other`; every hit datagram on
  // the chosen port is dropped or flipped.
  auto p = Run({"-e", "1", "--port", std::to_string(chosen.port())},
               {UdpProg(), "send", "sendto", std::to_string(chosen.port()), "8",
                std::to_string(kSize), std::to_string(other.port())});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();

  std::vector<Bytes> toOther = other.Drain(300);
  ASSERT_EQ(4u, toOther.size());
  for (unsigned k = 0; k < 4; k++) EXPECT_EQ(Datagram(2 * k + 2, kSize), toOther[k]);

  // Only the four datagrams to the chosen port are numbered: MSG# 1 to 4.
  std::vector<std::string> sends = LinesStarting(p->Stderr(), "SEND MSG#");
  ASSERT_EQ(4u, sends.size()) << p->Stderr();
  std::vector<Bytes> sentChosen;
  for (unsigned k = 0; k < 4; k++) {
    EXPECT_EQ(0u, sends[k].find(SendLine(k + 1, 2 * k + 1, kSize))) << sends[k];
    sentChosen.push_back(Datagram(2 * k + 1, kSize));
  }
  std::vector<Fate> fates = Fates(sends);
  for (Fate f : fates) EXPECT_NE(kPassed, f);
  ExpectFatesApplied(sentChosen, fates, chosen.Drain(300));
}

TEST_F(PreloadTest, PortLimitsReceivesToThatPort) {
  Sink chosen;
  Sink other;
  auto p =
      Run({"--port", std::to_string(chosen.port())}, {UdpProg(), "recv", "recvfrom", "4", "3000"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  ASSERT_TRUE(chosen.SendTo(port, vxtest::MakePDU(1, 3, "a")));
  ASSERT_TRUE(other.SendTo(port, vxtest::MakePDU(2, 3, "b")));
  ASSERT_TRUE(chosen.SendTo(port, vxtest::MakePDU(3, 3, "c")));
  ASSERT_TRUE(other.SendTo(port, vxtest::MakePDU(4, 3, "d")));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();

  EXPECT_EQ(4u, LinesStarting(p->Stdout(), "got ").size()) << p->Stdout();
  std::vector<std::string> recvs = LinesStarting(p->Stderr(), "RECV");
  ASSERT_EQ(2u, recvs.size()) << p->Stderr();
  EXPECT_TRUE(Contains(recvs[0], "SEQ#   1 ")) << recvs[0];
  EXPECT_TRUE(Contains(recvs[1], "SEQ#   3 ")) << recvs[1];
}

TEST_F(PreloadTest, PortMatchesTheProgramsOwnPort) {
  // A free port for the program to bind, found by binding one and letting go.
  int own;
  {
    Sink probe;
    own = probe.port();
  }
  Sink peer;
  auto p = Run({"--port", std::to_string(own)},
               {UdpProg(), "recv", "recv", "2", "3000", std::to_string(own)});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  ASSERT_EQ(own, atoi(p->Stdout().c_str() + 5));
  ASSERT_TRUE(peer.SendTo(own, vxtest::MakePDU(1, 3, "a")));
  ASSERT_TRUE(peer.SendTo(own, vxtest::MakePDU(2, 3, "b")));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ(2u, LinesStarting(p->Stderr(), "RECV").size()) << p->Stderr();
}

// ---- Exactness: same seed, same traffic, same faults ---------------------

// One run's trace lines of the datagrams sent and what arrived.
struct Outcome {
  std::vector<std::string> sends;
  std::vector<Bytes> arrived;
};

class PreloadExactTest : public PreloadTest {
 protected:
  Outcome RunHelper(const std::string &seed, unsigned count, size_t size) {
    Sink sink;
    auto p =
        Run({"-e", "0.1", "-s", seed}, {UdpProg(), "send", "sendto", std::to_string(sink.port()),
                                        std::to_string(count), std::to_string(size)});
    EXPECT_EQ(0, p->Wait(20000)) << p->Stderr();
    return Outcome{LinesStarting(p->Stderr(), "SEND MSG#"), sink.Drain(300)};
  }

  // Writes datagrams 1..count of `size` bytes one after another into
  // in.bin, for socat to read `size` bytes at a time; returns them.
  std::vector<Bytes> WriteInput(unsigned count, size_t size) {
    std::string data;
    std::vector<Bytes> sent;
    for (unsigned i = 1; i <= count; i++) {
      Bytes d = Datagram(i, size);
      sent.push_back(d);
      data.append(d.begin(), d.end());
    }
    vxtest::WriteFile(dir_.file("in.bin"), data);
    return sent;
  }
};

TEST_F(PreloadExactTest, SameSeedSameDropsAndFlips) {
  const unsigned kCount = 60;
  const size_t kSize = 64;
  Outcome first = RunHelper("7", kCount, kSize);
  Outcome second = RunHelper("7", kCount, kSize);
  ASSERT_EQ(kCount, first.sends.size());
  EXPECT_EQ(first.sends, second.sends);
  EXPECT_EQ(first.arrived, second.arrived);

  std::vector<Fate> fates = Fates(first.sends);
  std::set<Fate> seen(fates.begin(), fates.end());
  EXPECT_EQ(1u, seen.count(kDropped)) << "seed 7 drops some of 60";
  EXPECT_EQ(1u, seen.count(kFlipped)) << "seed 7 flips some of 60";
  std::vector<Bytes> sent;
  for (unsigned i = 1; i <= kCount; i++) sent.push_back(Datagram(i, kSize));
  ExpectFatesApplied(sent, fates, first.arrived);

  Outcome otherSeed = RunHelper("8", kCount, kSize);
  EXPECT_NE(first.sends, otherSeed.sends) << "the seed, not chance, fixes the faults";
}

TEST_F(PreloadExactTest, SocatSameSeedSameDropsAndFlips) {
  std::string socat = vxtest::FindInPath("socat");
  if (socat.empty()) GTEST_SKIP() << "socat is not installed (bash tools/setup.sh installs it)";
  // 40 datagrams of 25 bytes: socat reads the file 25 bytes at a time.
  const size_t kSize = 25;
  const unsigned kCount = 40;
  std::vector<Bytes> sent = WriteInput(kCount, kSize);

  std::vector<Outcome> runs;
  for (int run = 0; run < 2; run++) {
    Sink sink;
    auto p = Run({"-e", "0.1", "-s", "7"},
                 {socat, "-u", "-b", std::to_string(kSize), "OPEN:" + dir_.file("in.bin"),
                  "UDP-SENDTO:127.0.0.1:" + std::to_string(sink.port())});
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    runs.push_back(Outcome{LinesStarting(p->Stderr(), "SEND MSG#"), sink.Drain(300)});
  }
  ASSERT_EQ(kCount, runs[0].sends.size());
  EXPECT_EQ(runs[0].sends, runs[1].sends);
  EXPECT_EQ(runs[0].arrived, runs[1].arrived);
  std::vector<Fate> fates = Fates(runs[0].sends);
  std::set<Fate> seen(fates.begin(), fates.end());
  EXPECT_EQ(1u, seen.count(kDropped)) << "seed 7 drops some of 40";
  EXPECT_EQ(1u, seen.count(kFlipped)) << "seed 7 flips some of 40";
  ExpectFatesApplied(sent, fates, runs[0].arrived);
}

TEST_F(PreloadExactTest, OwnClientSameSeedSameDropsAndFlips) {
  if (!vxtest::FileExists(vxtest::ClientBin()))
    GTEST_SKIP() << "no client at " << vxtest::ClientBin();
  std::string data;
  for (int i = 0; i < 30000; i++) data.push_back(static_cast<char>((i * 31) & 0xff));
  vxtest::WriteFile(dir_.file("in.bin"), data);

  std::vector<std::vector<std::string>> traces;
  for (int run = 0; run < 2; run++) {
    TempDir serverDir;
    vxtest::ServerProcess server(serverDir.path());
    ASSERT_GT(server.port(), 0);
    std::string name = "out" + std::to_string(run);
    // Stop-and-wait, resending only on SREJ and time-outs: every datagram
    // the client sends follows from the one before, so the traffic is the
    // same on every run, however busy the machine (the early resends of
    // stall avoidance depend on timing). Each drop costs a time-out: ~5 s.
    auto p = Run({"-e", "0.1", "-s", "7"},
                 {vxtest::ClientBin(), "--no-stall-avoidance", "-w", "1", "-b", "1000",
                  dir_.file("in.bin"), "127.0.0.1", std::to_string(server.port()), name});
    ASSERT_EQ(0, p->Wait(60000)) << p->Stderr();
    EXPECT_EQ(data, vxtest::ReadFile(serverDir.file(name)));
    traces.push_back(LinesStarting(p->Stderr(), "SEND MSG#"));
  }
  ASSERT_FALSE(traces[0].empty());
  EXPECT_EQ(traces[0], traces[1]);
  std::vector<Fate> fates = Fates(traces[0]);
  std::set<Fate> seen(fates.begin(), fates.end());
  EXPECT_EQ(1u, seen.count(kDropped)) << "seed 7 drops some of the client's datagrams";
  EXPECT_EQ(1u, seen.count(kFlipped)) << "seed 7 flips some of the client's datagrams";
}

TEST_F(PreloadExactTest, SocatOnAConnectedSocketIsHitExactly) {
  // socat's UDP address connects its socket and moves the data with write().
  std::string socat = vxtest::FindInPath("socat");
  if (socat.empty()) GTEST_SKIP() << "socat is not installed (bash tools/setup.sh installs it)";
  const size_t kSize = 25;
  const unsigned kCount = 8;
  std::vector<Bytes> sent = WriteInput(kCount, kSize);
  Sink sink;
  auto p = Run({"--drop", "2,4", "--flip", "3", "--dup", "6"},
               {socat, "-u", "-b", std::to_string(kSize), "OPEN:" + dir_.file("in.bin"),
                "UDP:127.0.0.1:" + std::to_string(sink.port())});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::vector<std::string> sends = LinesStarting(p->Stderr(), "SEND MSG#");
  ASSERT_EQ(kCount, sends.size()) << p->Stderr();
  std::vector<Fate> want = {kPassed, kDropped, kFlipped, kDropped,
                            kPassed, kPassed,  kPassed,  kPassed};
  EXPECT_EQ(want, Fates(sends));
  EXPECT_TRUE(Contains(sends[5], " - DUPLICATED")) << sends[5];
  // Message 6 arrives twice, one right after the other.
  std::vector<Bytes> arrived = sink.Drain(300);
  ASSERT_EQ(7u, arrived.size());
  EXPECT_EQ(Datagram(6, kSize), arrived[3]);
  arrived.erase(arrived.begin() + 3);
  ExpectFatesApplied(sent, want, arrived);
}

// What iperf3's server reported, from its JSON.
struct IperfServerReport {
  long lost = -1;
  long packets = -1;
};

IperfServerReport ParseIperfServer(const std::string &json) {
  IperfServerReport r;
  size_t end = json.find("\"end\"");
  if (end == std::string::npos) return r;
  std::string tail = json.substr(end);
  std::smatch m;
  if (std::regex_search(tail, m, std::regex("\"lost_packets\":\\s*(\\d+)"))) {
    r.lost = atol(m[1].str().c_str());
  }
  if (std::regex_search(tail, m, std::regex("\"packets\":\\s*(\\d+)"))) {
    r.packets = atol(m[1].str().c_str());
  }
  return r;
}

// Waits up to 5 s until something listens on TCP `port` of loopback.
bool WaitListening(int port) {
  char v4[64];
  snprintf(v4, sizeof(v4), ":%04X 00000000:0000 0A", port);
  char v6[80];
  snprintf(v6, sizeof(v6), ":%04X 00000000000000000000000000000000:0000 0A", port);
  for (int i = 0; i < 250; i++) {
    std::string tcp = vxtest::ReadFile("/proc/net/tcp") + vxtest::ReadFile("/proc/net/tcp6");
    if (tcp.find(v4) != std::string::npos || tcp.find(v6) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

TEST_F(PreloadExactTest, Iperf3ServerReportsExactlyTheEngineLoss) {
  std::string iperf = vxtest::FindInPath("iperf3");
  if (iperf.empty()) GTEST_SKIP() << "iperf3 is not installed (bash tools/setup.sh installs it)";
  // 1000 datagrams of 200 bytes at 2 Mbit/s, into a large receive buffer:
  // the only losses are the engine's.
  const long kCount = 1000;
  // iperf3's datagrams carry the time: the fates are compared, not lines.
  std::vector<std::vector<Fate>> fates;
  std::vector<long> losses;
  bool sawEveryDrop = true;
  for (int run = 0; run < 2; run++) {
    int port = vxtest::FreePort();
    ASSERT_GT(port, 0);
    Process server({iperf, "-s", "-1", "-p", std::to_string(port), "-J"}, dir_.path());
    ASSERT_TRUE(WaitListening(port)) << server.Stderr();
    auto client = Run({"--loss", "0.1", "-s", "3", "--direction", "out"},
                      {iperf, "-c", "127.0.0.1", "-p", std::to_string(port), "-u", "-l", "200",
                       "-n", std::to_string(kCount * 200), "-b", "2M", "-w", "4M"});
    ASSERT_EQ(0, client->Wait(30000)) << client->Stdout() << client->Stderr();
    ASSERT_EQ(0, server.Wait(20000)) << server.Stdout() << server.Stderr();
    IperfServerReport report = ParseIperfServer(server.Stdout());
    ASSERT_GT(report.packets, kCount / 2) << server.Stdout();

    // iperf3 opens the test with one 4-byte datagram that seed 3 lets
    // through; the data follows, one datagram per MSG#.
    std::vector<std::string> sends = LinesStarting(client->Stderr(), "SEND MSG#");
    ASSERT_EQ(static_cast<size_t>(kCount + 1), sends.size()) << client->Stderr();
    ASSERT_TRUE(Contains(sends[0], "LEN    4 ") && !Contains(sends[0], "DROPPED")) << sends[0];
    // The server counts as lost the gaps below the highest number it saw.
    long dropped = 0;
    long lastDropped = 0;
    for (long k = 1; k <= kCount; k++) {
      if (!Contains(sends[static_cast<size_t>(k)], " - DROPPED")) continue;
      lastDropped = k;
      if (k <= report.packets) dropped++;
    }
    EXPECT_EQ(dropped, report.lost) << server.Stdout();
    sawEveryDrop = sawEveryDrop && report.packets > lastDropped;
    EXPECT_GT(dropped, kCount / 20) << "about one in ten is lost";
    EXPECT_LT(dropped, kCount / 5) << "about one in ten is lost";
    fates.push_back(Fates(sends));
    losses.push_back(report.lost);
  }
  EXPECT_EQ(fates[0], fates[1]);
  // The server stops reading when the client reports the end over its
  // control connection, and may leave the last few datagrams unread (more
  // so on a busy machine); seed 3's last drop is number 987. When both
  // servers read past it, both report every drop, so the same loss.
  if (sawEveryDrop) {
    EXPECT_EQ(losses[0], losses[1]);
  } else {
    std::cout << "[ NOTE     ] a server stopped reading before the last drop; its loss "
                 "was checked against the drops it could see\n";
  }
}

// ---- Programs linked with libvornex themselves ---------------------------

TEST_F(PreloadExactTest, LinkedProgramKeepsItsOwnSettings) {
  // Were the program's own engine to see --drop 2 as well, it would drop its
  // message 2 and the preload then the next one.
  const size_t kSize = 40;
  Sink sink;
  auto p = Run({"--drop", "2"}, {vxtest::TestProg("preload_linked"), std::to_string(sink.port()),
                                 "6", std::to_string(kSize)});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::vector<Bytes> sent;
  for (unsigned i = 1; i <= 6; i++) sent.push_back(Datagram(i, kSize));
  std::vector<std::string> sends = LinesStarting(p->Stderr(), "SEND MSG#");
  ASSERT_EQ(6u, sends.size()) << p->Stderr();
  std::vector<Fate> want = {kPassed, kDropped, kPassed, kPassed, kPassed, kPassed};
  EXPECT_EQ(want, Fates(sends));
  ExpectFatesApplied(sent, want, sink.Drain(300));
}

TEST_F(PreloadExactTest, ProgramsOwnRandomDrawsDoNotShiftTheFaults) {
  // preload_linked reseeds and draws from the process's generator on every
  // send; the faults must still be those of the same seed on plain traffic.
  const unsigned kCount = 60;
  const size_t kSize = 64;
  Outcome plain = RunHelper("7", kCount, kSize);
  Sink sink;
  auto p = Run({"-e", "0.1", "-s", "7"},
               {vxtest::TestProg("preload_linked"), std::to_string(sink.port()),
                std::to_string(kCount), std::to_string(kSize)});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ(plain.sends, LinesStarting(p->Stderr(), "SEND MSG#"));
  EXPECT_EQ(plain.arrived, sink.Drain(300));
}

TEST_F(PreloadTest, SettingsReachTheProgramsMainAndItsChildren) {
  // Taken out only while the program's static initialisation runs.
  auto p = Run({"-e", "0.25", "-s", "9", "--drop", "3", "--flip", "4", "-d", "0"},
               {"/bin/sh", "-c",
                "echo \"$VORNEX_OVERRIDE_ERR_RATE $VORNEX_OVERRIDE_SEEDRAND "
                "$VORNEX_OVERRIDE_ERR_DROP $VORNEX_OVERRIDE_ERR_FLIP $VORNEX_OVERRIDE_DEBUG\"; "
                "/bin/sh -c 'echo \"$VORNEX_OVERRIDE_ERR_RATE\"'"});
  ASSERT_EQ(0, p->Wait(10000)) << p->Stderr();
  EXPECT_EQ("0.25 9 3 4 0\n0.25\n", p->Stdout());
}

// ---- Every datagram path ------------------------------------------------

struct PathCase {
  const char *api;  // preload_udp's name of the call; "-c": connected
  bool v6;
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.api << (c.v6 ? " IPv6" : " IPv4"); }

std::string PathName(const PathCase &c) {
  std::string name = c.api;
  for (char &ch : name) {
    if (ch == '-') ch = '_';
  }
  return name + (c.v6 ? "_v6" : "_v4");
}

class PreloadSendPathTest : public PreloadTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PreloadSendPathTest, ListedMessagesAreHitAndTheRestArriveIntact) {
  const PathCase &c = GetParam();
  const size_t kSize = 30;
  Sink sink(c.v6);
  ASSERT_GT(sink.port(), 0);
  auto p = Run({"--drop", "2", "--flip", "4", "--dup", "5"},
               {UdpProg(), "send", c.api, std::to_string(sink.port()), "6", std::to_string(kSize),
                "0", c.v6 ? "6" : "4"});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ("sent 6\n", p->Stdout());

  // Each datagram is one message to the engine, numbered in the order sent.
  std::vector<std::string> sends = LinesStarting(p->Stderr(), "SEND MSG#");
  ASSERT_EQ(6u, sends.size()) << p->Stderr();
  for (unsigned i = 1; i <= 6; i++) {
    EXPECT_EQ(0u, sends[i - 1].find(SendLine(i, i, kSize))) << sends[i - 1];
  }
  EXPECT_TRUE(Contains(sends[1], " - DROPPED")) << sends[1];
  EXPECT_TRUE(Contains(sends[3], " - FLIPPED BITS")) << sends[3];
  EXPECT_TRUE(Contains(sends[4], " - DUPLICATED")) << sends[4];
  for (size_t i : {0u, 2u, 5u}) EXPECT_EQ(SendLine(i + 1, i + 1, kSize), sends[i]);

  std::vector<Bytes> arrived = sink.Drain(300);
  ASSERT_EQ(6u, arrived.size());
  EXPECT_EQ(Datagram(1, kSize), arrived[0]);
  EXPECT_EQ(Datagram(3, kSize), arrived[1]);
  Bytes four = Datagram(4, kSize);
  int differing = 0;
  for (size_t k = 0; k < kSize; k++) {
    if (arrived[2][k] == four[k]) continue;
    differing++;
    EXPECT_EQ(static_cast<uint8_t>(~four[k]), arrived[2][k]);
  }
  EXPECT_EQ(1, differing) << "message 4 has exactly one byte inverted";
  EXPECT_EQ(Datagram(5, kSize), arrived[3]);
  EXPECT_EQ(Datagram(5, kSize), arrived[4]);
  EXPECT_EQ(Datagram(6, kSize), arrived[5]);
  EXPECT_TRUE(Contains(p->Stderr(),
                       "  Sent     :     6 datagrams, 1 dropped, 1 corrupted, "
                       "1 duplicated\n"))
      << p->Stderr();
}

std::vector<PathCase> SendPaths() {
  std::vector<PathCase> out;
  for (const char *api : {"sendto", "sendto-c", "send", "sendmsg", "sendmsg-c", "sendmmsg",
                          "sendmmsg-c", "write", "writev", "gso", "gso-c", "gsoopt", "gsoopt-c"}) {
    out.push_back(PathCase{api, false});
    out.push_back(PathCase{api, true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Paths, PreloadSendPathTest, ::testing::ValuesIn(SendPaths()),
                         [](const ::testing::TestParamInfo<PathCase> &info) {
                           return PathName(info.param);
                         });

struct RecvPathCase {
  const char *api;
  bool connected;
  bool v6;
};
void PrintTo(const RecvPathCase &c, std::ostream *os) {
  *os << c.api << (c.connected ? " connected" : "") << (c.v6 ? " IPv6" : " IPv4");
}

class PreloadRecvPathTest : public PreloadTest, public ::testing::WithParamInterface<RecvPathCase> {
 protected:
  // Runs preload_udp receiving with `api` under `options`; the peer sends
  // `sent`. Returns the program's "got" lines and the RECV trace lines.
  void Receive(const std::vector<std::string> &options, const RecvPathCase &c,
               const std::vector<Bytes> &sent, std::vector<std::string> *got,
               std::vector<std::string> *recvs, std::string *err) {
    Sink peer(c.v6);
    ASSERT_GT(peer.port(), 0);
    auto p = Run(options, {UdpProg(), "recv", c.api, std::to_string(sent.size()), "600", "0",
                           c.v6 ? "6" : "4", c.connected ? std::to_string(peer.port()) : "0"});
    ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
    int port = atoi(p->Stdout().c_str() + 5);
    ASSERT_GT(port, 0);
    for (const Bytes &d : sent) ASSERT_TRUE(peer.SendTo(port, d));
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    *got = LinesStarting(p->Stdout(), "got ");
    *err = p->Stderr();
    *recvs = LinesStarting(*err, "RECV");
  }
};

TEST_P(PreloadRecvPathTest, DroppedNeverReachTheProgramCorruptedAsTraced) {
  const RecvPathCase &c = GetParam();
  std::vector<Bytes> sent;
  for (uint32_t i = 1; i <= 8; i++) sent.push_back(vxtest::MakePDU(i, 3, "payload"));
  std::vector<std::string> got;
  std::vector<std::string> recvs;
  std::string err;
  Receive({"--loss", "0.25", "--corrupt", "0.25", "--direction", "in", "-s", "1"}, c, sent, &got,
          &recvs, &err);
  if (HasFatalFailure()) return;

  // One trace line per datagram that arrived, in order, with its fate.
  ASSERT_EQ(sent.size(), recvs.size()) << err;
  std::vector<Fate> fates;
  for (size_t i = 0; i < recvs.size(); i++) {
    EXPECT_TRUE(Contains(
        recvs[i], "SEQ# " + std::string(i + 1 < 10 ? "  " : " ") + std::to_string(i + 1) + " "))
        << recvs[i];
    bool dropped = Contains(recvs[i], " - DROPPED");
    bool flipped = Contains(recvs[i], " - FLIPPED BITS");
    fates.push_back(dropped ? kDropped : flipped ? kFlipped : kPassed);
    // A flipped byte breaks the checksum, and the trace says so.
    EXPECT_EQ(flipped, Contains(recvs[i], " - RECV Corrupted packet")) << recvs[i];
  }
  // Seed 1 decides the same for every path: message 2 flipped, 3 dropped.
  std::vector<Fate> want = {kPassed, kFlipped, kDropped, kPassed,
                            kPassed, kPassed,  kPassed,  kPassed};
  EXPECT_EQ(want, fates) << err;

  std::vector<Bytes> arrived;
  for (const std::string &line : got) {
    Bytes b;
    for (size_t k = 4; k + 1 < line.size(); k += 2) {
      b.push_back(static_cast<uint8_t>(strtoul(line.substr(k, 2).c_str(), nullptr, 16)));
    }
    arrived.push_back(b);
  }
  ExpectFatesApplied(sent, fates, arrived);
  EXPECT_TRUE(Contains(err, "  Received :     8 datagrams, 1 dropped, 1 corrupted, 0 duplicated"))
      << err;
}

std::vector<RecvPathCase> RecvPaths() {
  std::vector<RecvPathCase> out;
  for (const char *api : {"recvfrom", "recv", "recvmsg", "read", "readv", "recvmmsg"}) {
    for (bool connected : {false, true}) {
      out.push_back(RecvPathCase{api, connected, false});
      out.push_back(RecvPathCase{api, connected, true});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Paths, PreloadRecvPathTest, ::testing::ValuesIn(RecvPaths()),
                         [](const ::testing::TestParamInfo<RecvPathCase> &info) {
                           return std::string(info.param.api) +
                                  (info.param.connected ? "_connected" : "") +
                                  (info.param.v6 ? "_v6" : "_v4");
                         });

TEST_F(PreloadTest, DroppedOnANonBlockingReceiveIsEagain) {
  Sink peer;
  auto p = Run({"--loss", "1", "--direction", "in"}, {UdpProg(), "recv", "recv-nb", "3", "500"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  for (uint32_t i = 1; i <= 3; i++) ASSERT_TRUE(peer.SendTo(port, vxtest::MakePDU(i, 3, "x")));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_TRUE(LinesStarting(p->Stdout(), "got ").empty()) << p->Stdout();
  EXPECT_FALSE(LinesStarting(p->Stdout(), "again").empty()) << p->Stdout();
  EXPECT_EQ(3u, LinesStarting(p->Stderr(), "RECV").size()) << p->Stderr();
}

TEST_F(PreloadTest, ReceivedDuplicateIsHandedOverByTheNextReceive) {
  Sink peer;
  auto p = Run({"--duplicate", "1", "--direction", "in"}, {UdpProg(), "recv", "recv", "5", "500"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  std::vector<Bytes> sent = {vxtest::MakePDU(1, 3, "a"), vxtest::MakePDU(2, 3, "b"),
                             vxtest::MakePDU(3, 3, "c")};
  for (const Bytes &d : sent) ASSERT_TRUE(peer.SendTo(port, d));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  // The copy of the last one would need one more receive call.
  std::vector<std::string> want = {"got " + Hex(sent[0]), "got " + Hex(sent[0]),
                                   "got " + Hex(sent[1]), "got " + Hex(sent[1]),
                                   "got " + Hex(sent[2])};
  EXPECT_EQ(want, LinesStarting(p->Stdout(), "got "));
}

// A peek shows exactly what the next receive hands over: the inverted byte
// of a corrupted datagram and the second copy of a duplicated one too
// (before, every such peek showed the datagram as it came off the wire).
TEST_F(PreloadTest, APeekShowsWhatTheNextReceiveHandsOver) {
  const unsigned kSent = 100;
  Sink peer;
  auto p = Run({"--corrupt", "0.3", "--duplicate", "0.3", "--direction", "in", "-s", "3"},
               {UdpProg(), "recv", "peekcheck", "1000", "500"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  std::set<std::string> sent;
  for (uint32_t i = 1; i <= kSent; i++) {
    Bytes d = vxtest::MakePDU(i, 3, "payload " + std::to_string(i));
    sent.insert("got " + Hex(d));
    ASSERT_TRUE(peer.SendTo(port, d));
    if (i % 10 == 0) usleep(2000);  // the receiver's queue never fills
  }
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::string out = p->Stdout();
  EXPECT_FALSE(Contains(out, "mismatch")) << out;
  std::vector<std::string> got = LinesStarting(out, "got ");
  unsigned changed = 0;
  for (const std::string &g : got) changed += sent.count(g) == 0 ? 1 : 0;
  unsigned datagrams = 0, dropped = 0, corrupted = 0, duplicated = 0;
  size_t at = p->Stderr().find("  Received :");
  ASSERT_NE(at, std::string::npos) << p->Stderr();
  ASSERT_EQ(4, sscanf(p->Stderr().c_str() + at,
                      "  Received : %u datagrams, %u dropped, %u corrupted, %u duplicated",
                      &datagrams, &dropped, &corrupted, &duplicated));
  // Both faults fired, and the program got each datagram and each copy once.
  EXPECT_GT(corrupted, 10u);
  EXPECT_GT(duplicated, 10u);
  EXPECT_EQ(got.size(), kSent + duplicated) << out;
  EXPECT_GE(changed, corrupted);
}

TEST_F(PreloadTest, WaitReportsAHeldDuplicate) {
  // The system's queue is empty once the last datagram is taken; its second
  // copy, held by the injector, must still make poll report the socket.
  Sink peer;
  auto p = Run({"--duplicate", "1", "--direction", "in"}, {UdpProg(), "recv", "recv", "6", "500"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  std::vector<Bytes> sent = {vxtest::MakePDU(1, 3, "a"), vxtest::MakePDU(2, 3, "b"),
                             vxtest::MakePDU(3, 3, "c")};
  for (const Bytes &d : sent) ASSERT_TRUE(peer.SendTo(port, d));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  std::vector<std::string> want;
  for (const Bytes &d : sent) want.insert(want.end(), 2, "got " + Hex(d));
  EXPECT_EQ(want, LinesStarting(p->Stdout(), "got "));
}

TEST_F(PreloadTest, ReceivedDuplicateGoesWithItsDescriptor) {
  // The copy waiting for a socket is never handed to the next socket that
  // gets the same descriptor number.
  Sink peer;
  auto p = Run({"--duplicate", "1", "--direction", "in"}, {UdpProg(), "reopen"});
  ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
  int port = atoi(p->Stdout().c_str() + 5);
  ASSERT_TRUE(peer.SendTo(port, vxtest::MakePDU(1, 3, "once")));
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_TRUE(Contains(p->Stdout(), "clean\n")) << p->Stdout();
}

// ---- What a wait reports is what a receive hands over ---------------------

class PreloadWaitTest : public PreloadTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(PreloadWaitTest, WaitThenBlockingReceiveNeverHangsOnADrop) {
  // The program waits until its socket is readable, then makes a receive
  // with no time limit. Were the wait to report a datagram the injector then
  // drops, that receive would wait for one that never comes. Seed 6 drops
  // the last two of the ten, seed 8 the last one, seeds 1 and 4 others.
  const unsigned kCount = 10;
  for (const char *seed : {"1", "4", "6", "8"}) {
    Sink peer;
    auto p = Run({"--loss", "0.5", "--direction", "in", "-s", seed, "-d", "0"},
                 {UdpProg(), "wait", GetParam(), std::to_string(kCount), "700"});
    ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
    int port = atoi(p->Stdout().c_str() + 5);
    for (uint32_t i = 1; i <= kCount; i++) {
      ASSERT_TRUE(peer.SendTo(port, vxtest::MakePDU(i, 3, "wait")));
    }
    ASSERT_EQ(0, p->Wait(15000)) << "seed " << seed << " hung\n" << p->Stdout() << p->Stderr();
    EXPECT_TRUE(Contains(p->Stdout(), "done\n")) << p->Stdout();
    // Every datagram was decided once: those handed over and those dropped
    // add up to what was sent.
    std::smatch m;
    std::string err = p->Stderr();
    ASSERT_TRUE(
        std::regex_search(err, m, std::regex("Received : +(\\d+) datagrams, (\\d+) dropped")))
        << err;
    size_t got = LinesStarting(p->Stdout(), "got ").size();
    EXPECT_EQ(kCount, static_cast<size_t>(std::stoul(m[1].str()))) << "seed " << seed << err;
    EXPECT_EQ(kCount, got + std::stoul(m[2].str())) << "seed " << seed << "\n"
                                                    << p->Stdout() << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, PreloadWaitTest,
                         ::testing::Values("poll", "ppoll", "select", "pselect", "epoll",
                                           "epoll-oneshot", "epoll-pwait"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           for (char &ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST_F(PreloadTest, OwnClientNeverHangsWhenItsAnswersAreDropped) {
  // The client waits with poll and ppoll and then receives: a dropped
  // answer must leave it waiting in poll, where its time-outs work, never in
  // a receive with no time limit. Its request backs off (0, 1, 3, 5, 7 s), so
  // the time limit leaves room for several lost answers in a row.
  if (!vxtest::FileExists(vxtest::ClientBin()))
    GTEST_SKIP() << "no client at " << vxtest::ClientBin();
  std::string data;
  for (int i = 0; i < 30000; i++) data.push_back(static_cast<char>((i * 13) & 0xff));
  vxtest::WriteFile(dir_.file("in.bin"), data);
  TempDir serverDir;
  vxtest::ServerProcess server(serverDir.path());
  ASSERT_GT(server.port(), 0);
  for (int seed = 1; seed <= 8; seed++) {
    std::string name = "out" + std::to_string(seed);
    auto p = Run({"-d", "0", "--loss", "0.2", "--direction", "in", "-s", std::to_string(seed)},
                 {vxtest::ClientBin(), "-t", "8", dir_.file("in.bin"), "127.0.0.1",
                  std::to_string(server.port()), name});
    ASSERT_EQ(0, p->Wait(30000)) << "seed " << seed << "\n" << p->Stderr();
    EXPECT_EQ(data, vxtest::ReadFile(serverDir.file(name))) << "seed " << seed;
    EXPECT_TRUE(std::regex_search(p->Stderr(), std::regex("Received : +\\d+ datagrams, [1-9]")))
        << "seed " << seed << " dropped nothing\n"
        << p->Stderr();
  }
}

TEST_F(PreloadTest, BlockingReceiveKeepsItsTimeoutWhileDatagramsAreDropped) {
  // Every datagram is dropped while one arrives every 100 ms: the receive
  // must still give up after the socket's 500 ms, not wait for a gap.
  for (const char *api : {"recv", "recvmmsg"}) {
    Sink peer;
    auto p = Run({"--loss", "1", "--direction", "in"}, {UdpProg(), "rcvtimeo", "500", api});
    ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
    int port = atoi(p->Stdout().c_str() + 5);
    int status = -1;
    for (uint32_t i = 1; i <= 60 && status < 0; i++) {
      ASSERT_TRUE(peer.SendTo(port, vxtest::MakePDU(i, 3, "late")));
      status = p->Wait(100);
    }
    ASSERT_EQ(0, status) << api << "\n" << p->Stdout() << p->Stderr();
    std::vector<std::string> again = LinesStarting(p->Stdout(), "again ");
    ASSERT_EQ(1u, again.size()) << api << "\n" << p->Stdout();
    // A hang check with room for a slow machine, not a speed goal.
    EXPECT_LT(atol(again[0].c_str() + 6), 3000) << api << ": " << again[0];
  }
}

struct DirectionCase {
  const char *direction;
  bool sendsHit;
  bool receivesHit;
};

TEST_F(PreloadTest, DirectionChoosesWhatIsHit) {
  const DirectionCase cases[] = {{"out", true, false}, {"in", false, true}, {"both", true, true}};
  for (const DirectionCase &c : cases) {
    Sink sink;
    auto sender = Run({"--loss", "1", "--direction", c.direction},
                      {UdpProg(), "send", "sendto", std::to_string(sink.port()), "3", "20"});
    ASSERT_EQ(0, sender->Wait(20000)) << sender->Stderr();
    EXPECT_EQ(c.sendsHit ? 0u : 3u, sink.Drain(300).size()) << c.direction;

    auto receiver = Run({"--loss", "1", "--direction", c.direction},
                        {UdpProg(), "recv", "recvfrom", "3", "500"});
    ASSERT_TRUE(receiver->WaitForStdout("port ", 5000)) << receiver->Stderr();
    int port = atoi(receiver->Stdout().c_str() + 5);
    for (uint32_t i = 1; i <= 3; i++) ASSERT_TRUE(sink.SendTo(port, vxtest::MakePDU(i, 3, "x")));
    ASSERT_EQ(0, receiver->Wait(20000)) << receiver->Stderr();
    EXPECT_EQ(c.receivesHit ? 0u : 3u, LinesStarting(receiver->Stdout(), "got ").size())
        << c.direction;
  }
}

TEST_F(PreloadExactTest, SameSeedSameDecisionsPerDirection) {
  // --loss and --corrupt on the way out: the same seed twice gives the same
  // decisions, another seed others, and -e's own draws are left as they were.
  std::vector<std::vector<std::string>> traces;
  for (const char *seed : {"5", "5", "6"}) {
    Sink sink;
    auto p = Run({"--loss", "0.2", "--corrupt", "0.2", "-s", seed},
                 {UdpProg(), "send", "sendto", std::to_string(sink.port()), "40", "30"});
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    traces.push_back(LinesStarting(p->Stderr(), "SEND MSG#"));
    std::vector<Bytes> sent;
    for (unsigned i = 1; i <= 40; i++) sent.push_back(Datagram(i, 30));
    ExpectFatesApplied(sent, Fates(traces.back()), sink.Drain(300));
  }
  ASSERT_EQ(40u, traces[0].size());
  EXPECT_EQ(traces[0], traces[1]);
  EXPECT_NE(traces[0], traces[2]);
  std::vector<Fate> fates = Fates(traces[0]);
  std::set<Fate> seen(fates.begin(), fates.end());
  EXPECT_EQ(1u, seen.count(kDropped));
  EXPECT_EQ(1u, seen.count(kFlipped));

  // The library's -e faults with the same seed are those of a run without
  // the injector's options.
  Outcome plain = RunHelper("7", 60, 64);
  Sink sink;
  auto p = Run({"-e", "0.1", "-s", "7", "--duplicate", "0.5", "--direction", "in"},
               {UdpProg(), "send", "sendto", std::to_string(sink.port()), "60", "64"});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ(plain.sends, LinesStarting(p->Stderr(), "SEND MSG#"));
}

// ---- Quiet where nothing happens, loud about what makes no sense --------

TEST_F(PreloadTest, ProcessWithoutDatagramsPrintsNothing) {
  auto p = Run({"-d", "0", "-e", "0.1", "--drop", "3", "-s", "4"},
               {"/bin/sh", "-c", "echo one; /bin/sh -c 'echo two'"});
  ASSERT_EQ(0, p->Wait(10000));
  EXPECT_EQ("one\ntwo\n", p->Stdout());
  EXPECT_EQ("", p->Stderr());
}

TEST_F(PreloadTest, ErrorsOnlyLevelPrintsNothingForGoodTraffic) {
  Sink sink;
  auto p = Run({"-d", "-1", "--drop", "2"},
               {UdpProg(), "send", "sendto", std::to_string(sink.port()), "4", "20"});
  ASSERT_EQ(0, p->Wait(10000));
  EXPECT_EQ("", p->Stderr());
  EXPECT_EQ(3u, sink.Drain(300).size());
}

// --json: each process that moved datagrams appends its report, the one
// replaced by exec as well, also when -q silences the text. A relative
// file is the one in vornex-run's folder whatever the command does.
TEST_F(PreloadTest, JsonReportOfEveryProcessWhateverTheLevel) {
  Sink sink;
  auto p = Run({"-q", "--loss=100%", "--direction", "out", "--json", "run.jsonl"},
               {UdpProg(), "forkexec", std::to_string(sink.port())});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ("", p->Stderr());
  std::vector<vxtest::JsonFields> objects =
      vxtest::JsonObjects(vxtest::ReadFile(dir_.file("run.jsonl")));
  ASSERT_EQ(2u, objects.size()) << vxtest::ReadFile(dir_.file("run.jsonl"));
  std::map<std::string, vxtest::JsonFields> byWhen;
  for (const vxtest::JsonFields &o : objects) byWhen[o.at("when")] = o;
  ASSERT_EQ(1u, byWhen.count("exec"));
  ASSERT_EQ(1u, byWhen.count("exit"));
  EXPECT_NE(byWhen["exec"]["pid"], byWhen["exit"]["pid"]);
  struct Want {
    const char *when;
    const char *sent;
  } wants[] = {{"exec", "2"}, {"exit", "1"}};
  for (const Want &w : wants) {
    vxtest::JsonFields &o = byWhen[w.when];
    SCOPED_TRACE(w.when);
    EXPECT_EQ("vornex-run", o["program"]);
    EXPECT_EQ("preload_udp", o["command"]);
    EXPECT_EQ(w.sent, o["sent.datagrams"]);
    EXPECT_EQ(w.sent, o["sent.dropped"]);
    EXPECT_EQ("0", o["sent.corrupted"]);
    EXPECT_EQ("0", o["received.datagrams"]);
    EXPECT_EQ(w.sent, o["seqno_total"]);
  }
  EXPECT_EQ(0u, sink.Drain(300).size());

  auto bad = Run({"--json", "nodir/run.jsonl"}, {"/bin/true"});
  EXPECT_EQ(2, bad->Wait(10000));
  EXPECT_EQ("vornex-run: cannot open --json file 'nodir/run.jsonl': No such file or directory\n",
            bad->Stderr());
}

TEST_F(PreloadTest, SettingsLinesComeWithTheFirstDatagram) {
  Sink sink;
  auto p = Run({"-d", "0", "--drop", "2"},
               {UdpProg(), "send", "sendto", std::to_string(sink.port()), "2", "20"});
  ASSERT_EQ(0, p->Wait(10000));
  std::string err = p->Stderr();
  EXPECT_TRUE(Contains(err, "** ENV - OVERRIDE ERROR DROP: __List__ **\n2\n")) << err;
  EXPECT_TRUE(Contains(err, "  Sent     :     2 datagrams, 1 dropped, 0 corrupted, 0 duplicated\n"))
      << err;
}

TEST_F(PreloadTest, ValuesThatMakeNoSenseAreRefused) {
  struct BadCase {
    std::vector<std::string> options;
    std::string variable;  // NAME=value set by hand instead
  };
  const BadCase cases[] = {
      {{"-e", "5"}, ""},
      {{"-e", "-0.1"}, ""},
      {{"--loss", "1.5"}, ""},
      {{"--loss", "150%"}, ""},
      {{"--corrupt", "%"}, ""},
      {{"-e", "5%%"}, ""},
      {{"--corrupt", "x"}, ""},
      {{"--duplicate", "-1"}, ""},
      {{"--direction", "sideways"}, ""},
      {{"--dup", "1,,2"}, ""},
      {{"-s", "12ab"}, ""},
      {{"-d", "7"}, ""},
      {{}, "VORNEX_OVERRIDE_ERR_RATE=abc"},
      {{}, "VORNEX_OVERRIDE_ERR_RATE=5"},
      {{}, "VORNEX_OVERRIDE_ERR_RATE=5%"},
      {{}, "VORNEX_PRELOAD_LOSS=101%"},
      {{}, "VORNEX_OVERRIDE_SEEDRAND=seven"},
      {{}, "VORNEX_OVERRIDE_ERR_DROP=2;4"},
      {{}, "VORNEX_PRELOAD_LOSS=2"},
      {{}, "VORNEX_PRELOAD_DIRECTION=up"},
      {{}, "VORNEX_PRELOAD_PORT=0"},
  };
  for (const BadCase &c : cases) {
    std::vector<std::string> argv = {VornexRun()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", "/bin/true"});
    std::vector<std::string> env;
    if (!c.variable.empty()) env.push_back(c.variable);
    std::string label = c.variable.empty() ? c.options[0] + " " + c.options[1] : c.variable;
    Process p(argv, dir_.path(), env);
    EXPECT_EQ(2, p.Wait(5000)) << label;
    EXPECT_TRUE(Contains(p.Stderr(), "vornex-run: ")) << label << ": " << p.Stderr();

    // The library checks the variables too when it is preloaded by hand.
    if (c.variable.empty()) continue;
    Process direct({"/bin/true"}, dir_.path(), {c.variable, "LD_PRELOAD=" + PreloadLib()});
    EXPECT_EQ(2, direct.Wait(5000)) << label;
    std::string name = c.variable.substr(0, c.variable.find('='));
    EXPECT_TRUE(Contains(direct.Stderr(), "vornex-preload: " + c.variable + ": not "))
        << direct.Stderr();
  }
}

// ---- Programs the preload cannot reach are refused -----------------------

TEST_F(PreloadTest, StaticProgramIsRefused) {
  std::string prog = vxtest::TestProg("static_prog");
  ASSERT_TRUE(vxtest::FileExists(prog)) << prog;
  Process p({VornexRun(), "--", prog}, dir_.path());
  EXPECT_EQ(3, p.Wait(5000));
  EXPECT_TRUE(Contains(p.Stderr(), "is statically linked")) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(), "vornex-proxy")) << p.Stderr();
}

TEST_F(PreloadTest, SetUserIdProgramIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a program set-user-ID to another user needs root";
  std::string prog = dir_.file("suid_prog");
  vxtest::WriteFile(prog, vxtest::ReadFile(UdpProg()));
  ASSERT_EQ(0, chown(prog.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(prog.c_str(), 04755));
  Process p({VornexRun(), "--", prog, "stream"}, dir_.path());
  EXPECT_EQ(3, p.Wait(5000));
  EXPECT_TRUE(Contains(p.Stderr(), "is set-user-ID")) << p.Stderr();
  EXPECT_TRUE(Contains(p.Stderr(), "vornex-proxy")) << p.Stderr();
  EXPECT_EQ("", p.Stdout()) << "the program must not have run";
}

// ---- The injector never harms the program it is loaded into -------------

TEST_F(PreloadTest, ThreadWithSmallStackSends) {
  // The engine's working copy of a datagram must not live on the stack of
  // the thread that sends: 64 KiB of stack and less hold no 64 KiB copy.
  for (const char *stackKib : {"64", "32", "16"}) {
    Sink sink;
    auto p = Run({"--drop", "2"}, {UdpProg(), "smallstack", std::to_string(sink.port()), stackKib});
    ASSERT_EQ(0, p->Wait(20000)) << stackKib << " KiB\n" << p->Stderr();
    EXPECT_EQ("sent 3\n", p->Stdout());
    std::vector<Bytes> arrived = sink.Drain(300);
    ASSERT_EQ(2u, arrived.size()) << stackKib << " KiB";
    EXPECT_EQ(Datagram(1, 40), arrived[0]);
    EXPECT_EQ(Datagram(3, 40), arrived[1]);
  }
}

TEST_F(PreloadTest, ForkBesideASendingThreadNeverHangsTheChild) {
  // A fork taken while the other thread holds the engine's lock must not
  // leave the child waiting on it.
  Sink sink;
  auto p = Run({"-d", "-1"}, {UdpProg(), "forkloop", std::to_string(sink.port()), "600"});
  int status = p->Wait(60000);
  ASSERT_EQ(0, status) << p->Stderr();
  EXPECT_EQ("hung 0\n", p->Stdout());
}

TEST_F(PreloadTest, TraceNeverGoesIntoAFileThatTookDescriptor2) {
  Sink sink;
  std::string file = dir_.file("data.txt");
  auto p = Run({}, {UdpProg(), "reuse2", std::to_string(sink.port()), file});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ("sent 2\n", p->Stdout());
  EXPECT_EQ("data\n", vxtest::ReadFile(file)) << "the program's file holds only its own data";
  // The trace still reaches the standard error the program was started with.
  EXPECT_EQ(2u, LinesStarting(p->Stderr(), "SEND MSG#").size()) << p->Stderr();
  EXPECT_EQ(2u, sink.Drain(300).size());
}

TEST_F(PreloadTest, NoStandardErrorMeansNoTrace) {
  // Started with descriptor 2 closed, the program then opens a file as 2.
  Sink sink;
  std::string file = dir_.file("data.txt");
  std::string cmd = "exec 2>&-; exec '" + VornexRun() + "' -- '" + UdpProg() + "' reuse2 " +
                    std::to_string(sink.port()) + " '" + file + "'";
  Process p({"/bin/sh", "-c", cmd}, dir_.path());
  ASSERT_EQ(0, p.Wait(20000));
  EXPECT_EQ("data\n", vxtest::ReadFile(file));
  EXPECT_EQ(2u, sink.Drain(300).size());
}

// ---- The report tells the truth ------------------------------------------

TEST_F(PreloadTest, FailedSendTakesNoNumberAndIsNotCounted) {
  // Datagram 1, then one too long to send, then 2 and 3: the failed one is
  // no message, and the next datagram takes its number.
  Sink sink;
  auto p = Run({"-d", "1"}, {UdpProg(), "sendfail", std::to_string(sink.port())});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ("sent 3 failed 1\n", p->Stdout());
  std::string err = p->Stderr();
  std::vector<std::string> sends = LinesStarting(err, "SEND MSG#");
  ASSERT_EQ(4u, sends.size()) << err;
  EXPECT_EQ(SendLine(1, 1, 40), sends[0]);
  EXPECT_TRUE(Contains(sends[1], "SEND MSG#   2 ")) << sends[1];
  EXPECT_TRUE(Contains(err, "(MSG# 2 not sent: Message too long;")) << err;
  EXPECT_EQ(SendLine(2, 2, 40), sends[2]) << "the next datagram takes the number back";
  EXPECT_EQ(SendLine(3, 3, 40), sends[3]);
  EXPECT_TRUE(Contains(err, "  Sent     :     3 datagrams, 0 dropped")) << err;
  EXPECT_EQ(3u, sink.Drain(300).size());
}

TEST_F(PreloadTest, ChildThatExecsReportsWhatItSent) {
  // The forked child sends two datagrams and runs another program: those
  // two are in a report of the child's, the parent's one in its own.
  Sink sink;
  auto p = Run({"-d", "0"}, {UdpProg(), "forkexec", std::to_string(sink.port())});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ("done\n", p->Stdout());
  std::string err = p->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex("vornex-run report \\(pid \\d+, before exec\\) =+\n  Sent     :     (\\d+) "
                 "datagrams")))
      << err;
  EXPECT_EQ("2", m[1].str()) << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex("vornex-run report \\(pid \\d+\\) =+\n  Sent     :     1 datagrams")))
      << err;
  EXPECT_EQ(3u, sink.Drain(300).size());
}

TEST_F(PreloadTest, TraceOutlivesClosingEveryDescriptor) {
  for (const char *how : {"closefrom", "close_range"}) {
    Sink sink;
    auto p = Run({"-d", "1"}, {UdpProg(), "closeall", std::to_string(sink.port()), how});
    ASSERT_EQ(0, p->Wait(20000)) << how << "\n" << p->Stderr();
    EXPECT_EQ("sent 2\n", p->Stdout()) << how;
    std::string err = p->Stderr();
    EXPECT_EQ(2u, LinesStarting(err, "SEND MSG#").size()) << how << "\n" << err;
    EXPECT_TRUE(Contains(err, "  Sent     :     2 datagrams")) << how << "\n" << err;
    EXPECT_EQ(2u, sink.Drain(300).size()) << how;
  }
}

TEST_F(PreloadTest, StdioStreamOnAUdpSocketIsNamedOutOfReach) {
  // The C library writes a stdio stream with calls of its own, which no
  // preloaded library reaches: said at run time, in -h and in the manual.
  Sink sink;
  auto p = Run({}, {UdpProg(), "fdopen", std::to_string(sink.port())});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  EXPECT_EQ("written\n", p->Stdout());
  std::vector<Bytes> arrived = sink.Drain(300);
  ASSERT_EQ(1u, arrived.size());
  EXPECT_EQ("hello", std::string(arrived[0].begin(), arrived[0].end()));
  EXPECT_TRUE(Contains(p->Stderr(), "a UDP socket, became a stdio stream (fdopen)")) << p->Stderr();

  Process help({VornexRun(), "-h"}, dir_.path());
  ASSERT_EQ(0, help.Wait(5000));
  EXPECT_TRUE(Contains(help.Stdout(), "fdopen")) << help.Stdout();
  std::string manual = vxtest::ReadFile(std::string(VORNEX_SOURCE_DIR) + "/docs/man/vornex-run.1");
  EXPECT_TRUE(Contains(manual, "fdopen")) << "the manual page lists it";
  std::string guide = vxtest::ReadFile(std::string(VORNEX_SOURCE_DIR) + "/docs/injector.md");
  EXPECT_TRUE(Contains(guide, "fdopen")) << "docs/injector.md lists it";
}

// -q silences the injector; a program linked with the library still
// announces the level it was given, before that level applies, and the
// help and the manual say so.
TEST_F(PreloadTest, QuietLeavesOnlyTheLinkedProgramsOwnAnnouncement) {
  Sink sink;
  auto p =
      Run({"-q"}, {vxtest::TestProg("preload_linked"), std::to_string(sink.port()), "2", "40"});
  ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
  const std::string line = "** ENV - OVERRIDE DEBUG: -1 **";
  std::vector<std::string> err = Lines(p->Stderr());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(line, err[0]);
  EXPECT_FALSE(Contains(p->Stderr(), "MSG#")) << p->Stderr();
  Process help({VornexRun(), "-h"}, dir_.path());
  ASSERT_EQ(0, help.Wait(5000));
  EXPECT_TRUE(Contains(help.Stdout(), line)) << help.Stdout();
  std::string manual = vxtest::ReadFile(std::string(VORNEX_SOURCE_DIR) + "/docs/man/vornex-run.1");
  EXPECT_TRUE(Contains(manual, line)) << "the manual page says what -q leaves";
}

// ---- The wrapper's command line -----------------------------------------

TEST_F(PreloadTest, HelpExplainsEveryOption) {
  Process p({VornexRun(), "-h"}, dir_.path());
  ASSERT_EQ(0, p.Wait(5000));
  std::string out = p.Stdout();
  for (const char *option :
       {"-e RATE", "-s SEED", "--drop LIST", "--flip LIST", "-d LEVEL", "--port PORT", "Example",
        "--loss RATE", "--corrupt RATE", "--duplicate RATE", "--direction DIR", "--dup LIST"}) {
    EXPECT_TRUE(Contains(out, option)) << option;
  }
  // What is reached, what is refused and what stays out of reach.
  for (const char *part : {"sendmmsg", "UDP_SEGMENT", "recvmmsg", "readv", "statically linked",
                           "set-user-ID", "vornex-proxy", "io_uring"}) {
    EXPECT_TRUE(Contains(out, part)) << part;
  }
}

TEST_F(PreloadTest, BadArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {{"-e", "lots", "--", "/bin/true"},
                                                       {"-s", "x", "--", "/bin/true"},
                                                       {"--drop", "2;4", "--", "/bin/true"},
                                                       {"--port", "70000", "--", "/bin/true"},
                                                       {"-e"},
                                                       {"-e", "0.1"},
                                                       {"--bogus", "--", "/bin/true"}};
  for (const std::vector<std::string> &args : cases) {
    std::vector<std::string> argv = {VornexRun()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, dir_.path());
    EXPECT_EQ(2, p.Wait(5000)) << args[0];
    EXPECT_TRUE(Contains(p.Stderr(), "vornex-run: ")) << p.Stderr();
  }
}

TEST_F(PreloadTest, CommandThatCannotRunIsNamedWithoutTheShell) {
  struct Case {
    std::string command;
    int status;
    std::string reason;
  };
  std::string dirOnly = dir_.path();
  std::string notExecutable = dir_.file("plain.txt");
  vxtest::WriteFile(notExecutable, "text\n");
  const Case cases[] = {
      {"/nonexistent/prog", 127, "No such file or directory"},
      {"no-such-program-here", 127, "command not found"},
      {dirOnly, 126, "Is a directory"},
      {notExecutable, 126, "Permission denied"},
  };
  for (const Case &c : cases) {
    for (bool dashes : {true, false}) {
      std::vector<std::string> argv = {VornexRun()};
      if (dashes) argv.push_back("--");
      argv.push_back(c.command);
      Process p(argv, dir_.path());
      EXPECT_EQ(c.status, p.Wait(5000)) << c.command;
      EXPECT_EQ("vornex-run: cannot run '" + c.command + "': " + c.reason + "\n", p.Stderr());
    }
  }
}

TEST_F(PreloadTest, FileExecCannotRunIsNamedWithoutTheShell) {
  // Executable files that are no program: bytes with no #! line, and an ELF
  // program (it asks for a dynamic loader) built for another machine.
  std::string bytes = dir_.file("bytes.bin");
  vxtest::WriteFile(bytes, std::string("\x01\x9c\x00\xfe\x41\x00\x0a\x7f\x10", 9));
  std::string foreign = dir_.file("foreign");
  std::string elf(120, '\0');
  const unsigned char header[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  elf.replace(0, sizeof header, reinterpret_cast<const char *>(header), sizeof header);
  elf[16] = 2;   // e_type: an executable
  elf[18] = 43;  // e_machine: SPARC V9
  elf[20] = 1;   // e_version
  elf[32] = 64;  // e_phoff: the program headers follow the header
  elf[52] = 64;  // e_ehsize
  elf[54] = 56;  // e_phentsize
  elf[56] = 1;   // e_phnum
  elf[64] = 3;   // p_type: PT_INTERP
  vxtest::WriteFile(foreign, elf);
  for (const std::string &file : {bytes, foreign}) {
    ASSERT_EQ(0, chmod(file.c_str(), 0755));
    Process p({VornexRun(), "--", file}, dir_.path());
    EXPECT_EQ(126, p.Wait(5000)) << file;
    EXPECT_EQ("vornex-run: cannot run '" + file + "': Exec format error\n", p.Stderr());
    EXPECT_EQ("", p.Stdout());
  }
  // A text file without a #! line is the shell's, as a shell would run it.
  std::string script = dir_.file("script");
  vxtest::WriteFile(script, "echo \"ran $0 $1\"\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  Process shell({VornexRun(), script, "x"}, dir_.path());
  EXPECT_EQ(0, shell.Wait(5000)) << shell.Stderr();
  EXPECT_EQ("ran " + script + " x\n", shell.Stdout());
}

TEST_F(PreloadTest, CommandMayFollowTheOptionsWithoutDashes) {
  Sink sink;
  std::vector<std::string> argv = {
      VornexRun(), "--drop", "2", UdpProg(), "send", "sendto", std::to_string(sink.port()),
      "3",         "20"};
  Process p(argv, dir_.path());
  ASSERT_EQ(0, p.Wait(20000)) << p.Stderr();
  EXPECT_EQ("sent 3\n", p.Stdout());
  EXPECT_EQ(2u, sink.Drain(300).size());
  std::vector<std::string> sends = LinesStarting(p.Stderr(), "SEND MSG#");
  ASSERT_EQ(3u, sends.size()) << p.Stderr();
  EXPECT_TRUE(Contains(sends[1], " - DROPPED")) << sends[1];

  // The command's own options are its own, with or without --.
  Process shell({VornexRun(), "-d", "0", "/bin/sh", "-c", "echo \"$0 $1\"", "-x", "-y"},
                dir_.path());
  ASSERT_EQ(0, shell.Wait(5000)) << shell.Stderr();
  EXPECT_EQ("-x -y\n", shell.Stdout());
}

TEST_F(PreloadTest, RatesAsPercentagesAreTheSameRates) {
  // 5% is 0.05, and gives the very same decisions; a percentage set by
  // hand in the injector's own variables too.
  std::vector<std::vector<std::string>> traces;
  const std::vector<std::vector<std::string>> runs = {{"--loss", "0.25", "-e", "0.1"},
                                                      {"--loss", "25%", "-e", "10%"},
                                                      {"--loss", "25%", "-e", "0.1"}};
  for (size_t k = 0; k <= runs.size(); k++) {
    Sink sink;
    std::vector<std::string> argv = {VornexRun(), "-s", "3"};
    std::vector<std::string> env;
    if (k < runs.size()) {
      argv.insert(argv.end(), runs[k].begin(), runs[k].end());
    } else {
      env = {"VORNEX_PRELOAD_LOSS=25%", "VORNEX_OVERRIDE_ERR_RATE=0.1"};
    }
    argv.insert(argv.end(), {UdpProg(), "send", "sendto", std::to_string(sink.port()), "40", "20"});
    Process p(argv, dir_.path(), env);
    ASSERT_EQ(0, p.Wait(20000)) << p.Stderr();
    traces.push_back(LinesStarting(p.Stderr(), "SEND MSG#"));
    ASSERT_EQ(40u, traces.back().size()) << p.Stderr();
  }
  std::vector<Fate> fates = Fates(traces[0]);
  EXPECT_EQ(1u, std::set<Fate>(fates.begin(), fates.end()).count(kDropped));
  for (size_t k = 1; k < traces.size(); k++) EXPECT_EQ(traces[0], traces[k]) << "run " << k;
}

}  // namespace
