// Helpers for the tests of vornex-proxy: the proxy as a child process, and
// loopback UDP sockets bound to a port the system picks.

#ifndef VORNEX_TESTS_PROXY_HARNESS_H_
#define VORNEX_TESTS_PROXY_HARNESS_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace vxtest {

inline std::string ProxyBin() { return BinDir() + "/proxy/vornex-proxy"; }

inline uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// vornex-proxy with `args` before its three positional arguments, relaying
// to 127.0.0.1:targetPort. port() is 0 when it did not start.
class ProxyProcess {
 public:
  ProxyProcess(const std::string &dir, const std::vector<std::string> &args, int targetPort,
               const std::string &targetHost = "127.0.0.1")
      : proc_(Argv(args, targetHost, targetPort), dir) {
    // With --json on standard output the port line is a JSON object.
    bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    const std::string marker = json ? "\"event\":\"listening\",\"port\":" : "Proxy using Port #: ";
    if (proc_.WaitForStdout(marker, 5000)) {
      std::string out = proc_.Stdout();
      port_ = atoi(out.c_str() + out.find(marker) + marker.size());
    }
  }
  int port() const { return port_; }
  Process &proc() { return proc_; }

  // Ends the proxy with SIGTERM and returns its standard error (trace and
  // summary); empty when it did not end within 5 seconds.
  std::string Stop() {
    proc_.Kill(SIGTERM);
    int status = proc_.Wait(5000);
    std::string err = proc_.Stderr();
    for (const char *mark : {"Sanitizer", "runtime error:"}) {
      if (err.find(mark) != std::string::npos) ADD_FAILURE() << "sanitizer report:\n" << err;
    }
    if (status != 0) {
      ADD_FAILURE() << "vornex-proxy ended with status " << status << "\n" << err;
      return "";
    }
    return err;
  }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string> &args,
                                       const std::string &host, int targetPort) {
    std::vector<std::string> argv = {ProxyBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("0");
    argv.push_back(host);
    argv.push_back(std::to_string(targetPort));
    return argv;
  }
  Process proc_;
  int port_ = 0;
};

// A UDP socket on `addr` (IPv4 text) and a port the system picks.
class BoundUdp {
 public:
  explicit BoundUdp(const char *addr = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    int buf = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      socklen_t l = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
      port_ = ntohs(a.sin_port);
    }
  }
  ~BoundUdp() {
    if (fd_ >= 0) close(fd_);
  }
  BoundUdp(const BoundUdp &) = delete;
  BoundUdp &operator=(const BoundUdp &) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }

  bool SendTo(int port, const std::vector<uint8_t> &d, const char *addr = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(d.size());
  }

  // One datagram within `ms`, with the sender's port; false on time-out.
  bool Recv(std::vector<uint8_t> *out, int ms, int *fromPort = nullptr) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    static uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) return false;
    out->assign(buf, buf + n);
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free for both UDP and TCP on 127.0.0.1 a moment ago, for
// programs that cannot be told to pick one themselves.
inline int FreePort() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(u);
      continue;
    }
    socklen_t l = sizeof a;
    getsockname(u, reinterpret_cast<sockaddr *>(&a), &l);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(t);
    close(u);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

// CPU time (user and system) process `pid` has used so far, in seconds;
// -1 when /proc does not tell.
inline double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state (field 3) ... utime (14), stime (15).
  std::istringstream in(stat.substr(paren + 1));
  std::string field;
  for (int f = 3; f < 14; f++) in >> field;
  unsigned long long user = 0, sys = 0;
  if (!(in >> user >> sys)) return -1;
  return static_cast<double>(user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The share of one core process `pid` used over the next `ms` milliseconds.
inline double CpuShareOver(pid_t pid, int ms) {
  double before = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  double after = CpuSeconds(pid);
  if (before < 0 || after < 0) return -1;
  return (after - before) * 1000.0 / ms;
}

// The lowest descriptor number process `pid` has free: with RLIMIT_NOFILE
// set to it, the process can open nothing more. -1 when /proc does not tell.
inline int LowestFreeDescriptor(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  std::vector<bool> used;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    size_t n = static_cast<size_t>(atoi(e->d_name));
    if (n >= used.size()) used.resize(n + 1, false);
    used[n] = true;
  }
  closedir(d);
  int lowest = 0;
  while (static_cast<size_t>(lowest) < used.size() && used[static_cast<size_t>(lowest)]) lowest++;
  return lowest;
}

}  // namespace vxtest

#endif  // VORNEX_TESTS_PROXY_HARNESS_H_
