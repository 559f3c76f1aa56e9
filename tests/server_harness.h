// Helpers for the tests that run the real server: a server whose children
// are killed with it, a hand-driven client that checks every reply the
// server sends, and a look at the server's children through /proc.

#ifndef VORNEX_TESTS_SERVER_HARNESS_H_
#define VORNEX_TESTS_SERVER_HARNESS_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "checksum.h"
#include "pdu.h"
#include "testutil.h"

namespace vxtest {

struct ProcEntry {
  pid_t pid;
  char state;  // R, S, Z, ... as /proc shows it
};

// The processes whose parent is `parent`, read from /proc/<pid>/stat.
inline std::vector<ProcEntry> ChildrenOf(pid_t parent) {
  std::vector<ProcEntry> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // "pid (comm) state ppid ...": comm may hold anything, so parse after
    // the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent) out.push_back(ProcEntry{static_cast<pid_t>(atol(e->d_name)), state});
  }
  closedir(d);
  return out;
}

// True when `pid` exists and has not ended (a zombie has ended).
inline bool Running(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z';
}

// Waits up to `ms` until `parent` has exactly `n` children (zombies count).
inline bool WaitChildCount(pid_t parent, size_t n, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (ChildrenOf(parent).size() == n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// How often `needle` occurs in `hay`.
inline size_t CountOf(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Waits up to `ms` until `text` occurs `count` times in what `read` returns.
template <typename Fn>
bool WaitForCount(Fn read, const std::string &text, size_t count, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (CountOf(read(), text) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Fails when a sanitizer in the server (or one of its children) reported an
// error on its standard error.
inline ::testing::AssertionResult NoSanitizerReport(const std::string &err) {
  for (const char *mark : {"Sanitizer", "runtime error:"}) {
    if (err.find(mark) != std::string::npos) {
      return ::testing::AssertionFailure() << "sanitizer report:\n" << err;
    }
  }
  return ::testing::AssertionSuccess();
}

// Kills the children of `parent` on destruction and waits up to 2 s for the
// parent to reap them, so no child outlives a failed assertion.
struct ChildKiller {
  pid_t parent;
  ~ChildKiller() {
    for (const ProcEntry &c : ChildrenOf(parent)) kill(c.pid, SIGKILL);
    WaitChildCount(parent, 0, 2000);
  }
};

// The server with error rate 0 in `dir`, with `env` entries ("NAME=value")
// added to its environment. On destruction its children are killed first
// (the server reaps them), then the server itself.
class Server {
 public:
  explicit Server(const std::string &dir, const std::vector<std::string> &env = {})
      : sp_(dir, "0", env) {}
  ~Server() { ChildKiller children{sp_.proc().pid()}; }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  int port() const { return sp_.port(); }
  pid_t pid() { return sp_.proc().pid(); }
  Process &proc() { return sp_.proc(); }
  std::vector<ProcEntry> children() { return ChildrenOf(pid()); }

 private:
  ServerProcess sp_;
};

// Payload of data PDU `seq` in the transfer tests: distinct bytes and
// lengths, so a payload written under another number shows in the file.
inline std::string DataFor(uint32_t seq) {
  return std::string(40 + (seq * 13) % 50, static_cast<char>('a' + seq % 26));
}

// A client speaking raw datagrams to the server over loopback. Request()
// learns the child's port from the response; data goes there afterwards.
class Client {
 public:
  Client(int serverPort, bool ipv6 = true) : peer_(ipv6), serverPort_(serverPort) {}

  // Sends a file-name request and waits for a response. Returns false when
  // none came within `ms`.
  bool Request(uint32_t window, uint16_t bufferSize, const std::string &name,
               std::vector<uint8_t> *resp, int ms = 3000) {
    peer_.SendTo(serverPort_, MakePDU(0, FLAG_FNAME, FilenamePayload(window, bufferSize, name)));
    if (!peer_.Recv(resp, ms)) return false;
    childPort_ = peer_.lastPort();
    return true;
  }

  void SendToServer(const std::vector<uint8_t> &d) { peer_.SendTo(serverPort_, d); }
  void SendToChild(const std::vector<uint8_t> &d) { peer_.SendTo(childPort_, d); }
  void SendData(uint32_t seq, const std::string &payload, flag_t flag = FLAG_DATA) {
    SendToChild(MakePDU(seq, flag, payload));
  }

  // The next datagram is a reply from the child with header sequence
  // number `seq`, flag `flag` and the 4-byte payload `value`.
  ::testing::AssertionResult ExpectReply(uint32_t seq, flag_t flag, uint32_t value, int ms = 3000) {
    std::vector<uint8_t> d;
    if (!peer_.Recv(&d, ms)) {
      return ::testing::AssertionFailure()
             << "no reply; wanted seq " << seq << " flag " << int(flag) << " value " << value;
    }
    return Check(d, seq, flag, value, 11);
  }

  // The next datagram is an EOF acknowledgement (7 bytes) with `seq`.
  ::testing::AssertionResult ExpectEofAck(uint32_t seq, int ms = 3000) {
    std::vector<uint8_t> d;
    if (!peer_.Recv(&d, ms)) {
      return ::testing::AssertionFailure() << "no EOF acknowledgement; wanted seq " << seq;
    }
    return Check(d, seq, FLAG_EOF_ACK, 0, 7);
  }

  // Nothing arrives within `ms`.
  ::testing::AssertionResult ExpectSilence(int ms = 250) {
    std::vector<uint8_t> d;
    if (peer_.Recv(&d, ms)) {
      return ::testing::AssertionFailure()
             << "unexpected datagram of " << d.size() << " bytes: seq " << Seq(d) << " flag "
             << int(Flag(d)) << " value " << Payload32(d);
    }
    return ::testing::AssertionSuccess();
  }

  int childPort() const { return childPort_; }
  UdpPeer &peer() { return peer_; }

 private:
  ::testing::AssertionResult Check(const std::vector<uint8_t> &d, uint32_t seq, flag_t flag,
                                   uint32_t value, size_t size) {
    if (in_cksum(d.data(), static_cast<int>(d.size())) != 0) {
      return ::testing::AssertionFailure() << "reply with a bad checksum";
    }
    if (peer_.lastPort() != childPort_) {
      return ::testing::AssertionFailure()
             << "reply from port " << peer_.lastPort() << ", not the child's " << childPort_;
    }
    if (d.size() != size || Seq(d) != seq || Flag(d) != flag ||
        (size == 11 && Payload32(d) != value)) {
      return ::testing::AssertionFailure()
             << "got " << d.size() << " bytes seq " << Seq(d) << " flag " << int(Flag(d))
             << " value " << Payload32(d) << "; wanted " << size << " bytes seq " << seq << " flag "
             << int(flag) << " value " << value;
    }
    return ::testing::AssertionSuccess();
  }

  UdpPeer peer_;
  int serverPort_;
  int childPort_ = 0;
};

// The entries of `dir` that the test harness did not put there itself.
inline std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n.rfind(".stdout.", 0) == 0 || n.rfind(".stderr.", 0) == 0) {
      continue;
    }
    out.push_back(n);
  }
  closedir(d);
  return out;
}

}  // namespace vxtest

#endif  // VORNEX_TESTS_SERVER_HARNESS_H_
