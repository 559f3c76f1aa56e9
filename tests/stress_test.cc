// The real server under load: a flood of file-name requests and junk at its
// port, the cap on children alive at once, 64 transfers at once over a lossy
// link, a client killed in the middle of its transfer, and one whole
// transfer checked by valgrind. Each scenario is a test of its own so that
// CTest runs the slow ones (children that wait 10 s) side by side.

#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu.h"
#include "server.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// `n` bytes from a generator seeded with `seed`.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Resident and peak resident memory of a process, in KiB.
struct Memory {
  long rssKiB = -1;
  long hwmKiB = -1;
};

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = atol(line.c_str() + 6);
  }
  return m;
}

// The receive queue of the UDP socket bound to `port`, from /proc/net: bytes
// waiting, and datagrams the kernel dropped because the queue was full.
struct UdpQueue {
  bool found = false;
  long waiting = 0;
  long drops = 0;
};

UdpQueue UdpQueueOf(int port) {
  UdpQueue q;
  char portHex[8];
  snprintf(portHex, sizeof(portHex), ":%04X", port);
  for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (f.size() < 13) continue;
      const std::string &local = f[1];
      if (local.size() < 5 || local.compare(local.size() - 5, 5, portHex) != 0) continue;
      size_t colon = f[4].find(':');
      if (colon == std::string::npos) continue;
      q.found = true;
      q.waiting += strtol(f[4].c_str() + colon + 1, nullptr, 16);
      q.drops += atol(f[12].c_str());
    }
  }
  return q;
}

// Waits up to `ms` until the server's port has nothing waiting to be read,
// so that the next batch cannot overflow its queue.
bool WaitQueueEmpty(int port, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    UdpQueue q = UdpQueueOf(port);
    if (q.found && q.waiting == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The child of `parent` that holds `path` open, or -1.
pid_t ChildWithOpenFile(pid_t parent, const std::string &path) {
  for (const ProcEntry &c : ChildrenOf(parent)) {
    std::string fdDir = "/proc/" + std::to_string(c.pid) + "/fd";
    DIR *d = opendir(fdDir.c_str());
    if (d == nullptr) continue;
    bool holds = false;
    while (struct dirent *e = readdir(d)) {
      char target[PATH_MAX];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) holds = true;
    }
    closedir(d);
    if (holds) return c.pid;
  }
  return -1;
}

// A server started as `prefix... server errorRate` in `dir` (the prefix runs
// it under a checker). Its children are killed before it on destruction.
class RunningServer {
 public:
  RunningServer(const std::string &dir, const std::string &errorRate,
                const std::vector<std::string> &prefix = {}, int startMs = 5000)
      : proc_(Argv(prefix, errorRate), dir) {
    const std::string marker = "Server using Port #: ";
    if (proc_.WaitForStdout(marker, startMs)) {
      std::string out = proc_.Stdout();
      port_ = atoi(out.c_str() + out.find(marker) + marker.size());
    }
  }
  ~RunningServer() {
    for (const ProcEntry &c : ChildrenOf(proc_.pid())) kill(c.pid, SIGKILL);
    WaitChildCount(proc_.pid(), 0, 5000);
  }
  RunningServer(const RunningServer &) = delete;
  RunningServer &operator=(const RunningServer &) = delete;

  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  Process &proc() { return proc_; }
  bool alive() { return proc_.Wait(0) == -1; }
  std::vector<ProcEntry> children() const { return ChildrenOf(proc_.pid()); }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> prefix,
                                       const std::string &errorRate) {
    prefix.push_back(ServerBin());
    prefix.push_back(errorRate);
    return prefix;
  }
  Process proc_;
  int port_ = 0;
};

// Many loopback sockets, half IPv4 and half IPv6, each its own source port.
class PeerSet {
 public:
  explicit PeerSet(size_t n) {
    for (size_t i = 0; i < n; i++) peers_.push_back(std::make_unique<UdpPeer>(i % 2 == 0));
  }
  size_t size() const { return peers_.size(); }
  UdpPeer &operator[](size_t i) { return *peers_[i]; }

