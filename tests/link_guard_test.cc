// vornex-link guarding against what it cannot do: one address at both ends,
// and, when the link itself is killed, processes its commands started
// living on (daemons in sessions of their own included).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using vxtest::Process;
using vxtest::TempDir;

std::string LinkBin() { return vxtest::BinDir() + "/link/vornex-link"; }

// Why the link cannot run here, or "" when it can: the kernel needs TUN,
// network and PID namespaces (in a user namespace, without privilege).
std::string SkipReason() {
  if (access("/dev/net/tun", F_OK) != 0) return "the kernel has no TUN device";
  pid_t p = fork();
  if (p == 0) {
    int flags = CLONE_NEWNET | CLONE_NEWPID | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    _exit(unshare(flags) == 0 ? 0 : 1);
  }
  int st = 0;
  waitpid(p, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return "network and PID namespaces cannot be made here";
  }
  return "";
}

TEST(LinkAddresses, OneAddressAtBothEndsIsRefused) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--left-addr", "10.9.0.1/24", "--right-addr", "10.9.0.1/24"},
      {"--left-addr", "198.18.0.2"},  // the right end's default
      {"--left-addr", "fd00:99::7", "--right-addr", "fd00:99::7/64"},
  };
  for (const auto &opts : cases) {
    std::vector<std::string> argv = {LinkBin()};
    argv.insert(argv.end(), opts.begin(), opts.end());
    for (const char *w : {"--", "true", "---", "true"}) argv.push_back(w);
    Process p(argv, dir.path());
    EXPECT_EQ(2, p.Wait(5000)) << opts[1] << "\n" << p.Stderr();
    EXPECT_NE(std::string::npos, p.Stderr().find("the left and the right end have the same"))
        << p.Stderr();
  }
}

// The sleeps running with a length that starts with `token`.
std::vector<pid_t> SleepsOf(const std::string &token) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string cmd = vxtest::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    size_t end0 = cmd.find('\0');
    if (end0 == std::string::npos) continue;
    std::string prog = cmd.substr(0, end0);
    prog = prog.substr(prog.rfind('/') == std::string::npos ? 0 : prog.rfind('/') + 1);
    if (prog == "sleep" && cmd.compare(end0 + 1, token.size(), token) == 0) {
      out.push_back(atoi(e->d_name));
    }
  }
  closedir(d);
  return out;
}

// A command that starts a daemon in a session of its own and a background
// process, then becomes a long sleep; the other side sleeps too. SIGKILL to
// the link leaves none of them running.
TEST(LinkKilled, LeavesNoneOfItsCommandsProcesses) {
  std::string why = SkipReason();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // Sleep lengths no other program on the machine uses.
  const std::string token = std::to_string(700000 + getpid() % 100000);
  const std::string left =
      "setsid sleep " + token + ".1 & sleep " + token + ".2 & exec sleep " + token + ".3";
  Process link({LinkBin(), "--", "sh", "-c", left, "---", "sleep", token + ".4"}, dir.path());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (SleepsOf(token).size() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(4u, SleepsOf(token).size()) << link.Stderr();
  link.Kill(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, link.Wait(5000));
  until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pid_t> left_over = SleepsOf(token);
  while (!left_over.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left_over = SleepsOf(token);
  }
  EXPECT_TRUE(left_over.empty()) << left_over.size() << " still running after 5 s";
  for (pid_t p : left_over) kill(p, SIGKILL);  // not left to the machine
}

// The event log in a FIFO that the test holds open and never reads, and a
// command that sends thousands of datagrams across: the link neither stops
// forwarding nor ignores SIGTERM.
TEST(LinkStalledEvents, SigtermEndsTheLinkAndTheCommands) {
  std::string why = SkipReason();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string bash = vxtest::FindInPath("bash");
  if (bash.empty()) GTEST_SKIP() << "bash not installed";
  TempDir dir;
  std::string fifo = dir.file("events.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  int hold = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(hold, 0);
  // Far more lines than the pipe and the link's buffer of lines hold.
  const std::string left =
      "for i in $(seq 8000); do echo x > /dev/udp/$VORNEX_PEER/9; done; echo sent > sent";
  Process link({LinkBin(), "--events", fifo, "--", bash, "-c", left, "---", "sleep", "60"},
               dir.path());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!vxtest::FileExists(dir.file("sent")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(vxtest::FileExists(dir.file("sent"))) << link.Stderr();
  auto start = std::chrono::steady_clock::now();
  link.Kill(SIGTERM);
  int status = link.Wait(15000);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(hold);
  ASSERT_NE(-1, status) << "SIGTERM did not end the link in 15 s";
  EXPECT_EQ(128 + SIGTERM, status) << link.Stderr();
  EXPECT_LT(took, 8.0);
  EXPECT_NE(std::string::npos, link.Stderr().find("its reader fell behind")) << link.Stderr();
}

}  // namespace
