// vornex-proxy changed while it runs: through its control socket (with
// vornex-ctl, and with clients that misbehave) and by a scenario file, with
// datagrams and our own client's transfer flowing through it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "proxy_harness.h"
#include "server_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::ClientBin;
using vxtest::Process;
using vxtest::ProxyProcess;
using vxtest::TempDir;

std::string CtlBin() { return vxtest::BinDir() + "/ctl/vornex-ctl"; }

struct CtlResult {
  int status = -1;
  std::string out, err;
};

// vornex-ctl with `args`, run to its end.
CtlResult Ctl(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {CtlBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, dir);
  CtlResult r;
  r.status = p.Wait(15000);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// A connection to a control socket, for the tests that play a client
// vornex-ctl would never be.
class UnixConn {
 public:
  explicit UnixConn(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~UnixConn() {
    if (fd_ >= 0) close(fd_);
  }
  UnixConn(const UnixConn &) = delete;
  UnixConn &operator=(const UnixConn &) = delete;
  int fd() const { return fd_; }
  bool Send(const std::string &s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything that arrives within `ms`, up to the peer's close.
  std::string ReadFor(int ms, bool *closed) {
    std::string got;
    *closed = false;
    uint64_t end = vxtest::NowUs() + static_cast<uint64_t>(ms) * 1000;
    char buf[4096];
    while (vxtest::NowUs() < end) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// A proxy with a control socket, relaying to a UDP socket of the test.
class ControlledProxy {
 public:
  explicit ControlledProxy(const std::vector<std::string> &extra = {})
      : sock_(dir_.file("ctl.sock")), proxy_(dir_.path(), Args(extra), target_.port()) {}
  std::vector<std::string> Args(const std::vector<std::string> &extra) {
    std::vector<std::string> a = {"--control", sock_, "--events", dir_.file("ev.jsonl")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir dir_;
  BoundUdp target_;
  std::string sock_;
  ProxyProcess proxy_;
};

// One datagram through the proxy and back out at the target, within `ms`.
bool Relays(ControlledProxy &cp, BoundUdp &from, int ms = 2000) {
  std::vector<uint8_t> d = {'p', 'i', 'n', 'g'}, got;
  if (!from.SendTo(cp.proxy_.port(), d)) return false;
  return cp.target_.Recv(&got, ms) && got == d;
}

struct CtlCase {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the control socket's path
  int status;
  const char *outHas;
  const char *errHas;  // "@" is replaced as in args
};

void PrintTo(const CtlCase &c, std::ostream *os) { *os << c.name; }

const CtlCase kCtlCases[] = {
    {"Show", {"@", "show"}, 0, "{\"ok\":true,\"t_ms\":", ""},
    {"Set", {"@", "set", "loss", "up:5%", "delay", "20"}, 0, "{\"ok\":true,\"t_ms\":", ""},
    {"OneArgumentWithSpaces", {"@", "clear all"}, 0, "{\"ok\":true", ""},
    {"DashesBeforePathAndCommand", {"--", "@", "--", "show"}, 0, "{\"ok\":true", ""},
    {"DashesOnly", {"--", "@", "--"}, 2, "", "needs PATH and a COMMAND"},
    {"BadValue", {"@", "set", "loss", "5"}, 1, "{\"ok\":false,\"error\":\"--loss needs", ""},
    {"UnknownCommand", {"@", "reboot"}, 1, "{\"ok\":false,\"error\":\"unknown command", ""},
    {"NoCommand", {"@"}, 2, "", "needs PATH and a COMMAND"},
    {"Newline", {"@", "show\nclear all"}, 2, "", "holds a newline"},
    {"NoSocket", {"@.missing", "show"}, 2, "", "cannot connect to '@.missing': No such file"},
    {"NoSocketAfterDashes",
     {"--", "@.missing", "show"},
     2,
     "",
     "cannot connect to '@.missing': No such file"},
    {"NotListening", {"@.file", "show"}, 2, "", "cannot connect to '@.file': Connection refused"},
};

class VornexCtlTest : public ::testing::TestWithParam<CtlCase> {};

TEST_P(VornexCtlTest, ExitStatusTellsOkErrorOrFailure) {
  const CtlCase &c = GetParam();
  ControlledProxy cp;
  ASSERT_GT(cp.proxy_.port(), 0) << cp.proxy_.proc().Stderr();
  // A socket file no program listens on.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s.file", cp.sock_.c_str());
  ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof a));
  close(stale);
  auto subst = [&](std::string s) {
    size_t at = s.find('@');
    if (at != std::string::npos) s.replace(at, 1, cp.sock_);
    return s;
  };
  std::vector<std::string> args;
  for (const std::string &s : c.args) args.push_back(subst(s));
  CtlResult r = Ctl(cp.dir_.path(), args);
  EXPECT_EQ(c.status, r.status) << r.out << r.err;
  EXPECT_EQ(0u, r.out.find(c.outHas)) << r.out;
  EXPECT_NE(std::string::npos, r.err.find(subst(c.errHas))) << r.err;
  if (c.status == 0 || c.status == 1) {
    EXPECT_EQ(1u, vxtest::Lines(r.out).size()) << r.out;
  }
  cp.proxy_.Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, VornexCtlTest, ::testing::ValuesIn(kCtlCases),
                         [](const ::testing::TestParamInfo<CtlCase> &i) {
                           return std::string(i.param.name);
                         });

TEST(ControlSocket, IsTheOwnersOnlyAndIsRemovedAtExit) {
  ControlledProxy cp;
  ASSERT_GT(cp.proxy_.port(), 0) << cp.proxy_.proc().Stderr();
  struct stat st;
  ASSERT_EQ(0, lstat(cp.sock_.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // A second proxy may not take a socket in use.
  BoundUdp other;
  Process second(
      {vxtest::ProxyBin(), "--control", cp.sock_, "0", "127.0.0.1", std::to_string(other.port())},
      cp.dir_.path());
  EXPECT_EQ(2, second.Wait(5000));
  EXPECT_NE(std::string::npos, second.Stderr().find("cannot open --control socket '" + cp.sock_ +
                                                    "': another program listens on it"))
      << second.Stderr();
  cp.proxy_.Stop();
  EXPECT_NE(0, lstat(cp.sock_.c_str(), &st)) << "the socket file is left behind";
}

TEST(ControlSocket, ANonSocketFileIsNotReplacedAndAStaleSocketIs) {
  TempDir dir;
  BoundUdp target;
  std::string path = dir.file("plain");
  vxtest::WriteFile(path, "keep me\n");
  Process p(
      {vxtest::ProxyBin(), "--control", path, "0", "127.0.0.1", std::to_string(target.port())},
      dir.path());
  EXPECT_EQ(2, p.Wait(5000));
  EXPECT_NE(std::string::npos, p.Stderr().find("cannot open --control socket '" + path +
                                               "': it exists and is not a socket; not replaced"))
      << p.Stderr();
  EXPECT_EQ("keep me\n", vxtest::ReadFile(path));

  // A socket left by a run that was killed is taken over.
  std::string stale = dir.file("stale.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
  close(fd);
  ProxyProcess proxy(dir.path(), {"--control", stale}, target.port());
  ASSERT_GT(proxy.port(), 0) << proxy.proc().Stderr();
  EXPECT_EQ(0, Ctl(dir.path(), {stale, "show"}).status);
  proxy.Stop();
}

// Datagrams flow at one a millisecond while loss goes from 0 to 100% and
// back through the socket: those sent after each answer meet the new
// setting, so the target sees a gap exactly where loss was 100%.
TEST(ControlSocket, LossChangedWhileTrafficFlowsLeavesAGap) {
  ControlledProxy cp;
  ASSERT_GT(cp.proxy_.port(), 0) << cp.proxy_.proc().Stderr();
  BoundUdp sender;
  std::atomic<uint32_t> next{0};
  std::atomic<bool> stop{false};
  const int proxyPort = cp.proxy_.port();
  std::thread pump([&] {
    for (int i = 0; i < 20000 && !stop.load(); i++) {
      uint32_t n = next.load();
      std::vector<uint8_t> d(8);
      memcpy(d.data(), &n, sizeof n);
      sender.SendTo(proxyPort, d);
      next.store(n + 1);
      usleep(1000);
    }
  });
  // Each phase lasts a number of datagrams, whatever the machine's load
  // makes of the pump's pace (within 10 s).
  auto waitFor = [&](uint32_t count) {
    for (int i = 0; i < 2000 && next.load() < count; i++) usleep(5000);
  };
  waitFor(250);
  uint32_t beforeSet = next.load();
  CtlResult set = Ctl(cp.dir_.path(), {cp.sock_, "set", "loss", "100%"});
  uint32_t afterSet = next.load();
  waitFor(afterSet + 120);
  // A bad command in between changes nothing.
  CtlResult bad = Ctl(cp.dir_.path(), {cp.sock_, "set", "loss", "0%", "delay", "later"});
  CtlResult show = Ctl(cp.dir_.path(), {cp.sock_, "show"});
  waitFor(afterSet + 250);
  uint32_t beforeClear = next.load();
  CtlResult clear = Ctl(cp.dir_.path(), {cp.sock_, "clear", "loss"});
  uint32_t afterClear = next.load();
  waitFor(afterClear + 250);
  stop.store(true);
  pump.join();
  uint32_t sent = next.load();
  EXPECT_EQ(0, set.status) << set.out << set.err;
  EXPECT_EQ(1, bad.status) << bad.out;
  EXPECT_EQ(0, clear.status) << clear.out << clear.err;
  EXPECT_NE(std::string::npos, show.out.find("\"up\":{\"link\":\"up\",\"loss\":1,")) << show.out;
  EXPECT_NE(std::string::npos, show.out.find("\"delay_ms\":0.000000")) << show.out;

  std::set<uint32_t> got;
  std::vector<uint8_t> d;
  while (cp.target_.Recv(&d, 300)) {
    uint32_t n = 0;
    if (d.size() == 8) memcpy(&n, d.data(), sizeof n);
    got.insert(n);
  }
  ASSERT_GT(beforeSet, 100u);
  ASSERT_GT(beforeClear, afterSet + 100);
  ASSERT_GT(sent, afterClear + 100);
  // A datagram sent just before a command may still be decided after it,
  // when the proxy was slow to read it (a loaded machine): 50 ms of grace.
  const uint32_t margin = 50;
  uint32_t missingBefore = 0, passedDuring = 0, missingAfter = 0;
  for (uint32_t n = 0; n + margin < beforeSet; n++) missingBefore += got.count(n) == 0;
  for (uint32_t n = afterSet; n + margin < beforeClear; n++) passedDuring += got.count(n);
  for (uint32_t n = afterClear; n < sent; n++) missingAfter += got.count(n) == 0;
  EXPECT_EQ(0u, missingBefore);
  EXPECT_EQ(0u, passedDuring) << "loss 100% let datagrams through";
  EXPECT_EQ(0u, missingAfter);

  std::string trace = cp.proxy_.Stop();
  EXPECT_NE(std::string::npos, trace.find("(socket): set loss 100% **")) << trace;
  EXPECT_NE(std::string::npos, trace.find("(socket): clear loss **")) << trace;
  std::string log = vxtest::ReadFile(cp.dir_.file("ev.jsonl"));
  EXPECT_NE(std::string::npos, log.find(",\"control\":\"set loss 100%\",\"from\":\"socket\"}"));
  EXPECT_NE(std::string::npos, log.find(",\"control\":\"clear loss\",\"from\":\"socket\"}"));
  EXPECT_EQ(std::string::npos, log.find("delay later")) << "a refused command was logged";
  EXPECT_NE(std::string::npos, log.find("\"drop\":\"loss\""));
}

// Clients that send too long a line, come in too many, or never read their
// answers are dealt with, and datagrams go on being relayed meanwhile.
TEST(ControlSocket, MisbehavingClientsDoNotStallTheRelay) {
  ControlledProxy cp;
  ASSERT_GT(cp.proxy_.port(), 0) << cp.proxy_.proc().Stderr();
  BoundUdp sender;
  bool closed = false;
  {
    UnixConn longLine(cp.sock_);
    ASSERT_GE(longLine.fd(), 0);
    longLine.Send("set loss " + std::string(3000, '1'));
    std::string got = longLine.ReadFor(3000, &closed);
    EXPECT_EQ("{\"ok\":false,\"error\":\"line longer than 1024 bytes; closing\"}\n", got);
    EXPECT_TRUE(closed);
  }
  // One client asks and asks without reading a single answer; seven more
  // take the remaining places.
  UnixConn deaf(cp.sock_);
  ASSERT_GE(deaf.fd(), 0);
  int off = 1;
  setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &off, sizeof off);
  std::string flood;
  for (int i = 0; i < 400; i++) flood += "show\n";
  for (int i = 0; i < 50; i++) {
    pollfd p = {deaf.fd(), POLLOUT, 0};
    if (poll(&p, 1, 10) <= 0) break;
    if (send(deaf.fd(), flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) break;
  }
  std::vector<std::unique_ptr<UnixConn>> idle;
  for (int i = 0; i < 7; i++) idle.emplace_back(new UnixConn(cp.sock_));
  UnixConn ninth(cp.sock_);
  ASSERT_GE(ninth.fd(), 0);
  std::string refused = ninth.ReadFor(3000, &closed);
  EXPECT_EQ("{\"ok\":false,\"error\":\"too many control clients (8)\"}\n", refused);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Relays(cp, sender));
  // With a place free again, commands are answered.
  idle.pop_back();
  usleep(100000);
  CtlResult r = Ctl(cp.dir_.path(), {cp.sock_, "set", "delay", "1"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Relays(cp, sender));
  EXPECT_LT(vxtest::CpuShareOver(cp.proxy_.proc().pid(), 500), 0.5) << "the proxy spins";
  cp.proxy_.Stop();
}

TEST(Scenario, AnErrorNamesTheFileAndLineAndEndsWithStatus2) {
  TempDir dir;
  BoundUdp target;
  vxtest::WriteFile(dir.file("s.txt"), "at 1s down\nat 2s set loss 5\n");
  Process p(
      {vxtest::ProxyBin(), "--scenario", "s.txt", "0", "127.0.0.1", std::to_string(target.port())},
      dir.path());
  EXPECT_EQ(2, p.Wait(5000));
  EXPECT_EQ(0u, p.Stderr().find("vornex-proxy: s.txt:2: --loss needs a probability")) << p.Stderr();
  EXPECT_EQ("", p.Stdout());
}

// Our client sends a file through a proxy whose scenario takes the link
// down for 2 s early in the transfer (10 ms each way makes it last about
// 2 s): nothing passes while it is down, the client waits it out, and the
// file arrives whole.
TEST(Scenario, TransferPausesForAnOutageAndFinishesByteExact) {
  TempDir serverDir, clientDir;
  std::string data(1024 * 1024, '\0');
  uint32_t x = 12345;
  for (char &c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  vxtest::WriteFile(clientDir.file("in.bin"), data);
  vxtest::WriteFile(clientDir.file("outage.txt"), "at 300ms down\nat 2300ms up\n");
  vxtest::Server server(serverDir.path());
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  ProxyProcess proxy(clientDir.path(),
                     {"--scenario", "outage.txt", "--delay", "10", "--events", "ev.jsonl"},
                     server.port());
  ASSERT_GT(proxy.port(), 0) << proxy.proc().Stderr();
  Process client(
      {ClientBin(), "-w", "8", "in.bin", "127.0.0.1", std::to_string(proxy.port()), "out.bin"},
      clientDir.path());
  ASSERT_EQ(0, client.Wait(60000)) << client.Stderr();
  std::string got = vxtest::ReadFile(serverDir.file("out.bin"));
  EXPECT_EQ(data.size(), got.size());
  EXPECT_TRUE(got == data) << "the copy differs";
  std::string trace = proxy.Stop();
  EXPECT_NE(std::string::npos, trace.find("(scenario): down **")) << trace;

  // From the event log: when the link went down and up, and what passed.
  uint64_t downAt = 0, upAt = 0;
  size_t duringPassed = 0, duringDropped = 0, afterPassed = 0;
  std::vector<std::string> lines = vxtest::Lines(vxtest::ReadFile(clientDir.file("ev.jsonl")));
  for (const std::string &l : lines) {
    unsigned long long t = 0;
    if (sscanf(l.c_str(), "{\"t\":%llu,", &t) != 1) continue;
    if (l.find("\"control\":\"down\",\"from\":\"scenario\"") != std::string::npos) downAt = t;
    if (l.find("\"control\":\"up\",\"from\":\"scenario\"") != std::string::npos) upAt = t;
    if (l.find("\"dir\":") == std::string::npos) continue;
    bool dropped = l.find("\"fate\":\"dropped\"") != std::string::npos;
    if (downAt != 0 && upAt == 0) {
      if (dropped && l.find("\"drop\":\"down\"") != std::string::npos) duringDropped++;
      if (!dropped) duringPassed++;
    } else if (upAt != 0 && !dropped) {
      afterPassed++;
    }
  }
  ASSERT_NE(0u, downAt);
  ASSERT_NE(0u, upAt);
  EXPECT_GE(upAt - downAt, 1990000u);
  EXPECT_EQ(0u, duringPassed);
  EXPECT_GT(duringDropped, 0u) << "the client did not try while the link was down";
  EXPECT_GT(afterPassed, 0u) << "the transfer had ended before the outage";
}

}  // namespace
