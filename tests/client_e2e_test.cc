// The real client against the real server over loopback: files of many
// sizes through several windows, under faults on both sides at once, many
// transfers at a time, both address families; and the client's answers to
// bad input, a refusing server, a silent one and one that stops answering.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jsoncheck.h"
#include "pdu.h"
#include "testutil.h"

namespace {

using vxtest::ClientBin;
using vxtest::Process;
using vxtest::ServerProcess;
using vxtest::TempDir;

// Exit statuses documented in `client -h`.
const int kExitTransfer = 1;
const int kExitUsage = 2;
const int kExitFile = 3;
const int kExitHost = 4;
const int kExitNoAnswer = 5;
const int kExitRefused = 6;
const int kExitStore = 7;

const int kTransferLimitMs = 90000;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(rng() & 0xFF);
  return s;
}

// Empty when equal, else where and how the two differ.
std::string Difference(const std::string &want, const std::string &got) {
  if (want == got) return "";
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) i++;
  return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) +
         ", first difference at byte " + std::to_string(i);
}

struct TransferCase {
  const char *name;
  size_t size;
  int window;
  const char *rate;  // on both sides
  const char *host;
  std::vector<std::string> options = {};  // more of the client's
};

void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.name; }

const size_t kMiB = 1024 * 1024;

const TransferCase kTransfers[] = {
    {"Empty", 0, 5, "0", "127.0.0.1"},
    {"OneByte", 1, 5, "0", "127.0.0.1"},
    {"OneByteShortOfAPDU", 1399, 5, "0", "127.0.0.1"},
    {"ExactlyOnePDU", 1400, 5, "0", "127.0.0.1"},
    {"OneByteOverAPDU", 1401, 5, "0", "127.0.0.1"},
    {"ThreeMiBWindow1", 3 * kMiB, 1, "0", "127.0.0.1"},
    {"ThreeMiBWindow5", 3 * kMiB, 5, "0", "127.0.0.1"},
    {"ThreeMiBWindow64", 3 * kMiB, 64, "0", "127.0.0.1"},
    {"ThreeMiBWindow1Rate10", 3 * kMiB, 1, "0.1", "127.0.0.1"},
    {"ThreeMiBWindow5Rate10", 3 * kMiB, 5, "0.1", "127.0.0.1"},
    {"ThreeMiBWindow64Rate10", 3 * kMiB, 64, "0.1", "127.0.0.1"},
    {"ThreeMiBWindow1Rate30", 3 * kMiB, 1, "0.3", "127.0.0.1"},
    {"ThreeMiBWindow5Rate30", 3 * kMiB, 5, "0.3", "127.0.0.1"},
    {"ThreeMiBWindow64Rate30", 3 * kMiB, 64, "0.3", "127.0.0.1"},
    {"EmptyRate30", 0, 5, "0.3", "127.0.0.1"},
    {"OneByteRate30", 1, 5, "0.3", "127.0.0.1"},
    {"OneByteOverAPDURate30", 1401, 5, "0.3", "127.0.0.1"},
    {"IPv6OneByteOverAPDU", 1401, 5, "0", "::1"},
    {"IPv6OneMiBWindow64Rate10", kMiB, 64, "0.1", "::1"},
    {"IPv6OneMiBWindow5Rate30", kMiB, 5, "0.3", "::1"},
    {"HostByName", 100000, 64, "0.1", "localhost"},
    {"CongestionControlFixed", 100000, 64, "0.1", "127.0.0.1", {"--cc", "fixed"}},
    {"CongestionControlBbr", kMiB, 64, "0.1", "127.0.0.1", {"--cc", "bbr"}},
    {"CongestionControlReno", kMiB, 64, "0.1", "127.0.0.1", {"--cc", "reno"}},
};

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferTest, FileArrivesByteForByte) {
  const TransferCase &c = GetParam();
  TempDir serverDir, clientDir;
  ASSERT_FALSE(serverDir.path().empty());
  ASSERT_FALSE(clientDir.path().empty());
  const std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.size) + 17);
  vxtest::WriteFile(clientDir.file("in.bin"), data);

  ServerProcess server(serverDir.path(), c.rate);
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  std::vector<std::string> argv = {ClientBin(), "-w", std::to_string(c.window), "-e", c.rate};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"in.bin", c.host, std::to_string(server.port()), "out.bin"});
  Process client(argv, clientDir.path());
  int status = client.Wait(kTransferLimitMs);
  ASSERT_EQ(0, status) << client.Stderr();

  EXPECT_EQ("", Difference(data, vxtest::ReadFile(serverDir.file("out.bin"))));
  std::string err = client.Stderr();
  EXPECT_NE(std::string::npos, err.find(std::to_string(c.size) + " bytes in")) << err;
  EXPECT_NE(std::string::npos, err.find("PDUs resent")) << err;
  // Standard error is a file here: no progress line.
  EXPECT_EQ(std::string::npos, err.find('\r')) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferTest, ::testing::ValuesIn(kTransfers),
                         [](const ::testing::TestParamInfo<TransferCase> &i) {
                           return std::string(i.param.name);
                         });

