// Helpers shared by the tests: RAII temporary folders, child processes and
// loopback UDP peers that clean up even when an assertion fails.

#ifndef VORNEX_TESTS_TESTUTIL_H_
#define VORNEX_TESTS_TESTUTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application.h"

namespace vxtest {

inline std::string BinDir() { return VORNEX_BIN_DIR; }
inline std::string ServerBin() { return BinDir() + "/server"; }
inline std::string ClientBin() { return BinDir() + "/client/client"; }
inline std::string TestProg(const std::string &name) { return BinDir() + "/testprogs/" + name; }

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The full path of the program `name` on PATH, or else unpacked by
// tools/setup.sh into .peers/NAME/ of the source tree; "" when neither has it.
inline std::string FindInPath(const std::string &name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
#ifdef VORNEX_SOURCE_DIR
  for (const char *sub : {"/usr/bin/", "/usr/sbin/"}) {
    std::string candidate = std::string(VORNEX_SOURCE_DIR) + "/.peers/" + name + sub + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
#endif
  return "";
}

// The lines of `text`, without their newlines.
inline std::vector<std::string> Lines(const std::string &text) {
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

inline void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vornex-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    path_ = p != nullptr ? p : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      int ignored = system(cmd.c_str());
      (void)ignored;
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with standard output and error sent to files in `dir`;
// killed (SIGKILL) and reaped on destruction if still running.
class Process {
 public:
  // Starts argv[0] with the arguments, in working folder `cwd`, with `env`
  // entries ("NAME=value") added to (or, with clearEnv, replacing) the
  // environment.
  Process(const std::vector<std::string> &argv, const std::string &cwd,
          const std::vector<std::string> &env = {}, bool clearEnv = false)
      : outPath_(cwd + "/.stdout." + std::to_string(counter()++)),
        errPath_(cwd + "/.stderr." + std::to_string(counter()++)) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      close(out);
      close(err);
      if (clearEnv) clearenv();
      // Keep library overrides of the test runner's own environment away.
      if (!clearEnv) {
        unsetenv("VORNEX_AUTOGRADER");
        unsetenv("VORNEX_OVERRIDE_PORT");
        unsetenv("VORNEX_OVERRIDE_DEBUG");
        unsetenv("VORNEX_OVERRIDE_SEEDRAND");
        unsetenv("VORNEX_OVERRIDE_ERR_RATE");
        unsetenv("VORNEX_OVERRIDE_ERR_DROP");
        unsetenv("VORNEX_OVERRIDE_ERR_FLIP");
      }
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(strdup(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `ms` for the process to end. Returns its exit status, or
  // 128 + signal when killed by one, or -1 when it is still running.
  int Wait(int ms) {
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Kill(int sig = SIGKILL) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }

  std::string Stdout() const { return ReadFile(outPath_); }
  std::string Stderr() const { return ReadFile(errPath_); }

  // Waits up to `ms` until standard output holds `text`.
  bool WaitForStdout(const std::string &text, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static int &counter() {
    static int c = 0;
    return c;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string outPath_;
  std::string errPath_;
};

// A running server in a temporary folder: its port is read from the line it
// prints at start-up.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string &dir, const std::string &errorRate = "0",
                         const std::vector<std::string> &env = {})
      : proc_({ServerBin(), errorRate}, dir, env) {
    const std::string marker = "Server using Port #: ";
    if (proc_.WaitForStdout(marker, 5000)) {
      std::string out = proc_.Stdout();
      port_ = atoi(out.c_str() + out.find(marker) + marker.size());
    }
  }
  int port() const { return port_; }
  Process &proc() { return proc_; }

 private:
  Process proc_;
  int port_ = 0;
};

// A loopback UDP socket for hand-made datagrams.
class UdpPeer {
 public:
  explicit UdpPeer(bool ipv6 = true) : ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;

  int fd() const { return fd_; }

  // Sends to the loopback address of the peer's family on `port`.
  bool SendTo(int port, const void *data, size_t len) {
    if (ipv6_) {
      struct sockaddr_in6 a;
      memset(&a, 0, sizeof(a));
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      return sendto(fd_, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
             static_cast<ssize_t>(len);
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return sendto(fd_, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
           static_cast<ssize_t>(len);
  }
  bool SendTo(int port, const std::vector<uint8_t> &d) { return SendTo(port, d.data(), d.size()); }

  // Receives one datagram within `ms`; false on time-out. Records the
  // sender's port in lastPort().
  bool Recv(std::vector<uint8_t> *out, int ms) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0) return false;
    uint8_t buf[65536];
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n < 0) return false;
    out->assign(buf, buf + n);
    if (from.ss_family == AF_INET6) {
      lastPort_ = ntohs(reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port);
    } else {
      lastPort_ = ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port);
    }
    return true;
  }
  int lastPort() const { return lastPort_; }

 private:
  bool ipv6_;
  int fd_ = -1;
  int lastPort_ = 0;
};

// A PDU built by the project's own createPDU.
inline std::vector<uint8_t> MakePDU(uint32_t seq, flag_t flag, const std::string &payload = "") {
  uint8_t buf[kMaxPDU];
  int n = createPDU(buf, seq, flag, reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data())),
                    static_cast<int>(payload.size()));
  return std::vector<uint8_t>(buf, buf + n);
}

// The payload of a file-name request.
inline std::string FilenamePayload(uint32_t window, uint16_t bufferSize, const std::string &name) {
  std::string p(6, '\0');
  EncodeFixed32BE(reinterpret_cast<uint8_t *>(&p[0]), window);
  EncodeFixed16BE(reinterpret_cast<uint8_t *>(&p[4]), bufferSize);
  return p + name;
}

inline uint32_t Seq(const std::vector<uint8_t> &pdu) {
  return pdu.size() >= 4 ? DecodeFixed32BE(pdu.data()) : 0;
}
inline flag_t Flag(const std::vector<uint8_t> &pdu) { return pdu.size() >= 7 ? pdu[6] : 0; }
inline uint32_t Payload32(const std::vector<uint8_t> &pdu) {
  return pdu.size() >= 11 ? DecodeFixed32BE(pdu.data() + 7) : 0;
}

}  // namespace vxtest

#endif  // VORNEX_TESTS_TESTUTIL_H_
