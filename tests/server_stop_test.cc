// The server's parent stopped while a child is receiving: the child does not
// hear from the parent again, sends nothing it was not asked for, finishes
// its transfer and ends without leaving a zombie.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pdu.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

using Clock = std::chrono::steady_clock;

// Makes this process the reaper of orphans for its lifetime, so that a
// server child whose parent ended can be waited for here.
class OrphanReaper {
 public:
  OrphanReaper() { ok_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  OrphanReaper(const OrphanReaper &) = delete;
  OrphanReaper &operator=(const OrphanReaper &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A process that became ours: killed and reaped on destruction unless
// Wait() has seen it end.
class Orphan {
 public:
  explicit Orphan(pid_t pid) : pid_(pid) {}
  ~Orphan() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Orphan(const Orphan &) = delete;
  Orphan &operator=(const Orphan &) = delete;

  // Waits up to `ms` for the process to end; its exit status, 128 + signal,
  // or -1 while it runs.
  int Wait(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!reaped_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (r < 0 || Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
};

// CPU time used by `pid`, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  // Fields after the name: state is the 3rd field, utime the 14th, stime
  // the 15th.
  std::vector<std::string> fields;
  size_t pos = at + 2;
  while (pos < stat.size() && fields.size() < 13) {
    size_t sp = stat.find(' ', pos);
    if (sp == std::string::npos) break;
    fields.push_back(stat.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (fields.size() < 13) return -1;
  return atol(fields[11].c_str()) + atol(fields[12].c_str());
}

TEST(ServerStop, ChildFinishesQuietlyWhenParentIsTerminated) {
  OrphanReaper reaper;
  ASSERT_TRUE(reaper.ok()) << strerror(errno);
  TempDir dir;
  Server server(dir.path());
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  Client c(server.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 1000, "kept", &resp));
  ASSERT_EQ(Payload32(resp), 0u);
  std::string want;
  uint32_t n = 0;
  for (; n < 5; n++) {
    c.SendData(n, DataFor(n));
    ASSERT_TRUE(c.ExpectReply(n + 1, FLAG_RR, n + 1));
    want += DataFor(n);
  }
  std::vector<ProcEntry> kids = server.children();
  ASSERT_EQ(kids.size(), 1u);
  Orphan child(kids[0].pid);

  server.proc().Kill(SIGTERM);
  ASSERT_EQ(server.proc().Wait(3000), 128 + SIGTERM);
  // A second with the client silent: nothing arrives, and the child does
  // not burn the processor.
  long ticksBefore = CpuTicks(kids[0].pid);
  size_t unasked = 0;
  std::vector<uint8_t> d;
  auto quietEnd = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < quietEnd && unasked < 100000) {
    if (c.peer().Recv(&d, 50)) unasked++;
  }
  long ticks = CpuTicks(kids[0].pid) - ticksBefore;
  EXPECT_EQ(unasked, 0u) << "datagrams the client did not ask for";
  EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 4) << "the child spins";

  // The transfer goes on to its end.
  for (; n < 10; n++) {
    c.SendData(n, DataFor(n));
    ASSERT_TRUE(c.ExpectReply(n + 1, FLAG_RR, n + 1));
    want += DataFor(n);
  }
  c.SendToChild(MakePDU(n, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(n + 1));
  c.SendToChild(MakePDU(n + 1, FLAG_EOF_ACK));
  ASSERT_TRUE(c.ExpectEofAck(n + 2));
  EXPECT_EQ(child.Wait(3000), 0);
  EXPECT_EQ(ReadFile(dir.file("kept")), want);
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

}  // namespace
}  // namespace vxtest