TEST(ClientE2E, TwentyTransfersAtOnce) {
  const int kClients = 20;
  TempDir serverDir, clientDir;
  ServerProcess server(serverDir.path(), "0.1");
  ASSERT_GT(server.port(), 0);
  std::vector<std::string> data;
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kClients; i++) {
    data.push_back(
        RandomBytes(200000 + 1000 * static_cast<size_t>(i), 100 + static_cast<uint32_t>(i)));
    std::string name = "f" + std::to_string(i);
    vxtest::WriteFile(clientDir.file(name), data.back());
    clients.push_back(std::make_unique<Process>(
        std::vector<std::string>{ClientBin(), "-e", "0.1", name, "127.0.0.1",
                                 std::to_string(server.port())},
        clientDir.path()));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100000);
  for (int i = 0; i < kClients; i++) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    int status = clients[i]->Wait(left > 0 ? static_cast<int>(left) : 0);
    EXPECT_EQ(0, status) << "client " << i << ": " << clients[i]->Stderr();
  }
  for (int i = 0; i < kClients; i++) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ("", Difference(data[i], vxtest::ReadFile(serverDir.file(name)))) << name;
  }
}

// Names the server cannot open: the client names the file and gives the
// system's text for the error number in the answer.
struct RefusedCase {
  const char *name;
  const char *remote;
  const char *reason;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, ReportedWithReasonAndStatus) {
  const RefusedCase &c = GetParam();
  TempDir serverDir, clientDir;
  vxtest::WriteFile(clientDir.file("in.bin"), "some bytes");
  ServerProcess server(serverDir.path(), "0");
  ASSERT_GT(server.port(), 0);
  Process client({ClientBin(), "in.bin", "127.0.0.1", std::to_string(server.port()), c.remote},
                 clientDir.path());
  ASSERT_EQ(kExitRefused, client.Wait(30000)) << client.Stderr();
  std::string err = client.Stderr();
  EXPECT_NE(std::string::npos, err.find(c.remote)) << err;
  EXPECT_NE(std::string::npos, err.find("in.bin")) << err;
  EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RefusedTest,
    ::testing::Values(RefusedCase{"MissingDirectory", "nodir/out.bin", "No such file or directory"},
                      RefusedCase{"AbsoluteName", "/tmp/vornex-out.bin", "Permission denied"},
                      RefusedCase{"ClimbsOut", "../out.bin", "Permission denied"}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// Bad input found before anything is sent.
struct BadInputCase {
  const char *name;
  std::vector<std::string> args;  // after the program name; FILE is "in.bin"
  int status;
  const char *message;
};

void PrintTo(const BadInputCase &c, std::ostream *os) { *os << c.name; }

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, ClearMessageAndDistinctStatus) {
  const BadInputCase &c = GetParam();
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), "x");
  ASSERT_EQ(0, mkdir(dir.file("adir").c_str(), 0700));
  ASSERT_EQ(0, mkfifo(dir.file("afifo").c_str(), 0600));
  std::vector<std::string> argv = {ClientBin()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Process client(argv, dir.path());
  ASSERT_EQ(c.status, client.Wait(10000)) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find(c.message)) << client.Stderr();
}