  // Hands every datagram that reaches a peer to `on(peerIndex, datagram,
  // fromPort)` until none has come for `quietMs`, or `maxMs` have passed.
  void Drain(int quietMs, int maxMs,
             const std::function<void(size_t, const std::vector<uint8_t> &, int)> &on) {
    std::vector<struct pollfd> pfds;
    for (const auto &p : peers_) pfds.push_back({p->fd(), POLLIN, 0});
    auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    while (Clock::now() < deadline) {
      if (poll(pfds.data(), pfds.size(), quietMs) <= 0) return;
      for (size_t i = 0; i < pfds.size(); i++) {
        if ((pfds[i].revents & POLLIN) == 0) continue;
        std::vector<uint8_t> d;
        while (peers_[i]->Recv(&d, 0)) on(i, d, peers_[i]->lastPort());
      }
    }
  }

 private:
  std::vector<std::unique_ptr<UdpPeer>> peers_;
};

// A file-name response that accepts the file.
bool Accepted(const std::vector<uint8_t> &d) {
  return d.size() == 11 && Flag(d) == FLAG_FNAME_RESP && Payload32(d) == 0;
}

// Makes the child at `childPort` end at once: its EOF handshake, both of
// the client's datagrams sent ahead (the child reads the second when it
// waits for the answer to its acknowledgement).
void EndChild(UdpPeer *peer, int childPort) {
  peer->SendTo(childPort, MakePDU(1, FLAG_EOF));
  peer->SendTo(childPort, MakePDU(2, FLAG_EOF_ACK));
}

// Sends one request from each of `peers` (in batches that the server's
// queue can hold) and returns the child port that accepted each, or 0 for
// a request not accepted. When `refusedWith` is given it receives, for each
// peer, the error number the server itself answered with, or 0.
std::vector<int> RequestFromEach(PeerSet *peers, int serverPort, const std::string &prefix,
                                 std::vector<uint32_t> *refusedWith = nullptr) {
  if (refusedWith != nullptr) refusedWith->assign(peers->size(), 0);
  std::vector<int> childPort(peers->size(), 0);
  const size_t kBatch = 16;
  for (size_t i = 0; i < peers->size(); i++) {
    (*peers)[i].SendTo(serverPort,
                       MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, prefix + std::to_string(i))));
    if (i % kBatch == kBatch - 1 || i + 1 == peers->size()) {
      EXPECT_TRUE(WaitQueueEmpty(serverPort, 3000));
    }
  }
  peers->Drain(1000, 10000, [&](size_t i, const std::vector<uint8_t> &d, int from) {
    if (Accepted(d)) childPort[i] = from;
    if (refusedWith != nullptr && from == serverPort && Flag(d) == FLAG_FNAME_RESP) {
      (*refusedWith)[i] = Payload32(d);
    }
  });
  return childPort;
}

size_t CountAnswered(const std::vector<int> &childPort) {
  return static_cast<size_t>(
      std::count_if(childPort.begin(), childPort.end(), [](int p) { return p != 0; }));
}

// Junk for the server's port: each entry is one malformed or refused
// request; none may create a file, crash the parent or leave a child behind.
std::vector<std::vector<uint8_t>> JunkDatagrams(const std::string &escapeName) {
  std::vector<std::vector<uint8_t>> junk;
  std::vector<uint8_t> good = MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, "junk"));
  junk.push_back({});            // empty
  junk.push_back({FLAG_FNAME});  // one byte
  junk.push_back(std::vector<uint8_t>(good.begin(), good.begin() + kHeaderLen - 1));
  std::vector<uint8_t> badSum = good;
  badSum[kHeaderLen] ^= 0x01;  // the checksum no longer holds
  junk.push_back(badSum);
  junk.push_back(MakePDU(0, FLAG_DATA, "not a request"));
  junk.push_back(MakePDU(0x80000000u, FLAG_FNAME, FilenamePayload(4, 100, "highseq")));
  junk.push_back(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, "")));  // no name
  junk.push_back(MakePDU(0, FLAG_FNAME, FilenamePayload(0, 100, "zero-window")));
  junk.push_back(MakePDU(0, FLAG_FNAME, FilenamePayload(1u << 20, 1400, "huge")));
  junk.push_back(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, std::string(200, 'n'))));
  junk.push_back(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, "../" + escapeName)));
  junk.push_back(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, "/tmp/" + escapeName)));
  std::string noise = RandomBytes(4000, 7);
  junk.push_back(std::vector<uint8_t>(noise.begin(), noise.begin() + 1407));
  junk.push_back(std::vector<uint8_t>(noise.begin(), noise.end()));  // longer than any PDU
  return junk;
}

