// The control socket's path in hostile hands: a listener there that never
// accepts must not hold up a second proxy or vornex-ctl past its promised
// time, and a link swapped in for the new socket must not be followed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netpath/ctlsocket.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::Process;
using vxtest::TempDir;

// A Unix stream socket listening at `path` that never accepts, its queue
// filled by connections of its own, so that the next connect() would wait.
class StuckListener {
 public:
  explicit StuckListener(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 0) != 0) return;
    for (int i = 0; i < 64; i++) {
      int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        full_ = errno == EAGAIN;
        close(c);
        break;
      }
      queued_.push_back(c);
    }
  }
  ~StuckListener() {
    for (int c : queued_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  StuckListener(const StuckListener &) = delete;
  StuckListener &operator=(const StuckListener &) = delete;
  bool full() const { return full_; }

 private:
  int fd_ = -1;
  bool full_ = false;
  std::vector<int> queued_;
};

TEST(ControlPath, AListenerThatDoesNotAcceptHoldsNoProgramPastItsTime) {
  TempDir dir;
  std::string path = dir.file("stuck.sock");
  StuckListener stuck(path);
  ASSERT_TRUE(stuck.full());
  BoundUdp target;

  // The proxy refuses the path at once, as for any live listener.
  Process proxy(
      {vxtest::ProxyBin(), "--control", path, "0", "127.0.0.1", std::to_string(target.port())},
      dir.path());
  int status = proxy.Wait(5000);
  if (status < 0) {
    proxy.Kill(SIGTERM);
    EXPECT_GE(proxy.Wait(2000), 0) << "SIGTERM did not end the proxy either";
  }
  EXPECT_EQ(2, status);
  EXPECT_NE(std::string::npos, proxy.Stderr().find("another program listens on it"))
      << proxy.Stderr();

  // vornex-ctl gives up within its 10 seconds, connecting included.
  auto start = std::chrono::steady_clock::now();
  Process ctl({vxtest::BinDir() + "/ctl/vornex-ctl", path, "show"}, dir.path());
  int ctlStatus = ctl.Wait(13000);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(2, ctlStatus) << "after " << took << " s";
  EXPECT_LT(took, 12.0);
  EXPECT_NE(std::string::npos, ctl.Stderr().find("cannot connect to '" + path + "'"))
      << ctl.Stderr();
}

// Another user who may write to the folder renames a symbolic link over
// each new socket as soon as it appears. Whatever the link points to keeps
// its mode.
TEST(ControlPath, ALinkSwappedInForTheNewSocketIsNotFollowed) {
  TempDir dir;
  std::string victim = dir.file("victim");
  vxtest::WriteFile(victim, "not the proxy's\n");
  ASSERT_EQ(0, chmod(victim.c_str(), 0644));
  std::string path = dir.file("c.sock");
  std::string link = dir.file("c.link");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      unlink(link.c_str());
      if (symlink(victim.c_str(), link.c_str()) == 0 && rename(link.c_str(), path.c_str()) == 0) {
        swaps++;
      }
    }
  });
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epfd, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int opened = 0;
  for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < until; round++) {
    unlink(path.c_str());
    ControlSocket ctl;
    std::string err;
    if (ctl.Open(
            path, epfd, 1, 2, [](const std::string &) { return std::string("{}"); }, &err)) {
      opened++;
      ctl.Close();
    }
  }
  stop = true;
  swapper.join();
  close(epfd);
  struct stat st;
  ASSERT_EQ(0, stat(victim.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u) << swaps.load() << " swaps, " << opened << " opened";
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