const BadInputCase kBadInputs[] = {
    {"MissingFile", {"nothere.bin", "127.0.0.1", "9"}, kExitFile, "No such file or directory"},
    {"DirectoryAsFile", {"adir", "127.0.0.1", "9"}, kExitFile, "not a regular file"},
    // Opening a FIFO for reading waits for a writer unless told not to.
    {"FifoAsFile", {"afifo", "127.0.0.1", "9"}, kExitFile, "not a regular file"},
    {"DeviceAsFile", {"/dev/null", "127.0.0.1", "9"}, kExitFile, "not a regular file"},
    // Its size says 0 bytes, and it holds more.
    {"ProcFile",
     {"/proc/self/status", "127.0.0.1", "9"},
     kExitFile,
     "holds more than the 0 bytes its size says"},
    {"WindowZero", {"-w", "0", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad window"},
    {"WindowNotANumber", {"-w", "ten", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad window"},
    {"WindowHuge", {"-w", "99999999", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad window"},
    {"BufferZero", {"-b", "0", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad buffer size"},
    {"BufferOverAPDU", {"-b", "1401", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad buffer size"},
    {"RateOne", {"-e", "1", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad error rate"},
    {"PortZero", {"in.bin", "127.0.0.1", "0"}, kExitUsage, "bad port"},
    {"PortTooLarge", {"in.bin", "127.0.0.1", "65536"}, kExitUsage, "bad port"},
    {"NameTooLong",
     {"in.bin", "127.0.0.1", "9", std::string(101, 'n')},
     kExitUsage,
     "bad remote name"},
    {"TooFewArguments", {"in.bin", "127.0.0.1"}, kExitUsage, "Usage"},
    {"UnknownHost", {"in.bin", "no-such-host.invalid", "9"}, kExitHost, "unknown host"},
    {"TimeLimitZero", {"-t", "0", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad time limit"},
    {"UnknownCongestionControl",
     {"--cc", "cubic", "in.bin", "127.0.0.1", "9"},
     kExitUsage,
     "bad congestion control 'cubic'"},
    {"TimeLimitFraction", {"-t", "1.5", "in.bin", "127.0.0.1", "9"}, kExitUsage, "bad time limit"},
    {"TimeLimitOverAnHour",
     {"-t", "3601", "in.bin", "127.0.0.1", "9"},
     kExitUsage,
     "bad time limit"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInputCase> &i) {
                           return std::string(i.param.name);
                         });

TEST(ClientE2E, HelpListsExitStatuses) {
  TempDir dir;
  Process client({ClientBin(), "--help"}, dir.path());
  ASSERT_EQ(0, client.Wait(10000));
  std::string out = client.Stdout();
  EXPECT_NE(std::string::npos, out.find("Usage")) << out;
  EXPECT_NE(std::string::npos, out.find("Exit status")) << out;
  for (int s = 0; s <= kExitRefused; s++) {
    EXPECT_NE(std::string::npos, out.find("  " + std::to_string(s) + "  ")) << s;
  }
}

// A hand-made peer bound to a loopback port, standing in for the server.
class FakeServer {
 public:
  FakeServer() : peer_(true) {
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bound_ = bind(peer_.fd(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    socklen_t len = sizeof(a);
    getsockname(peer_.fd(), reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  bool bound() const { return bound_; }
  int port() const { return port_; }
  vxtest::UdpPeer &peer() { return peer_; }

 private:
  vxtest::UdpPeer peer_;
  bool bound_ = false;
  int port_ = 0;
};

// Collects what the client sends for up to `ms`, stopping early when the
// client has ended; with `atMs`, when each datagram came, in milliseconds
// from the call.
std::vector<std::vector<uint8_t>> Collect(FakeServer *fake, Process *client, int ms,
                                          std::vector<int64_t> *atMs = nullptr) {
  std::vector<std::vector<uint8_t>> got;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline && got.size() < 100000) {
    std::vector<uint8_t> d;
    if (fake->peer().Recv(&d, 100)) {
      got.push_back(d);
      if (atMs != nullptr) {
        atMs->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
      }
    } else if (client->Wait(0) != -1) {
      break;
    }
  }
  return got;
}

// Checks that the intervals between the times `atMs` back off: the first
// within `firstMaxMs`, each at least about as long as the one before, none
// longer than the timeout's ceiling (2 s) and some scheduling delay.
void ExpectBackoff(const std::vector<int64_t> &atMs, int64_t firstMaxMs) {
  ASSERT_GE(atMs.size(), 3u);
  EXPECT_LE(atMs[1] - atMs[0], firstMaxMs);
  for (size_t i = 2; i < atMs.size(); i++) {
    EXPECT_GE(atMs[i] - atMs[i - 1] + 50, atMs[i - 1] - atMs[i - 2]) << i;
    EXPECT_LE(atMs[i] - atMs[i - 1], 2300) << i;
  }
}

// The request goes again after 0.3 s, then at doubling intervals up to
// two seconds (0, 0.3, 0.9, 2.1, 4.1, 6.1, 8.1 s), until ten seconds
// without an answer end the wait.
TEST(ClientE2E, NoAnswerAfterTenSecondsOfBackedOffRequests) {
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), "x");
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client({ClientBin(), "in.bin", "::1", std::to_string(fake.port())}, dir.path());
  std::vector<int64_t> atMs;
  std::vector<std::vector<uint8_t>> got = Collect(&fake, &client, 20000, &atMs);
  ASSERT_EQ(kExitNoAnswer, client.Wait(5000)) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find("no answer")) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find("after 7 requests in 10 seconds"))
      << client.Stderr();
  ASSERT_EQ(7u, got.size());
  for (const std::vector<uint8_t> &d : got) {
    EXPECT_EQ(got[0], d);
    EXPECT_EQ(FLAG_FNAME, vxtest::Flag(d));
  }
  EXPECT_EQ(vxtest::MakePDU(0, FLAG_FNAME, vxtest::FilenamePayload(64, 1400, "in.bin")), got[0]);
  ExpectBackoff(atMs, 400);
}

// A server that answers the request and then nothing: probes after the
// timeout, then PDU 0 again with the timeout flag at backed-off intervals,
// until ten seconds of silence end the transfer.
TEST(ClientE2E, GivesUpAfterTenSecondsOfSilence) {
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), RandomBytes(50000, 3));
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client({ClientBin(), "-w", "4", "in.bin", "::1", std::to_string(fake.port())},
                 dir.path());
  std::vector<uint8_t> request;
  ASSERT_TRUE(fake.peer().Recv(&request, 5000));
  ASSERT_EQ(FLAG_FNAME, vxtest::Flag(request));
  ASSERT_TRUE(fake.peer().SendTo(fake.peer().lastPort(),
                                 vxtest::MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0'))));
  std::vector<int64_t> atMs;
  std::vector<std::vector<uint8_t>> got = Collect(&fake, &client, 20000, &atMs);
  ASSERT_EQ(kExitTransfer, client.Wait(5000)) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find("stopped answering: nothing heard for 10"))
      << client.Stderr();
  std::vector<int64_t> resentAtMs;
  for (size_t i = 0; i < got.size(); i++) {
    if (vxtest::Flag(got[i]) == FLAG_TIMEOUT_RESENT) {
      EXPECT_EQ(0u, vxtest::Seq(got[i]));
      EXPECT_EQ(static_cast<size_t>(kHeaderLen + 1400), got[i].size());
      resentAtMs.push_back(atMs[i]);
    }
  }
  // About a dozen, ever further apart; the last ones two seconds apart.
  EXPECT_GE(resentAtMs.size(), 8u);
  EXPECT_LE(resentAtMs.size(), 20u);
  ExpectBackoff(resentAtMs, 500);
  EXPECT_LE(got.size(), 100u);
}

// Every byte is acknowledged before the EOF, so the first EOF
// acknowledgement completes the transfer: the client answers it with a few
// copies of its own and ends with success, not waiting on a second one
// that a server may never send (its copy lost on the way). A server that
// never acknowledges the EOF (it has ended after losing both of its
// acknowledgements) gets a bounded number of EOFs, and the client still
// ends with success, with a warning.
struct EofCase {
  const char *name;
  bool ackEof;
  int eofs;     // EOFs the client sends
  int eofAcks;  // EOF acknowledgements it sends
  bool warns;
};

void PrintTo(const EofCase &c, std::ostream *os) { *os << c.name; }

class EofTest : public ::testing::TestWithParam<EofCase> {};

TEST_P(EofTest, EndsWithSuccessAfterBoundedExchange) {
  const EofCase &c = GetParam();
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), RandomBytes(5000, 4));  // PDUs 0..3
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client({ClientBin(), "-w", "4", "in.bin", "::1", std::to_string(fake.port())},
                 dir.path());
  std::vector<uint8_t> d;
  ASSERT_TRUE(fake.peer().Recv(&d, 5000));
  ASSERT_EQ(FLAG_FNAME, vxtest::Flag(d));
  const int port = fake.peer().lastPort();
  ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0'))));
  uint32_t replySeq = 1;
  int eofs = 0;
  int eofAcks = 0;
  // Answers until the client has ended and its last datagrams are read.
  for (int i = 0, quiet = 0; i < 1000 && quiet < 3; i++) {
    if (!fake.peer().Recv(&d, 100)) {
      if (client.Wait(0) != -1) quiet++;
      continue;
    }
    flag_t flag = vxtest::Flag(d);
    if (flag == FLAG_EOF) {
      eofs++;
      if (c.ackEof && eofs == 1) {
        ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_EOF_ACK)));
      }
    } else if (flag == FLAG_EOF_ACK) {
      EXPECT_EQ(5u, vxtest::Seq(d));  // numbered after the EOF, which follows PDU 3
      eofAcks++;
    } else if (d.size() > static_cast<size_t>(kHeaderLen)) {
      std::string rr(4, '\0');
      EncodeFixed32BE(reinterpret_cast<uint8_t *>(&rr[0]), vxtest::Seq(d) + 1);
      ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_RR, rr)));
    }
  }
  ASSERT_EQ(0, client.Wait(10000)) << client.Stderr();
  EXPECT_EQ(c.eofs, eofs);
  EXPECT_EQ(c.eofAcks, eofAcks);
  EXPECT_EQ(c.warns, client.Stderr().find("warning") != std::string::npos) << client.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Eof, EofTest,
                         ::testing::Values(EofCase{"FirstAckCompletes", true, 1, 3, false},
                                           EofCase{"NoAckAfterEightEofs", false, 8, 0, true}),
                         [](const ::testing::TestParamInfo<EofCase> &i) {
                           return std::string(i.param.name);
                         });

// A file cut short while it is sent: the PDUs still to be read are not
// there, and the copy the server got is neither the old file nor the new
// one. The client ends with status 3 naming the file instead of claiming
// success. The fake server acknowledges everything it gets.
struct ShrinkCase {
  const char *name;
  off_t cutTo;  // after the first window of 4 PDUs of 1400 bytes went out
};

// Answers the request of a client started with -w 4 from `fake` and reads
// its first window, PDUs 0 to 3; *port is the port the client sends from.
void AcceptFirstWindow(FakeServer *fake, int *port) {
  std::vector<uint8_t> d;
  ASSERT_TRUE(fake->peer().Recv(&d, 5000));
  ASSERT_EQ(FLAG_FNAME, vxtest::Flag(d));
  *port = fake->peer().lastPort();
  ASSERT_TRUE(
      fake->peer().SendTo(*port, vxtest::MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0'))));
  std::vector<uint32_t> firstWindow;
  while (firstWindow.size() < 4 && fake->peer().Recv(&d, 5000)) {
    if (d.size() > static_cast<size_t>(kHeaderLen)) firstWindow.push_back(vxtest::Seq(d));
  }
  ASSERT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), firstWindow);
}

void PrintTo(const ShrinkCase &c, std::ostream *os) { *os << c.name; }

class ShrinkTest : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkTest, ShortReadEndsWithFileError) {
  const ShrinkCase &c = GetParam();
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), RandomBytes(50000, 5));
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client({ClientBin(), "-w", "4", "in.bin", "::1", std::to_string(fake.port())},
                 dir.path());
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(AcceptFirstWindow(&fake, &port));
  std::vector<uint8_t> d;
  ASSERT_EQ(0, truncate(dir.file("in.bin").c_str(), c.cutTo));
  uint32_t replySeq = 1;
  for (uint32_t n = 1; n <= 4; n++) {
    std::string rr(4, '\0');
    EncodeFixed32BE(reinterpret_cast<uint8_t *>(&rr[0]), n);
    ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_RR, rr)));
  }
  // Whatever else comes is acknowledged too, data PDUs cut short among
  // them, so only the short read can stop the client.
  for (int i = 0; i < 2000 && client.Wait(0) == -1; i++) {
    if (!fake.peer().Recv(&d, 10)) continue;
    flag_t flag = vxtest::Flag(d);
    if (flag == FLAG_EOF) {
      ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_EOF_ACK)));
    } else if (flag == FLAG_DATA || d.size() > static_cast<size_t>(kHeaderLen)) {
      std::string rr(4, '\0');
      EncodeFixed32BE(reinterpret_cast<uint8_t *>(&rr[0]), vxtest::Seq(d) + 1);
      ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_RR, rr)));
    }
  }
  ASSERT_EQ(kExitFile, client.Wait(5000)) << client.Stderr();
  std::string err = client.Stderr();
  EXPECT_NE(std::string::npos, err.find("'in.bin' shrank while it was sent")) << err;
  EXPECT_EQ(std::string::npos, err.find("sent in.bin")) << err;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ShrinkTest,
                         ::testing::Values(ShrinkCase{"ToNothing", 0},
                                           ShrinkCase{"IntoTheNextPDU", 4 * 1400 + 600},
                                           ShrinkCase{"IntoALaterPDU", 30000}),
                         [](const ::testing::TestParamInfo<ShrinkCase> &i) {
                           return std::string(i.param.name);
                         });