std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// One small transfer by hand: request, one data PDU, EOF handshake; the file
// then holds the payload.
void ExpectGoodTransfer(int port, const std::string &dir, const std::string &name) {
  Client c(port);
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 100, name, &resp)) << "no answer to a good request";
  ASSERT_TRUE(Accepted(resp));
  c.SendData(0, "after the flood");
  EXPECT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  c.SendData(1, "", FLAG_EOF);
  EXPECT_TRUE(c.ExpectEofAck(2));
  c.SendData(2, "", FLAG_EOF_ACK);
  EXPECT_TRUE(c.ExpectEofAck(3));
  EXPECT_EQ(ReadFile(dir + "/" + name), "after the flood");
}

// A burst of 2,000 valid requests from 200 source ports, mixed with junk,
// each batch sent once the last has been read. The children wait for data
// that never comes and end together 10 s later.
TEST(StressTest, RequestFloodKeepsParentUpWithinChildCapAndBoundedMemory) {
  auto start = Clock::now();
  TempDir dir;
  RunningServer server(dir.path(), "0");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();

  // Warm up the parent's paths once, then take its memory as the baseline.
  ExpectGoodTransfer(server.port(), dir.path(), "warm-up");
  ASSERT_TRUE(WaitChildCount(server.pid(), 0, 5000));
  Memory before = MemoryOf(server.pid());
  ASSERT_GT(before.rssKiB, 0);

  const size_t kValid = 2000;
  const size_t kJunkPerBatch = 10;
  const size_t kValidPerBatch = 40;
  const std::string escape = BaseName(dir.path()) + "-escape";
  std::vector<std::vector<uint8_t>> junk = JunkDatagrams(escape);
  PeerSet peers(200);
  UdpPeer junkPeer;
  size_t maxChildren = 0;
  size_t junkSent = 0;
  auto floodStart = Clock::now();
  for (size_t i = 0; i < kValid; i++) {
    std::string name = "f-" + std::to_string(i % 64);
    peers[i % peers.size()].SendTo(server.port(),
                                   MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, name)));
    if (i % kValidPerBatch != kValidPerBatch - 1) continue;
    for (size_t j = 0; j < kJunkPerBatch; j++) {
      junkPeer.SendTo(server.port(), junk[junkSent++ % junk.size()]);
    }
    ASSERT_TRUE(WaitQueueEmpty(server.port(), 5000)) << "the parent stopped reading";
    maxChildren = std::max(maxChildren, server.children().size());
  }
  double floodSeconds = SecondsSince(floodStart);
  UdpQueue q = UdpQueueOf(server.port());
  EXPECT_EQ(q.drops, 0) << "requests were lost before the parent read them";
  EXPECT_TRUE(server.alive()) << server.proc().Stderr();

  // Children are counted by the ports they answer from: a request repeated
  // by its client is answered again by the same child.
  std::set<int> acceptedPorts;
  std::set<int> waitingPorts;
  size_t refusedByServer = 0;
  auto sort = [&](const std::vector<uint8_t> &d, int from) {
    if (Flag(d) != FLAG_FNAME_RESP) return;
    uint32_t err = Payload32(d);
    if (from == server.port()) {
      EXPECT_EQ(err, static_cast<uint32_t>(EAGAIN));
      refusedByServer++;
    } else if (err == 0) {
      acceptedPorts.insert(from);
    } else if (err == EACCES || err == EBUSY) {
      // A name outside the folder, or one another child is receiving: the
      // child answers and then waits 10 s like any whose file failed to
      // open; the other refusals end at once.
      waitingPorts.insert(from);
    }
  };
  peers.Drain(1000, 10000, [&](size_t, const std::vector<uint8_t> &d, int from) { sort(d, from); });
  std::vector<uint8_t> d;
  while (junkPeer.Recv(&d, 0)) sort(d, junkPeer.lastPort());
  size_t accepted = acceptedPorts.size();
  size_t refusedWaiting = waitingPorts.size();
  EXPECT_LE(maxChildren, static_cast<size_t>(kMaxChildren));
  EXPECT_GT(accepted, 0u);
  // Before the first of them gives up, the children that wait fill the cap
  // exactly; every request after that is refused with EAGAIN. One writer
  // per name: 64 names, 64 transfers.
  if (floodSeconds < 8) {
    EXPECT_LE(accepted, 64u);
    EXPECT_EQ(accepted + refusedWaiting, static_cast<size_t>(kMaxChildren));
    EXPECT_GT(refusedByServer, 0u);
  }

  // All end about 10 s after their request and are reaped: no zombie.
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 20000)) << server.children().size() << " left";
  EXPECT_TRUE(server.alive()) << server.proc().Stderr();

  // The count of children came back to zero: a full cap is served again.
  PeerSet wave(kMaxChildren);
  std::vector<int> childPort = RequestFromEach(&wave, server.port(), "w-");
  EXPECT_EQ(CountAnswered(childPort), static_cast<size_t>(kMaxChildren));
  for (size_t i = 0; i < wave.size(); i++) {
    if (childPort[i] != 0) EndChild(&wave[i], childPort[i]);
  }
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 10000));
  ExpectGoodTransfer(server.port(), dir.path(), "good");

  // No junk request created a file, here or outside.
  EXPECT_FALSE(FileExists("/tmp/" + escape));
  for (const std::string &n : ListDir(dir.path())) {
    EXPECT_TRUE(n.rfind("f-", 0) == 0 || n.rfind("w-", 0) == 0 || n == "good" || n == "warm-up")
        << "unexpected file " << n;
  }

  Memory after = MemoryOf(server.pid());
  printf(
      "parent memory: VmRSS %ld -> %ld KiB, VmHWM %ld -> %ld KiB; flood of %zu requests "
      "and %zu junk in %.2f s; %zu accepted, %zu refused and waiting, %zu refused by the "
      "server, at most %zu children seen; %.1f s in all\n",
      before.rssKiB, after.rssKiB, before.hwmKiB, after.hwmKiB, kValid, junkSent, floodSeconds,
      accepted, refusedWaiting, refusedByServer, maxChildren, SecondsSince(start));
  // A leak of a few bytes per request would show over 2,000 of them.
  const long kSlackKiB = 2048;
  EXPECT_LE(after.rssKiB, before.rssKiB + kSlackKiB);
  EXPECT_LE(after.hwmKiB, before.hwmKiB + kSlackKiB);
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

