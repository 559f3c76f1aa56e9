// Helpers for the library tests: capturing standard error in-process, running
// a function in a forked child, loopback UDP sockets, the probe programs and
// a model of the library's drand48 draws.

#ifndef VORNEX_TESTS_LIBTESTUTIL_H_
#define VORNEX_TESTS_LIBTESTUTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libvornex/dbg_print.h"
#include "testutil.h"

namespace vxlib {

// Standard error (fd 2) goes to a temporary file between construction and
// Finish(), which returns what was written. Pending library text is flushed
// first so a half line is not lost.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    char tmpl[] = "/tmp/vornex-err-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() { Finish(); }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string Finish() {
    if (saved_ < 0) return text_;
    vornex::dbg_flush();
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    close(fd_);
    text_ = vxtest::ReadFile(path_);
    unlink(path_.c_str());
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// Sets the debug level for a scope and puts the old one back.
class ScopedDbgLevel {
 public:
  explicit ScopedDbgLevel(int level) : old_(vornex::dbg_getlevel()) { vornex::dbg_setlevel(level); }
  ~ScopedDbgLevel() { vornex::dbg_setlevel(old_); }

 private:
  int old_;
};

struct ChildResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it never ended
  int pid = 0;
  std::string out;
  std::string err;
};

// Runs fn in a forked child with standard output and error in files, then
// ends the child with exit(0) (so exit-time destruction runs). The child is
// killed by an alarm after 10 s.
inline ChildResult RunInChild(const std::function<void()> &fn) {
  ChildResult res;
  char outT[] = "/tmp/vornex-cout-XXXXXX";
  char errT[] = "/tmp/vornex-cerr-XXXXXX";
  int outFd = mkstemp(outT);
  int errFd = mkstemp(errT);
  fflush(stdout);
  fflush(stderr);
  vornex::dbg_flush();
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    dup2(outFd, 1);
    dup2(errFd, 2);
    fn();
    fflush(stdout);
    exit(0);
  }
  close(outFd);
  close(errFd);
  res.pid = pid;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid) {
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  res.out = vxtest::ReadFile(outT);
  res.err = vxtest::ReadFile(errT);
  unlink(outT);
  unlink(errT);
  return res;
}

// A receiving UDP socket bound to 127.0.0.1 on a free port, and a separate
// unbound sending socket.
class Loopback {
 public:
  Loopback() {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&addr_, 0, sizeof(addr_));
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx_, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_));
    socklen_t len = sizeof(addr_);
    getsockname(rx_, reinterpret_cast<sockaddr *>(&addr_), &len);
  }
  ~Loopback() {
    close(rx_);
    close(tx_);
  }
  Loopback(const Loopback &) = delete;
  Loopback &operator=(const Loopback &) = delete;

  int rx() const { return rx_; }
  int tx() const { return tx_; }
  const sockaddr *dest() const { return reinterpret_cast<const sockaddr *>(&addr_); }
  unsigned destLen() const { return sizeof(addr_); }

  // Every datagram that arrives until the socket stays quiet for `ms`
  // (at most 1000 datagrams).
  std::vector<std::vector<uint8_t>> Drain(int ms = 100) {
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < 1000; i++) {
      struct pollfd pfd = {rx_, POLLIN, 0};
      if (poll(&pfd, 1, ms) <= 0) break;
      uint8_t buf[65536];
      ssize_t n = recv(rx_, buf, sizeof(buf), 0);
      if (n < 0) break;
      got.emplace_back(buf, buf + n);
    }
    return got;
  }

 private:
  int rx_ = -1;
  int tx_ = -1;
  struct sockaddr_in addr_;
};

inline std::string Hex(const std::vector<uint8_t> &b) {
  static const char *kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Result of running a probe program from tests/progs.
struct ProbeRun {
  int status = -1;
  int pid = 0;
  std::string out;
  std::string err;
};

// Runs testprogs/`prog` with `args` and the environment entries `env`
// (every VORNEX_ variable of the test runner removed first); waits up to
// `ms` for it to end.
inline ProbeRun RunProbe(const std::string &prog, const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {}, int ms = 10000) {
  vxtest::TempDir dir;
  std::vector<std::string> argv = {vxtest::TestProg(prog)};
  argv.insert(argv.end(), args.begin(), args.end());
  vxtest::Process p(argv, dir.path(), env);
  ProbeRun r;
  r.pid = p.pid();
  r.status = p.Wait(ms);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// The values drand48 gives after srand48(seed).
class DrawModel {
 public:
  explicit DrawModel(long seed) {
    // A private generator state, so the test's own drand48 is untouched.
    state_[0] = 0x330E;
    state_[1] = static_cast<unsigned short>(seed & 0xffff);
    state_[2] = static_cast<unsigned short>((seed >> 16) & 0xffff);
  }
  double Next() { return erand48(state_); }

 private:
  unsigned short state_[3];
};

// The statistics report, as the library prints it.
inline std::string Report(unsigned long total, unsigned long unique) {
  char buf[256];
  snprintf(buf, sizeof(buf),
           "======== SeqNo Report ========\n"
           "  Msgs (Total)       : %5lu\n"
           "  Msgs (Unique SeqNo): %5lu\n"
           "==============================\n",
           total, unique);
  return buf;
}

}  // namespace vxlib

#endif  // VORNEX_TESTS_LIBTESTUTIL_H_