// ---- -q, --json and -t ----

// The value of `key` in the one-line JSON object `json`: the text of a
// number, or a string (without escapes) without its quotes ("" when the key
// is missing).
std::string JsonField(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (at < json.size() && json[at] == '"') {
    size_t end = json.find('"', at + 1);
    return end == std::string::npos ? "" : json.substr(at + 1, end - at - 1);
  }
  size_t end = json.find_first_of(",}", at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

// Checks that `out` is one JSON object on one line with every field of the
// result, and returns it.
std::string OneJsonLine(const std::string &out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ('{', out.empty() ? ' ' : out.front()) << out;
  EXPECT_EQ("}\n", out.size() < 2 ? out : out.substr(out.size() - 2)) << out;
  EXPECT_EQ(out.size() - 1, out.find('\n')) << out;
  for (const char *key : {"file", "remote", "bytes", "seconds", "goodput", "pdus_sent",
                          "pdus_resent", "result", "status"}) {
    EXPECT_NE(std::string::npos, out.find(std::string("\"") + key + "\":")) << key << " " << out;
  }
  return out;
}

// A file changed in place while it is sent, after the first window of 4
// PDUs went out: rewritten at the same size, grown, or only given another
// modification time. The copy the server got may mix old and new content;
// the client ends with status 3 naming the file, before the EOF, instead
// of claiming success. The fake server acknowledges everything it gets.
struct ChangeCase {
  const char *name;
  void (*change)(const std::string &path);
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class ChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeTest, ChangeDuringTheSendEndsWithFileError) {
  const ChangeCase &c = GetParam();
  TempDir dir;
  const std::string path = dir.file("in.bin");
  vxtest::WriteFile(path, RandomBytes(50000, 6));
  // An hour old, so that a change now moves the time whatever the clock's
  // granularity.
  struct timespec old[2];
  clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0));
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client({ClientBin(), "--json", "-w", "4", "in.bin", "::1", std::to_string(fake.port())},
                 dir.path());
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(AcceptFirstWindow(&fake, &port));
  std::vector<uint8_t> d;
  c.change(path);
  uint32_t replySeq = 1;
  bool eof = false;
  for (int i = 0; i < 3000 && client.Wait(0) == -1; i++) {
    if (!fake.peer().Recv(&d, 10)) continue;
    flag_t flag = vxtest::Flag(d);
    if (flag == FLAG_EOF) {
      eof = true;
      ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_EOF_ACK)));
    } else if (d.size() > static_cast<size_t>(kHeaderLen)) {
      std::string rr(4, '\0');
      EncodeFixed32BE(reinterpret_cast<uint8_t *>(&rr[0]), vxtest::Seq(d) + 1);
      ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_RR, rr)));
    }
  }
  ASSERT_EQ(kExitFile, client.Wait(5000)) << client.Stderr();
  std::string err = client.Stderr();
  EXPECT_NE(std::string::npos, err.find("'in.bin' changed while it was sent")) << err;
  EXPECT_EQ(std::string::npos, err.find("sent in.bin")) << err;
  EXPECT_FALSE(eof);
  EXPECT_EQ("file_error", JsonField(OneJsonLine(client.Stdout()), "result"));
}