// Requests beyond the cap are refused with EAGAIN while it is full; a slot
// freed by a child that ends is taken by the next request (a retry).
TEST(StressTest, RequestsBeyondChildCapAreRefusedUntilAChildEnds) {
  TempDir dir;
  RunningServer server(dir.path(), "0");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();

  PeerSet peers(kMaxChildren + 32);
  std::vector<uint32_t> refusedWith;
  std::vector<int> childPort = RequestFromEach(&peers, server.port(), "cap-", &refusedWith);
  EXPECT_EQ(UdpQueueOf(server.port()).drops, 0) << "requests were lost before the parent read them";
  EXPECT_EQ(CountAnswered(childPort), static_cast<size_t>(kMaxChildren));
  for (size_t i = 0; i < peers.size(); i++) {
    if (childPort[i] == 0) {
      EXPECT_EQ(refusedWith[i], static_cast<uint32_t>(EAGAIN)) << i;
    }
  }
  EXPECT_EQ(server.children().size(), static_cast<size_t>(kMaxChildren));
  EXPECT_TRUE(server.alive());

  size_t first = 0;
  size_t refused = peers.size();
  for (size_t i = 0; i < peers.size(); i++) {
    if (childPort[i] != 0 && first == 0) first = i + 1;
    if (childPort[i] == 0 && refused == peers.size()) refused = i;
  }
  ASSERT_NE(first, 0u);
  ASSERT_NE(refused, peers.size());
  EXPECT_FALSE(FileExists(dir.file("cap-" + std::to_string(refused))));

  // One child ends; the refused client's retry now gets a child of its own.
  EndChild(&peers[first - 1], childPort[first - 1]);
  ASSERT_TRUE(WaitChildCount(server.pid(), kMaxChildren - 1, 5000));
  Client retry(server.port(), refused % 2 == 0);
  std::vector<uint8_t> resp;
  ASSERT_TRUE(retry.Request(4, 100, "cap-" + std::to_string(refused), &resp));
  EXPECT_TRUE(Accepted(resp));
  EXPECT_TRUE(FileExists(dir.file("cap-" + std::to_string(refused))));
  EndChild(&retry.peer(), retry.childPort());

  for (size_t i = first; i < peers.size(); i++) {
    if (childPort[i] != 0) EndChild(&peers[i], childPort[i]);
  }
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 10000)) << server.children().size() << " left";
  EXPECT_TRUE(server.alive());
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

