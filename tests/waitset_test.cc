// The process's poll set: descriptors above the initial size, the lowest
// ready descriptor first, removed descriptors never reported, time-outs and
// interruption by a signal.

#include "waitset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace {

// The poll set belongs to the process: set it up once for the program.
class PollSetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setupPollSet(); }
};
::testing::Environment *const g_pollEnv =
    ::testing::AddGlobalTestEnvironment(new PollSetEnvironment);

// A datagram socket pair whose reading end sits at the lowest free
// descriptor number from `minFd` up and is in the poll set; removed and
// closed on destruction.
class WatchedPair {
 public:
  explicit WatchedPair(int minFd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return;
    fd_ = fcntl(sv[0], F_DUPFD, minFd);
    close(sv[0]);
    if (fd_ < 0) {
      close(sv[1]);
      return;
    }
    writer_ = sv[1];
    addToPollSet(fd_);
    watched_ = true;
  }
  ~WatchedPair() {
    if (watched_) Unwatch();
    if (writer_ >= 0) {
      close(fd_);
      close(writer_);
    }
  }
  WatchedPair(const WatchedPair &) = delete;
  WatchedPair &operator=(const WatchedPair &) = delete;

  bool ok() const { return writer_ >= 0; }
  int fd() const { return fd_; }
  bool Post() { return write(writer_, "x", 1) == 1; }
  bool Drain() {
    char c;
    return read(fd_, &c, 1) == 1;
  }
  void Unwatch() {
    removeFromPollSet(fd_);
    watched_ = false;
  }

 private:
  int fd_ = -1;
  int writer_ = -1;
  bool watched_ = false;
};

TEST(PollSet, NothingReadyGivesMinusOne) { EXPECT_EQ(-1, pollCall(0)); }

// Descriptors well above the first 10 slots: the set grows to each one in a
// single step, and growth neither loses nor invents a ready descriptor.
TEST(PollSet, HighDescriptorsAreWatched) {
  for (int minFd : {9, 10, 25, 34, 35, 120}) {
    WatchedPair w(minFd);
    ASSERT_TRUE(w.ok()) << minFd;
    EXPECT_EQ(-1, pollCall(0)) << w.fd();
    ASSERT_TRUE(w.Post());
    EXPECT_EQ(w.fd(), pollCall(0));
    ASSERT_TRUE(w.Drain());
    EXPECT_EQ(-1, pollCall(0)) << w.fd();
  }
}

TEST(PollSet, HighDescriptorsAddedTogether) {
  WatchedPair a(40), b(75), c(200);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_TRUE(c.Post());
  EXPECT_EQ(c.fd(), pollCall(0));
  ASSERT_TRUE(a.Post());
  EXPECT_EQ(a.fd(), pollCall(0));
}

TEST(PollSet, LowestReadyDescriptorFirstUntilRead) {
  WatchedPair low(44);
  ASSERT_TRUE(low.ok());
  WatchedPair high(low.fd() + 2);
  ASSERT_TRUE(high.ok());
  ASSERT_TRUE(high.Post());
  ASSERT_TRUE(low.Post());
  EXPECT_EQ(low.fd(), pollCall(0));
  EXPECT_EQ(low.fd(), pollCall(0));  // still waiting: reported again
  ASSERT_TRUE(low.Drain());
  EXPECT_EQ(high.fd(), pollCall(0));
  ASSERT_TRUE(high.Drain());
  EXPECT_EQ(-1, pollCall(0));
}

TEST(PollSet, RemovedDescriptorNeverReturned) {
  WatchedPair removed(50);
  ASSERT_TRUE(removed.ok());
  WatchedPair other(removed.fd() + 1);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(removed.Post());
  removed.Unwatch();
  EXPECT_EQ(-1, pollCall(0));
  ASSERT_TRUE(other.Post());
  EXPECT_EQ(other.fd(), pollCall(0));
  other.Unwatch();
  EXPECT_EQ(-1, pollCall(0));
}

TEST(PollSet, ReAddedDescriptorIsWatchedAgain) {
  WatchedPair w(56);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.Post());
  removeFromPollSet(w.fd());
  EXPECT_EQ(-1, pollCall(0));
  addToPollSet(w.fd());
  EXPECT_EQ(w.fd(), pollCall(0));
}

volatile sig_atomic_t g_alarms = 0;
void OnAlarm(int) { g_alarms = g_alarms + 1; }

// A signal that ends the wait gives -1 like a time-out, and the process
// goes on.
TEST(PollSet, SignalInterruptsWait) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
  struct itimerval timer;
  memset(&timer, 0, sizeof(timer));
  timer.it_value.tv_usec = 50 * 1000;
  g_alarms = 0;
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  EXPECT_EQ(-1, pollCall(20000));
  EXPECT_EQ(1, g_alarms);
  sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