void RewriteInPlace(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string other = RandomBytes(50000, 60);
  EXPECT_EQ(static_cast<ssize_t>(other.size()), pwrite(fd, other.data(), other.size(), 0));
  close(fd);
}

void Grow(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(5, write(fd, "more.", 5));
  close(fd);
}

void Touch(const std::string &path) { ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), nullptr, 0)); }

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTest,
                         ::testing::Values(ChangeCase{"RewrittenInPlace", RewriteInPlace},
                                           ChangeCase{"Grown", Grow}, ChangeCase{"Touched", Touch}),
                         [](const ::testing::TestParamInfo<ChangeCase> &i) {
                           return std::string(i.param.name);
                         });

// The server's refusals of the request, named by their cause: a fake server
// answers with the error number, and the real one refuses a window whose
// buffer is over its limit. All end with status 6.
struct RefusalCase {
  const char *name;
  uint32_t err;  // what the fake answers; 0: the real server
  std::vector<std::string> options;
  const char *message;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, CauseNamed) {
  const RefusalCase &c = GetParam();
  TempDir serverDir, dir;
  vxtest::WriteFile(dir.file("in.bin"), "some bytes");
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<FakeServer> fake;
  int port = 0;
  if (c.err == 0) {
    server.reset(new ServerProcess(serverDir.path(), "0"));
    port = server->port();
  } else {
    fake.reset(new FakeServer);
    ASSERT_TRUE(fake->bound());
    port = fake->port();
  }
  ASSERT_GT(port, 0);
  std::vector<std::string> argv = {ClientBin()};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  for (const char *a : {"in.bin", "::1"}) argv.push_back(a);
  argv.push_back(std::to_string(port));
  argv.push_back("a");
  Process client(argv, dir.path());
  if (fake != nullptr) {
    std::vector<uint8_t> d;
    ASSERT_TRUE(fake->peer().Recv(&d, 5000));
    ASSERT_EQ(FLAG_FNAME, vxtest::Flag(d));
    std::string errPayload(4, '\0');
    EncodeFixed32BE(reinterpret_cast<uint8_t *>(&errPayload[0]), c.err);
    ASSERT_TRUE(fake->peer().SendTo(fake->peer().lastPort(),
                                    vxtest::MakePDU(0, FLAG_FNAME_RESP, errPayload)));
  }
  ASSERT_EQ(kExitRefused, client.Wait(10000)) << client.Stderr();
  std::string err = client.Stderr();
  EXPECT_NE(std::string::npos, err.find(c.message)) << err;
  EXPECT_NE(std::string::npos, err.find("'a'")) << err;
  EXPECT_EQ(std::string::npos, err.find("could not open")) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusalTest,
    ::testing::Values(
        RefusalCase{"WindowOverTheServersLimit",
                    0,
                    {"-w", "1048576"},
                    "a window of 1048576 PDUs of 1400 bytes needs 1424.0 MiB of its memory, over "
                    "its limit of 64 MiB a transfer"},
        RefusalCase{"MemoryTakenByOthers", ENOMEM, {"-w", "64"}, "cannot grant the"},
        RefusalCase{"HeldTransferOfTheName",
                    EALREADY,
                    {},
                    "the server holds a transfer of this name from this address; try again in "
                    "up to 30 seconds or from another port"}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// Outputs that cannot be written end a transfer that went well with status
// 3 and the reason, as the path's programs do; the file is stored all the
// same.
struct OutputCase {
  const char *name;
  std::vector<std::string> options;
  const char *message;
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class OutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputTest, UnwritableOutputEndsWithStatus3) {
  const OutputCase &c = GetParam();
  TempDir serverDir, dir;
  const std::string data = RandomBytes(20000, 8);
  vxtest::WriteFile(dir.file("in.bin"), data);
  ServerProcess server(serverDir.path(), "0");
  ASSERT_GT(server.port(), 0);
  std::vector<std::string> argv = {ClientBin()};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  for (const char *a : {"in.bin", "127.0.0.1"}) argv.push_back(a);
  argv.push_back(std::to_string(server.port()));
  argv.push_back("out.bin");
  Process client(argv, dir.path());
  ASSERT_EQ(kExitFile, client.Wait(30000)) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find(c.message)) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find(strerror(ENOSPC))) << client.Stderr();
  EXPECT_EQ(data, vxtest::ReadFile(serverDir.file("out.bin")));
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputTest,
                         ::testing::Values(OutputCase{"EventsToAFullDevice",
                                                      {"--events", "/dev/full"},
                                                      "cannot write the event log '/dev/full'"},
                                           OutputCase{"JsonToAFullDevice",
                                                      {"--json=/dev/full"},
                                                      "cannot write the --json line"},
                                           OutputCase{"BothToAFullDevice",
                                                      {"--json=/dev/full", "--events", "/dev/full"},
                                                      "cannot write the event log '/dev/full'"}),
                         [](const ::testing::TestParamInfo<OutputCase> &i) {
                           return std::string(i.param.name);
                         });