// 64 clients at once, each dropping or garbling a tenth of what it sends,
// against a server that does the same with its replies.
TEST(StressTest, SixtyFourLossyTransfersAtOnceAreByteExact) {
  auto start = Clock::now();
  TempDir serverDir;
  TempDir clientDir;
  RunningServer server(serverDir.path(), "0.1");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();

  const int kClients = 64;
  const size_t kFileBytes = 200 * 1024;
  std::vector<std::string> data;
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kClients; i++) {
    data.push_back(RandomBytes(kFileBytes, 1000 + i));
    WriteFile(clientDir.file("src-" + std::to_string(i)), data.back());
  }
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<Process>(
        std::vector<std::string>{ClientBin(), "-e", "0.1", "src-" + std::to_string(i),
                                 i % 2 == 0 ? "127.0.0.1" : "::1", std::to_string(server.port()),
                                 "dst-" + std::to_string(i)},
        clientDir.path()));
  }
  auto deadline = Clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < kClients; i++) {
    int ms = static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    EXPECT_EQ(clients[i]->Wait(ms), 0) << "client " << i << ": " << clients[i]->Stderr();
    EXPECT_TRUE(ReadFile(serverDir.file("dst-" + std::to_string(i))) == data[i])
        << "dst-" << i << " differs from what was sent";
  }
  double transferSeconds = SecondsSince(start);
  EXPECT_TRUE(server.alive()) << server.proc().Stderr();
  // Children of lost responses wait 10 s; then every one is reaped.
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 20000)) << server.children().size() << " left";
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
  printf("64 transfers of %zu bytes done after %.2f s; all children reaped after %.2f s\n",
         kFileBytes, transferSeconds, SecondsSince(start));
}

