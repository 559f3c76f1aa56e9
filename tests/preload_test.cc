// libvornex-preload.so and vornex-run: unmodified programs (our helper
// preload_udp, socat, our own client) run under the preload over loopback;
// the test receives or sends their datagrams itself and checks the engine's
// trace against what really went over the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil.h"

namespace {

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

std::string Hex(const Bytes &b) {
  std::string s;
  char h[3];
  for (uint8_t c : b) {
    snprintf(h, sizeof(h), "%02x", c);
    s += h;
  }
  return s;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesStarting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : Lines(text)) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

bool Contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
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
  explicit Sink(bool v6 = false) {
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

  // Sends `d` to loopback `port` from this socket.
  bool SendTo(int port, const Bytes &d) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
           static_cast<ssize_t>(d.size());
  }

 private:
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
  std::string data;
  std::vector<Bytes> sent;
  for (unsigned i = 1; i <= kCount; i++) {
    Bytes d = Datagram(i, kSize);
    sent.push_back(d);
    data.append(d.begin(), d.end());
  }
  vxtest::WriteFile(dir_.file("in.bin"), data);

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

// ---- The wrapper's command line -----------------------------------------

TEST_F(PreloadTest, HelpExplainsEveryOption) {
  Process p({VornexRun(), "-h"}, dir_.path());
  ASSERT_EQ(0, p.Wait(5000));
  std::string out = p.Stdout();
  for (const char *option :
       {"-e RATE", "-s SEED", "--drop LIST", "--flip LIST", "-d LEVEL", "--port PORT", "Example"}) {
    EXPECT_TRUE(Contains(out, option)) << option;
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

}  // namespace