// -q leaves standard error empty on success (no summary, no library
// report); --json gives the numbers of the transfer on standard output.
TEST(ClientOptions, QuietJsonTransferPrintsOnlyTheResultObject) {
  TempDir serverDir, clientDir;
  const size_t kSize = 200000;
  const std::string data = RandomBytes(kSize, 99);
  vxtest::WriteFile(clientDir.file("in.bin"), data);
  ServerProcess server(serverDir.path(), "0.1");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  Process client({ClientBin(), "-q", "--json", "-e", "0.1", "in.bin", "127.0.0.1",
                  std::to_string(server.port()), "out \"1\".bin"},
                 clientDir.path());
  ASSERT_EQ(0, client.Wait(kTransferLimitMs)) << client.Stderr();
  EXPECT_EQ("", Difference(data, vxtest::ReadFile(serverDir.file("out \"1\".bin"))));
  EXPECT_EQ("", client.Stderr());

  std::string json = OneJsonLine(client.Stdout());
  EXPECT_EQ("in.bin", JsonField(json, "file"));
  // The quotes of the name come escaped.
  EXPECT_NE(std::string::npos, json.find(R"("remote":"out \"1\".bin",)")) << json;
  EXPECT_EQ(std::to_string(kSize), JsonField(json, "bytes"));
  EXPECT_EQ("sent", JsonField(json, "result"));
  EXPECT_EQ("0", JsonField(json, "status"));
  EXPECT_GT(std::stod(JsonField(json, "seconds")), 0.0);
  EXPECT_GT(std::stod(JsonField(json, "goodput")), 0.0);
  // 143 data PDUs, the request, the EOF and three acknowledgements at the
  // least; at rate 0.1 some of them were lost and resent.
  const long pdus = (kSize + 1399) / 1400;
  long sent = std::stol(JsonField(json, "pdus_sent"));
  long resent = std::stol(JsonField(json, "pdus_resent"));
  EXPECT_GE(sent, pdus + 5);
  EXPECT_GT(resent, 0);
  EXPECT_GE(sent, pdus + resent);
}

// Rates as fractions or percentages, -d as the library's level, --json=FILE
// and -- before the arguments, each with a real transfer or its refusal.
TEST(ClientOptions, RatesLevelsJsonFileAndDashes) {
  struct Case {
    std::vector<std::string> switches;
    int status;
    const char *errHas;  // on standard error; "" for nothing to look for
    bool traced;         // "SEND MSG#" lines on standard error
  } cases[] = {
      {{"-e", "5%"}, 0, "", false},
      {{"-e", "0.5%", "-d", "1"}, 0, "SEND MSG#", true},
      {{"-v", "-d", "-1"}, 0, "", false},
      {{"-e", "100%"}, 2, "client: bad error rate '100%': give a number from 0 to below 1", false},
      {{"-e", "1e-2"}, 2, "client: bad error rate '1e-2'", false},
      {{"-d", "4"}, 2, "client: bad debug level '4': give a whole number from -1 to 3", false},
      {{"-d", "+1"}, 2, "client: bad debug level '+1'", false},
      {{"--json="}, 2, "client: option --json= needs a file name", false},
      {{"-q", "--"}, 0, "", false},
  };
  TempDir serverDir;
  ServerProcess server(serverDir.path(), "0");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  int n = 0;
  for (const Case &c : cases) {
    std::string name = "out" + std::to_string(n++);
    SCOPED_TRACE(name);
    TempDir clientDir;
    vxtest::WriteFile(clientDir.file("in.bin"), RandomBytes(20000, 7));
    std::vector<std::string> argv = {ClientBin()};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    for (const std::string &a :
         {std::string("in.bin"), std::string("::1"), std::to_string(server.port()), name}) {
      argv.push_back(a);
    }
    Process client(argv, clientDir.path());
    ASSERT_EQ(c.status, client.Wait(kTransferLimitMs)) << client.Stderr();
    std::string err = client.Stderr();
    EXPECT_NE(std::string::npos, err.find(c.errHas)) << err;
    EXPECT_EQ(c.traced, err.find("SEND MSG#") != std::string::npos) << err;
    if (c.status != 0) continue;
    EXPECT_EQ(20000u, vxtest::ReadFile(serverDir.file(name)).size());
  }
  // The --json=FILE case: the object went to the file, not standard output.
  TempDir clientDir;
  vxtest::WriteFile(clientDir.file("in.bin"), RandomBytes(20000, 8));
  Process client({ClientBin(), "-q", "--json=res.jsonl", "--", "in.bin", "::1",
                  std::to_string(server.port()), "json-file"},
                 clientDir.path());
  ASSERT_EQ(0, client.Wait(kTransferLimitMs)) << client.Stderr();
  EXPECT_EQ("", client.Stdout());
  std::vector<vxtest::JsonFields> objects =
      vxtest::JsonObjects(vxtest::ReadFile(clientDir.file("res.jsonl")));
  ASSERT_EQ(1u, objects.size());
  EXPECT_EQ("client", objects[0]["program"]);
  EXPECT_EQ("sent", objects[0]["result"]);
  EXPECT_EQ("20000", objects[0]["bytes"]);
  EXPECT_EQ(objects[0]["pdus_sent"], objects[0]["seqno_total"]);
}

// -t SECONDS: file-name requests go out at backed-off intervals (0, 0.3,
// 0.9 and 2.1 s; the next would be at 4.1 s) until SECONDS without an
// answer.
TEST(ClientOptions, TimeLimitBoundsTheFileNameRequests) {
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), "x");
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client({ClientBin(), "-t", "3", "--json", "in.bin", "::1", std::to_string(fake.port())},
                 dir.path());
  std::vector<std::vector<uint8_t>> got = Collect(&fake, &client, 20000);
  ASSERT_EQ(kExitNoAnswer, client.Wait(5000)) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find("after 4 requests in 3 seconds"))
      << client.Stderr();
  EXPECT_EQ(4u, got.size());
  std::string json = OneJsonLine(client.Stdout());
  EXPECT_EQ("no_answer", JsonField(json, "result"));
  EXPECT_EQ(std::to_string(kExitNoAnswer), JsonField(json, "status"));
  EXPECT_EQ("4", JsonField(json, "pdus_sent"));
  EXPECT_EQ("0", JsonField(json, "bytes"));
}