// A client killed with SIGKILL in the middle of its transfer: its child
// gives up after 10 s of silence and is reaped, the file holds an in-order
// prefix of what was sent, and the transfers around it finish intact.
TEST(StressTest, KilledClientLeavesOthersIntactAndItsChildIsReaped) {
  auto start = Clock::now();
  TempDir serverDir;
  TempDir clientDir;
  RunningServer server(serverDir.path(), "0");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();

  // Small PDUs and a small window keep the victim busy for a while.
  const std::string victimData = RandomBytes(16 << 20, 1);
  WriteFile(clientDir.file("victim"), victimData);
  const std::string victimPath = serverDir.file("victim");
  Process victim(
      {ClientBin(), "-w", "8", "-b", "200", "victim", "::1", std::to_string(server.port())},
      clientDir.path());
  auto grown = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < grown && ReadFile(victimPath).size() < 64 * 1024) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(ReadFile(victimPath).size(), 64u * 1024) << victim.Stderr();

  const int kOthers = 4;
  std::vector<std::string> data;
  std::vector<std::unique_ptr<Process>> others;
  for (int i = 0; i < kOthers; i++) {
    data.push_back(RandomBytes(1 << 20, 100 + i));
    WriteFile(clientDir.file("other-" + std::to_string(i)), data.back());
    others.push_back(std::make_unique<Process>(
        std::vector<std::string>{ClientBin(), "-b", "200", "other-" + std::to_string(i),
                                 "127.0.0.1", std::to_string(server.port())},
        clientDir.path()));
  }
  // The others have their children (their files exist) when the victim dies.
  auto opened = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < kOthers; i++) {
    while (Clock::now() < opened && !FileExists(serverDir.file("other-" + std::to_string(i)))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  pid_t victimChild = ChildWithOpenFile(server.pid(), victimPath);
  ASSERT_GT(victimChild, 0) << "no child holds " << victimPath;
  ASSERT_EQ(victim.Wait(0), -1) << "the victim finished before it could be killed";
  victim.Kill(SIGKILL);
  EXPECT_EQ(victim.Wait(2000), 128 + SIGKILL);
  auto killedAt = Clock::now();

  for (int i = 0; i < kOthers; i++) {
    EXPECT_EQ(others[i]->Wait(60000), 0) << "other-" << i << ": " << others[i]->Stderr();
    EXPECT_TRUE(ReadFile(serverDir.file("other-" + std::to_string(i))) == data[i])
        << "other-" << i << " differs from what was sent";
  }

  // The victim's child ends on its own and is reaped.
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until && Running(victimChild)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Running(victimChild)) << "the victim's child is still running";
  double childSeconds = SecondsSince(killedAt);
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 3000)) << server.children().size() << " left";
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(victimChild) + "/stat"), "") << "not reaped";
  EXPECT_TRUE(server.alive()) << server.proc().Stderr();

  std::string got = ReadFile(victimPath);
  EXPECT_LT(got.size(), victimData.size());
  EXPECT_TRUE(victimData.compare(0, got.size(), got) == 0)
      << "the victim's file is not a prefix of what it sent";
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
  printf("victim killed after %zu of %zu bytes; its child ended %.2f s later; %.1f s in all\n",
         got.size(), victimData.size(), childSeconds, SecondsSince(start));
}