// -t SECONDS in the data phase: SECONDS of silence end the transfer; -q
// still shows the error, and the result says so.
TEST(ClientOptions, TimeLimitBoundsSilenceDuringTheTransfer) {
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), RandomBytes(50000, 4));
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client({ClientBin(), "-q", "--json", "-t", "2", "-w", "4", "in.bin", "::1",
                  std::to_string(fake.port())},
                 dir.path());
  std::vector<uint8_t> request;
  ASSERT_TRUE(fake.peer().Recv(&request, 5000));
  ASSERT_EQ(FLAG_FNAME, vxtest::Flag(request));
  ASSERT_TRUE(fake.peer().SendTo(fake.peer().lastPort(),
                                 vxtest::MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0'))));
  std::vector<std::vector<uint8_t>> got = Collect(&fake, &client, 20000);
  ASSERT_EQ(kExitTransfer, client.Wait(5000)) << client.Stderr();
  EXPECT_NE(std::string::npos, client.Stderr().find("nothing heard for 2 seconds"))
      << client.Stderr();
  int timeoutResends = 0;
  for (const std::vector<uint8_t> &d : got) {
    if (vxtest::Flag(d) == FLAG_TIMEOUT_RESENT) timeoutResends++;
  }
  // From a millisecond, doubling: about ten in two seconds.
  EXPECT_GE(timeoutResends, 5);
  EXPECT_LE(timeoutResends, 14);
  std::string json = OneJsonLine(client.Stdout());
  EXPECT_EQ("gave_up", JsonField(json, "result"));
  EXPECT_EQ("0", JsonField(json, "bytes"));
  EXPECT_EQ(std::to_string(kExitTransfer), JsonField(json, "status"));
}

// -t SECONDS bounds the time without progress, not only silence: a server
// that answers every datagram with an RR for PDU 0 and never takes PDU 0
// (a path that loses large datagrams, a broken peer) ends the transfer
// after SECONDS with status 1, however many answers come.
TEST(ClientOptions, TimeLimitBoundsTimeWithoutProgress) {
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), RandomBytes(50000, 6));
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  Process client(
      {ClientBin(), "--json", "-t", "2", "-w", "4", "in.bin", "::1", std::to_string(fake.port())},
      dir.path());
  std::vector<uint8_t> d;
  ASSERT_TRUE(fake.peer().Recv(&d, 5000));
  ASSERT_EQ(FLAG_FNAME, vxtest::Flag(d));
  const int port = fake.peer().lastPort();
  ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0'))));
  auto start = std::chrono::steady_clock::now();
  uint32_t replySeq = 1;
  size_t answered = 0;
  // Answers for up to 8 seconds, four times the limit.
  for (int i = 0; i < 800000 && client.Wait(0) == -1; i++) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) break;
    if (!fake.peer().Recv(&d, 10)) continue;
    ASSERT_TRUE(
        fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_RR, std::string(4, '\0'))));
    answered++;
  }
  ASSERT_EQ(kExitTransfer, client.Wait(2000)) << client.Stderr();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(answered, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_NE(std::string::npos, client.Stderr().find("acknowledged no new PDU for 2 seconds"))
      << client.Stderr();
  std::string json = OneJsonLine(client.Stdout());
  EXPECT_EQ("gave_up", JsonField(json, "result"));
  EXPECT_EQ("0", JsonField(json, "bytes"));
}