// The path of `prog` on PATH, or "" when it is not there.
std::string FindOnPath(const std::string &prog) {
  const char *path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/" + prog;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The number after `label` in a valgrind log (commas allowed), or -1.
long ValgrindNumber(const std::string &log, const std::string &label) {
  size_t at = log.find(label);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (size_t i = at + label.size(); i < log.size(); i++) {
    if (log[i] == ',' || log[i] == ' ') continue;
    if (log[i] < '0' || log[i] > '9') break;
    digits += log[i];
  }
  return digits.empty() ? -1 : atol(digits.c_str());
}

// One whole transfer with the server under valgrind: the child that served
// it reports no memory error and leaks nothing. What it still holds at exit
// by design (the poll set and the reorder buffer) counts as reachable, not
// as an error.
TEST(StressTest, WholeTransferUnderValgrindHasNoErrorOrLeakInChild) {
  if (kSanitized) GTEST_SKIP() << "valgrind cannot run a sanitizer build";
  std::string valgrind = FindOnPath("valgrind");
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";

  auto start = Clock::now();
  TempDir serverDir;
  TempDir clientDir;
  RunningServer server(
      serverDir.path(), "0",
      {valgrind, "--trace-children=yes", "--error-exitcode=1", "--leak-check=full",
       "--errors-for-leak-kinds=definite,indirect", "--log-file=" + serverDir.path() + "/vg.%p"},
      60000);
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();

  const std::string data = RandomBytes(300 * 1024, 5);
  WriteFile(clientDir.file("payload"), data);
  Process client({ClientBin(), "payload", "127.0.0.1", std::to_string(server.port()), "stored"},
                 clientDir.path());
  EXPECT_EQ(client.Wait(60000), 0) << client.Stderr();
  EXPECT_TRUE(ReadFile(serverDir.file("stored")) == data) << "the stored file differs";

  // The child's log is complete once it holds the error summary.
  const std::string parentLog = "vg." + std::to_string(server.pid());
  std::string childLog;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (childLog.empty() && Clock::now() < deadline) {
    for (const std::string &n : ListDir(serverDir.path())) {
      if (n.rfind("vg.", 0) != 0 || n == parentLog) continue;
      std::string log = ReadFile(serverDir.file(n));
      if (log.find("ERROR SUMMARY:") != std::string::npos) childLog = log;
    }
    if (childLog.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(childLog.empty()) << "no complete valgrind log of the child";
  EXPECT_NE(childLog.find("ERROR SUMMARY: 0 errors"), std::string::npos) << childLog;
  bool allFreed = childLog.find("All heap blocks were freed") != std::string::npos;
  if (!allFreed) {
    EXPECT_EQ(ValgrindNumber(childLog, "definitely lost:"), 0) << childLog;
    EXPECT_EQ(ValgrindNumber(childLog, "indirectly lost:"), 0) << childLog;
    EXPECT_EQ(ValgrindNumber(childLog, "possibly lost:"), 0) << childLog;
  }
  // The parent, still running, has reported no error so far either.
  std::string parent = ReadFile(serverDir.file(parentLog));
  EXPECT_EQ(parent.find("Invalid "), std::string::npos) << parent;
  EXPECT_EQ(parent.find("uninitialised"), std::string::npos) << parent;
  EXPECT_TRUE(server.alive());
  printf("child under valgrind: %ld bytes still reachable at exit; %.1f s in all\n",
         allFreed ? 0 : ValgrindNumber(childLog, "still reachable:"), SecondsSince(start));
}

// One address cannot take every child: its share is kMaxChildrenPerAddress
// (more than the 64 transfers at once that must work from one address), the
// requests beyond it are refused with EAGAIN, and another address is still
// served.
TEST(StressTest, OneAddressGetsItsShareAndOthersAreStillServed) {
  TempDir dir;
  RunningServer server(dir.path(), "0");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();

  const size_t kPeers = kMaxChildrenPerAddress + 8;
  std::vector<std::unique_ptr<UdpPeer>> v6;
  for (size_t i = 0; i < kPeers; i++) v6.push_back(std::make_unique<UdpPeer>(true));
  const size_t kBatch = 16;
  for (size_t i = 0; i < kPeers; i++) {
    v6[i]->SendTo(server.port(),
                  MakePDU(0, FLAG_FNAME, FilenamePayload(4, 100, "share-" + std::to_string(i))));
    if (i % kBatch == kBatch - 1 || i + 1 == kPeers) {
      ASSERT_TRUE(WaitQueueEmpty(server.port(), 3000));
    }
  }
  std::vector<int> childPort(kPeers, 0);
  size_t refused = 0;
  for (size_t i = 0; i < kPeers; i++) {
    std::vector<uint8_t> d;
    ASSERT_TRUE(v6[i]->Recv(&d, 3000)) << "request " << i << " was not answered";
    if (Accepted(d)) {
      childPort[i] = v6[i]->lastPort();
    } else {
      EXPECT_EQ(v6[i]->lastPort(), server.port());
      EXPECT_EQ(Payload32(d), static_cast<uint32_t>(EAGAIN));
      refused++;
    }
  }
  EXPECT_EQ(CountAnswered(childPort), static_cast<size_t>(kMaxChildrenPerAddress));
  EXPECT_EQ(refused, kPeers - kMaxChildrenPerAddress);

  // Another address (IPv4 loopback) still gets a child while ::1 has its
  // share.
  Client other(server.port(), /*ipv6=*/false);
  std::vector<uint8_t> resp;
  ASSERT_TRUE(other.Request(4, 100, "other", &resp));
  EXPECT_TRUE(Accepted(resp));
  EndChild(&other.peer(), other.childPort());
  for (size_t i = 0; i < kPeers; i++) {
    if (childPort[i] != 0) EndChild(v6[i].get(), childPort[i]);
  }
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 10000)) << server.children().size() << " left";
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

}  // namespace
}  // namespace vxtest