// A server that cannot write the file answers with a file-name response
// carrying the error number and ends: in the data phase when a write
// fails, in place of the EOF acknowledgement when the file lost its name
// (or a late write failed) before the end. The client ends at once with
// status 7 naming the file and the reason, and does not claim success.
// The same answer from any other address is not the server's and changes
// nothing.
struct StoreFailCase {
  const char *name;
  flag_t failOn;      // the client's PDU the fake answers with the error
  int err;            // the error number it carries
  bool fromStranger;  // sent from another port, followed by the real answer
  int status;
};

void PrintTo(const StoreFailCase &c, std::ostream *os) { *os << c.name; }

class StoreFailTest : public ::testing::TestWithParam<StoreFailCase> {};

TEST_P(StoreFailTest, ErrorAnswerEndsWithStatus7) {
  const StoreFailCase &c = GetParam();
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), RandomBytes(5000, 7));  // PDUs 0..3
  FakeServer fake;
  ASSERT_TRUE(fake.bound());
  vxtest::UdpPeer stranger(true);
  Process client(
      {ClientBin(), "--json", "-w", "4", "in.bin", "::1", std::to_string(fake.port()), "out.bin"},
      dir.path());
  std::vector<uint8_t> d;
  ASSERT_TRUE(fake.peer().Recv(&d, 5000));
  ASSERT_EQ(FLAG_FNAME, vxtest::Flag(d));
  const int port = fake.peer().lastPort();
  ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0'))));
  std::string errPayload(4, '\0');
  EncodeFixed32BE(reinterpret_cast<uint8_t *>(&errPayload[0]), static_cast<uint32_t>(c.err));
  uint32_t replySeq = 1;
  for (int i = 0; i < 2000 && client.Wait(0) == -1; i++) {
    if (!fake.peer().Recv(&d, 10)) continue;
    flag_t flag = vxtest::Flag(d);
    if (flag == c.failOn) {
      vxtest::UdpPeer &from = c.fromStranger ? stranger : fake.peer();
      ASSERT_TRUE(from.SendTo(port, vxtest::MakePDU(replySeq++, FLAG_FNAME_RESP, errPayload)));
      if (!c.fromStranger) break;
    }
    if (flag == FLAG_EOF) {
      ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_EOF_ACK)));
    } else if (d.size() > static_cast<size_t>(kHeaderLen)) {
      std::string rr(4, '\0');
      EncodeFixed32BE(reinterpret_cast<uint8_t *>(&rr[0]), vxtest::Seq(d) + 1);
      ASSERT_TRUE(fake.peer().SendTo(port, vxtest::MakePDU(replySeq++, FLAG_RR, rr)));
    }
  }
  // At once: well before the EOFs it would otherwise send ran out.
  ASSERT_EQ(c.status, client.Wait(3000)) << client.Stderr();
  const std::string err = client.Stderr();
  const std::string json = OneJsonLine(client.Stdout());
  if (c.status == kExitStore) {
    EXPECT_NE(std::string::npos, err.find("client: the server could not write 'out.bin' for "
                                          "in.bin: " +
                                          std::string(strerror(c.err))))
        << err;
    EXPECT_EQ(std::string::npos, err.find("sent in.bin")) << err;
    EXPECT_EQ("store_failed", JsonField(json, "result"));
  } else {
    EXPECT_EQ(std::string::npos, err.find("could not write")) << err;
    EXPECT_EQ("sent", JsonField(json, "result"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, StoreFailTest,
    ::testing::Values(StoreFailCase{"DataWriteFails", FLAG_DATA, ENOSPC, false, kExitStore},
                      StoreFailCase{"EofAnsweredWithError", FLAG_EOF, ENOENT, false, kExitStore},
                      StoreFailCase{"EofErrorFromAnotherPort", FLAG_EOF, ENOENT, true, 0}),
    [](const ::testing::TestParamInfo<StoreFailCase> &i) { return std::string(i.param.name); });

}  // namespace
