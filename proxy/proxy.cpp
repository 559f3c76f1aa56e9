// vornex-proxy: a seeded network between UDP clients and one target. One
// process, one epoll loop. Datagrams are received in batches straight into
// slots of a pool reserved at start-up, their fate is decided by the
// direction's Impairer, and they wait in a heap ordered by departure time
// (CLOCK_MONOTONIC, woken by a timerfd) until they are sent in batches.
// Nothing on the forwarding path allocates.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/eventlog.h"
#include "libvornex/FaultEngine.h"
#include "libvornex/dbg_print.h"
#include "libvornex/jsonline.h"
#include "pdu.h"
#include "netpath/control.h"
#include "netpath/ctlsocket.h"
#include "proxy/endpoint.h"
#include "proxy/flowtable.h"
#include "proxy/segments.h"
#include "netpath/impair.h"
#include "netpath/livepath.h"
#include "netpath/pathlog.h"
#include "proxy/options.h"
#include "netpath/pathoutputs.h"
#include "netpath/pcap.h"
#include "netpath/scenario.h"
#include "netpath/departures.h"
#include "netpath/slotpool.h"
#include "netpath/stopsignal.h"
#include "util/monoclock.h"
#include "vornex_version.h"

using vornex::dbg_flush;
using vornex::dbg_getlevel;
using vornex::dbg_print;
using vornex::dbg_setlevel;
using vornex::FaultEngine;
using vornex::JsonLine;
using vornex::WriteJsonLine;

static const size_t kSlotSize = 65536;  // the largest UDP payload fits
static const unsigned kBatch = 32;      // datagrams per recvmmsg/sendmmsg
static const size_t kCtlLen = 128;      // control buffer for the packet info and TTL
static const unsigned kMaxTcp = 32;     // TCP connections relayed at once
static const size_t kTcpBuf = 65536;    // per connection and direction
static const int kSocketBuf = 4 << 20;  // asked for each UDP socket
// A datagram that arrives with this time to live (or hop limit) or less is
// not relayed: each proxy sends a client's datagrams with one less than the
// client's first arrived with, as a router does, so that proxies aimed at
// each other pass a datagram back and forth a bounded number of times.
static const int kLastHopTtl = 1;
// Out of descriptors: the TCP listener rests this long, and the message
// saying so is repeated at most this often.
static const uint64_t kTcpRestNs = 1000000000ull;
static const uint64_t kShortageNoteNs = 10000000000ull;
// After SIGINT or SIGTERM the proxy ends within this many seconds, whatever
// its outputs do.
static const unsigned kStopGraceSec = 5;

enum eTag_t {
  eTag_Listen = 1,
  eTag_Flow = 2,
  eTag_Timer = 3,
  eTag_Signal = 4,
  eTag_TcpListen = 5,
  eTag_TcpClient = 6,
  eTag_TcpTarget = 7,
  eTag_CtlListen = 8,
  eTag_CtlClient = 9,
};

static uint64_t Tag(eTag_t kind, uint32_t index) {
  return static_cast<uint64_t>(kind) << 32 | index;
}

// A secret key for the hash of client endpoints, so that no sender can pick
// source ports that pile up in one run of the index.
static uint64_t HashKey() {
  uint64_t key = 0;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    key = MonoNs() ^ static_cast<uint64_t>(getpid()) << 32;
  }
  return key;
}

static const char *kDirName[2] = {"UP  ", "DOWN"};
static const char *kDirLong[2] = {"up   (client to target)", "down (target to client)"};

// One client and its socket towards the target.
struct Flow {
  bool used = false;
  uint32_t id = 0;
  int fd = -1;
  sockaddr_storage client{};
  sockaddr_storage target{};    // the target port last delivered to the client
  sockaddr_storage upLocal{};   // the address its socket sends from
  sockaddr_storage listenAt{};  // the proxy's address the client sends to
  uint32_t pending = 0;         // its datagrams waiting in the heap
};

// A datagram (or one copy of it) waiting for its departure.
struct Entry {
  uint64_t atNs;
  uint64_t order;  // arrival order breaks ties
  uint64_t arrivedNs;
  uint32_t slot;
  uint32_t len;
  uint32_t flow;
  uint32_t flowId;  // the flow's id: its index may be handed to another client
  uint32_t msgNum;
  uint16_t port;  // up: the target port it goes to; down: the port it came from
  uint8_t dir;
  bool intact;  // leaves as it arrived (not corrupted)
};

struct TcpConn {
  bool used = false;
  bool connecting = false;
  int fd[2] = {-1, -1};                  // client side, target side
  uint8_t *buf[2] = {nullptr, nullptr};  // read from fd[i], to be written to fd[1-i]
  size_t len[2] = {0, 0};
  size_t off[2] = {0, 0};
  bool eof[2] = {false, false};
  bool hup[2] = {false, false};      // the side hung up: nothing more is written to it
  bool watched[2] = {false, false};  // its socket is in the epoll set
  uint32_t events[2] = {0, 0};
};

class Proxy {
 public:
  explicit Proxy(const ProxyConfig &cfg)
      : cfg_(cfg), path_(cfg.path.dir, cfg.path.seed), table_(cfg.maxFlows, HashKey()) {}
  ~Proxy();
  Proxy(const Proxy &) = delete;
  Proxy &operator=(const Proxy &) = delete;

  // Opens the sockets and reserves every buffer. Returns 0, or the exit
  // status after an error line.
  int Start();
  // Runs until SIGINT or SIGTERM; returns the exit status.
  int Run();

 private:
  bool ResolveTarget();
  bool OpenListen();
  void Announce();
  void PrepareBatch(int dir, bool withControl);
  void ReceiveUp();
  void ReceiveDown(uint32_t flowIndex);
  void Arrive(int dir, uint32_t flowIndex, uint32_t slot, size_t len, uint16_t port,
              uint64_t nowNs);
  void Flush(uint64_t nowNs);
  void SendBatch(Entry *batch, unsigned n);
  void SendRun(int fd, unsigned k, bool *failed);
  void ArmTimer();
  int NewFlow(const sockaddr_storage &client, const sockaddr_storage &listenAt, int ttl,
              uint64_t nowNs);
  void NoteLastHop(uint64_t nowNs);
  void CloseFlow(uint32_t index);
  void SweepFlows(uint64_t nowNs);
  void Summary();
  void SummaryJson();
  bool TargetIsSelf();
  void NoteShortage(uint64_t nowNs, const char *what, int err);
  void TcpAccept(uint64_t nowNs);
  void TcpRest(uint64_t nowNs);
  void TcpEvent(uint32_t index, int side, uint32_t events);
  void TcpUpdate(uint32_t index);
  void TcpClose(uint32_t index);
  bool LoadScenario();
  std::string OnControl(const std::string &line);
  void NoteChange(const char *from, const std::string &command, uint64_t nowNs);
  static void Noted(void *ctx, const char *from, const std::string &command, uint64_t nowNs);
  void RunScenario(uint64_t nowNs);

  ProxyConfig cfg_;
  // The impairments, the settings in force and the counters, changed while
  // running by the control socket and the scenario's steps.
  LivePath path_;
  SlotPool pool_[2];
  DepartureHeap<Entry> heap_;
  FlowTable table_;          // clients by endpoint, in order of activity
  std::vector<Flow> flows_;  // by the table's index
  uint32_t nextFlowId_ = 1;
  uint64_t lastSweepNs_ = 0;
  uint64_t flowsRefused_ = 0, flowsEvicted_ = 0, evictedHeld_ = 0;
  uint64_t foreign_ = 0, flowsMade_ = 0, tcpMade_ = 0;
  std::vector<TcpConn> tcp_;
  uint8_t *tcpMem_ = nullptr;
  uint64_t tcpRestUntilNs_ = 0;  // the TCP listener is unwatched until then
  uint64_t shortageNoteNs_ = 0, shortageHeld_ = 0;
  uint64_t lastHop_ = 0, lastHopNoteNs_ = 0, lastHopHeld_ = 0;  // not relayed: no time to live

  sockaddr_storage targetAddr_{};
  int epfd_ = -1, listenFd_ = -1, tcpListenFd_ = -1, timerFd_ = -1, sigFd_ = -1;
  int listenPort_ = 0;
  sockaddr_storage listenAddr_{};  // as bound: the address may be the wildcard
  uint64_t armedNs_ = 0;
  PathOutputs outputs_{"vornex-proxy", cfg_.path.pcapPath, cfg_.path.eventsPath};
  int jsonFd_ = -1;     // --json: where the summary goes as JSON
  FaultEngine labels_;  // for the library's trace labels

  ControlSocket ctl_;

  // Receive and send batches, reserved once.
  mmsghdr rmsg_[kBatch];
  iovec riov_[kBatch];
  sockaddr_storage rfrom_[kBatch];
  uint8_t rctl_[kBatch][kCtlLen];
  uint32_t rslot_[kBatch];
  mmsghdr smsg_[kBatch];
  iovec siov_[kBatch];
  sockaddr_storage sto_[kBatch];
  unsigned sfirst_[kBatch], scount_[kBatch];  // runs sent as one (SendRun)
  alignas(cmsghdr) uint8_t sctl_[kBatch][CMSG_SPACE(sizeof(uint16_t))];
  bool segmentsOff_ = false;  // the kernel refused a segmented send
  Entry due_[kBatch];
};

Proxy::~Proxy() {
  ctl_.Close();
  for (Flow &fl : flows_) {
    if (fl.used) close(fl.fd);
  }
  for (uint32_t i = 0; i < tcp_.size(); i++) {
    if (tcp_[i].used) TcpClose(i);
  }
  if (jsonFd_ > STDOUT_FILENO) close(jsonFd_);
  for (int fd : {listenFd_, tcpListenFd_, timerFd_, sigFd_, epfd_}) {
    if (fd >= 0) close(fd);
  }
  free(tcpMem_);
}

bool Proxy::ResolveTarget() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  std::string port = std::to_string(cfg_.targetPort);
  int rc = getaddrinfo(cfg_.targetHost.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    fprintf(stderr,
            "vornex-proxy: cannot resolve TARGET-HOST '%s': %s\nTry 'vornex-proxy -h' for help.\n",
            cfg_.targetHost.c_str(), gai_strerror(rc));
    return false;
  }
  memcpy(&targetAddr_, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

static void SetBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuf, sizeof kSocketBuf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuf, sizeof kSocketBuf);
}

// A socket of `type` bound to `addr`; -1 on failure with errno set.
static int BoundSocket(const sockaddr_storage &addr, int type) {
  int fd = socket(addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1, off = 0;
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), LenOf(addr)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool Proxy::OpenListen() {
  sockaddr_storage at{};
  if (cfg_.bindAddr.empty()) {
    sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&at);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0) {
      at = sockaddr_storage{};
      sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&at);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      close(probe);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(cfg_.bindAddr.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      fprintf(stderr, "vornex-proxy: cannot resolve --bind address '%s': %s\n",
              cfg_.bindAddr.c_str(), gai_strerror(rc));
      return false;
    }
    memcpy(&at, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
  }
  // With port 0 the TCP listener must get the port the system gave the UDP
  // socket; another program may hold it for TCP, so a few tries.
  for (int attempt = 0; attempt < 20; attempt++) {
    SetPort(&at, static_cast<uint16_t>(cfg_.listenPort));
    listenFd_ = BoundSocket(at, SOCK_DGRAM);
    if (listenFd_ < 0) {
      fprintf(stderr, "vornex-proxy: cannot listen on UDP port %d: %s\n", cfg_.listenPort,
              strerror(errno));
      return false;
    }
    sockaddr_storage got{};
    socklen_t gl = sizeof got;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&got), &gl);
    listenPort_ = PortOf(got);
    listenAddr_ = got;
    if (!cfg_.tcp) break;
    SetPort(&at, static_cast<uint16_t>(listenPort_));
    tcpListenFd_ = BoundSocket(at, SOCK_STREAM);
    if (tcpListenFd_ >= 0 && listen(tcpListenFd_, 16) == 0) break;
    if (tcpListenFd_ >= 0) close(tcpListenFd_);
    tcpListenFd_ = -1;
    if (cfg_.listenPort != 0) {
      dbg_print(-1, "vornex-proxy: cannot listen on TCP port %d (%s); relaying UDP only\n",
                listenPort_, strerror(errno));
      break;
    }
    close(listenFd_);
    listenFd_ = -1;
  }
  if (listenFd_ < 0) {
    fprintf(stderr, "vornex-proxy: found no port free for both UDP and TCP\n");
    return false;
  }
  SetBuffers(listenFd_);
  int on = 1;
  if (at.ss_family == AF_INET6) {
    setsockopt(listenFd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    setsockopt(listenFd_, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
  } else {
    setsockopt(listenFd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  // Also on an IPv6 socket, for the IPv4 datagrams it hears.
  setsockopt(listenFd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  return true;
}

// Reads and checks the --scenario file; false after an error line.
bool Proxy::LoadScenario() {
  if (cfg_.path.scenarioPath.empty()) return true;
  std::string text, why;
  if (!ReadScenarioFile(cfg_.path.scenarioPath, &text, &why)) {
    fprintf(stderr, "vornex-proxy: cannot read --scenario file '%s': %s\n",
            VisibleText(cfg_.path.scenarioPath).c_str(), why.c_str());
    return false;
  }
  std::string err;
  if (!path_.LoadScenario(text, cfg_.path.scenarioPath, &err)) {
    fprintf(stderr, "vornex-proxy: %s\n", err.c_str());
    return false;
  }
  return true;
}

int Proxy::Start() {
  if (!LoadScenario()) return 2;
  if (!ResolveTarget()) return 2;
  for (int d = 0; d < 2; d++) {
    if (!pool_[d].Init(cfg_.path.dir[d].limit + kBatch + 1, kSlotSize)) {
      fprintf(stderr, "vornex-proxy: cannot reserve memory for --limit %u\n",
              cfg_.path.dir[d].limit);
      return 1;
    }
  }
  heap_.Reserve(static_cast<size_t>(cfg_.path.dir[0].limit) + cfg_.path.dir[1].limit);
  flows_.resize(table_.capacity());
  tcp_.resize(kMaxTcp);
  tcpMem_ = static_cast<uint8_t *>(malloc(static_cast<size_t>(kMaxTcp) * 2 * kTcpBuf));
  if (tcpMem_ == nullptr) {
    fprintf(stderr, "vornex-proxy: out of memory\n");
    return 1;
  }
  for (unsigned i = 0; i < kMaxTcp; i++) {
    tcp_[i].buf[0] = tcpMem_ + (2 * static_cast<size_t>(i)) * kTcpBuf;
    tcp_[i].buf[1] = tcpMem_ + (2 * static_cast<size_t>(i) + 1) * kTcpBuf;
  }
  if (!cfg_.path.pcapPath.empty() && !outputs_.pcap().Open(cfg_.path.pcapPath.c_str())) {
    fprintf(stderr, "vornex-proxy: cannot write --pcap file '%s': %s\n", cfg_.path.pcapPath.c_str(),
            strerror(errno));
    return 2;
  }
  if (cfg_.jsonPath == "-") {
    jsonFd_ = STDOUT_FILENO;
  } else if (!cfg_.jsonPath.empty()) {
    jsonFd_ = open(cfg_.jsonPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (jsonFd_ < 0) {
      fprintf(stderr, "vornex-proxy: cannot open --json file '%s': %s\n", cfg_.jsonPath.c_str(),
              strerror(errno));
      return 2;
    }
  }
  if (!OpenListen()) return 1;
  if (TargetIsSelf()) {
    fprintf(stderr,
            "vornex-proxy: TARGET-HOST '%s' port %d is this proxy's own listening address; "
            "every datagram would come back to it\nTry 'vornex-proxy -h' for help.\n",
            cfg_.targetHost.c_str(), cfg_.targetPort);
    return 2;
  }
  if (!cfg_.path.eventsPath.empty()) {
    char details[96];
    snprintf(details, sizeof details, "\"seed\":%ld,\"listen_port\":%d,\"target_port\":%d",
             cfg_.path.seed, listenPort_, cfg_.targetPort);
    if (!outputs_.events().Open(cfg_.path.eventsPath.c_str(), "proxy", details)) {
      fprintf(stderr, "vornex-proxy: cannot write --events file '%s': %s\n",
              cfg_.path.eventsPath.c_str(), strerror(errno));
      return 2;
    }
  }

  signal(SIGPIPE, SIG_IGN);
  sigFd_ = StopSignalsOpen(kStopGraceSec);
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // Departures are due to the microsecond: no timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (sigFd_ < 0 || timerFd_ < 0 || epfd_ < 0) {
    fprintf(stderr, "vornex-proxy: cannot set up the event loop: %s\n", strerror(errno));
    return 1;
  }
  struct {
    int fd;
    eTag_t tag;
  } initial[] = {{listenFd_, eTag_Listen},
                 {timerFd_, eTag_Timer},
                 {sigFd_, eTag_Signal},
                 {tcpListenFd_, eTag_TcpListen}};
  for (const auto &i : initial) {
    if (i.fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Tag(i.tag, 0);
    epoll_ctl(epfd_, EPOLL_CTL_ADD, i.fd, &ev);
  }
  if (!cfg_.path.controlPath.empty()) {
    std::string err;
    auto handler = [this](const std::string &line) { return OnControl(line); };
    if (!ctl_.Open(cfg_.path.controlPath, epfd_, Tag(eTag_CtlListen, 0), Tag(eTag_CtlClient, 0),
                   handler, &err)) {
      fprintf(stderr, "vornex-proxy: cannot open --control socket '%s': %s\n",
              cfg_.path.controlPath.c_str(), err.c_str());
      return 2;
    }
  }
  for (unsigned i = 0; i < kBatch; i++) {
    memset(&rmsg_[i], 0, sizeof rmsg_[i]);
    memset(&smsg_[i], 0, sizeof smsg_[i]);
  }
  Announce();
  // Scenario times count from here, when the proxy is ready.
  path_.SetStart(MonoNs());
  ArmTimer();
  // With --json on standard output the port line is JSON as well, so that
  // standard output holds nothing else.
  if (cfg_.jsonPath == "-") {
    printf("{\"program\":\"vornex-proxy\",\"event\":\"listening\",\"port\":%d}\n", listenPort_);
  } else {
    printf("Proxy using Port #: %d\n", listenPort_);
  }
  if (fflush(stdout) != 0) {
    fprintf(stderr, "vornex-proxy: cannot write standard output: %s\n", strerror(errno));
    outputs_.MarkFailed();
  }
  return 0;
}

static void FormatProb(char *out, size_t cap, double p) { snprintf(out, cap, "%g", p); }

void Proxy::Announce() {
  char host[INET6_ADDRSTRLEN] = "?";
  const void *addr = targetAddr_.ss_family == AF_INET
                         ? static_cast<const void *>(
                               &reinterpret_cast<const sockaddr_in *>(&targetAddr_)->sin_addr)
                         : static_cast<const void *>(
                               &reinterpret_cast<const sockaddr_in6 *>(&targetAddr_)->sin6_addr);
  inet_ntop(targetAddr_.ss_family, addr, host, sizeof host);
  dbg_print(0, "** PROXY - port %d to %s port %d, seed %ld%s **\n", listenPort_, host,
            cfg_.targetPort, cfg_.path.seed, tcpListenFd_ >= 0 ? ", TCP relayed" : "");
  for (int d = 0; d < 2; d++) {
    const ImpairSettings &s = cfg_.path.dir[d];
    char loss[32], corrupt[32], dup[32], reorder[32];
    FormatProb(loss, sizeof loss, s.loss);
    FormatProb(corrupt, sizeof corrupt, s.corrupt);
    FormatProb(dup, sizeof dup, s.duplicate);
    FormatProb(reorder, sizeof reorder, s.reorder);
    dbg_print(0,
              "** PROXY - %s: loss %s corrupt %s duplicate %s delay %.3f ms jitter %.3f ms (%s) "
              "reorder %s gap %u rate %llu bit/s limit %u",
              kDirName[d], loss, corrupt, dup, static_cast<double>(s.delayNs) / 1e6,
              static_cast<double>(s.jitterNs) / 1e6, DistName(s.dist), reorder, s.gap,
              static_cast<unsigned long long>(s.rateBitsPerSec), s.limit);
    if (s.geOn) {
      dbg_print(0, " gemodel %g,%g,%g,%g", s.geP, s.geR, s.geBadLoss, s.geGoodLoss);
    }
    if (s.corruptUndetected > 0) {
      char undetected[32];
      FormatProb(undetected, sizeof undetected, s.corruptUndetected);
      dbg_print(0, " corrupt-undetected %s", undetected);
    }
    if (s.HasExactLists()) {
      dbg_print(0, " lists: drop %zu flip %zu dup %zu delay %zu",
                s.dropList.size() + s.dropSel.size(), s.flipList.size() + s.flipSel.size(),
                s.dupList.size() + s.dupSel.size(), s.delayList.size() + s.delaySel.size());
    }
    dbg_print(0, " **\n");
  }
}

// Whether the target is the proxy's own listening socket. The target's
// address is this host's when a socket can be bound to it.
bool Proxy::TargetIsSelf() {
  sockaddr_storage probe = targetAddr_;
  SetPort(&probe, 0);
  int fd = BoundSocket(probe, SOCK_DGRAM);
  bool local = fd >= 0;
  if (fd >= 0) close(fd);
  return ReachesListener(listenAddr_, targetAddr_, local);
}

// Reports that no socket could be opened for `what`, at most once per
// kShortageNoteNs: at the descriptor limit every datagram of a new client
// fails alike.
void Proxy::NoteShortage(uint64_t nowNs, const char *what, int err) {
  if (shortageNoteNs_ != 0 && nowNs - shortageNoteNs_ < kShortageNoteNs) {
    shortageHeld_++;
    return;
  }
  dbg_print(-1,
            "vornex-proxy: cannot open a socket for %s: %s (%llu more since the last such "
            "message; the next comes in 10 s at the earliest)\n",
            what, strerror(err), static_cast<unsigned long long>(shortageHeld_));
  shortageNoteNs_ = nowNs;
  shortageHeld_ = 0;
}

int Proxy::NewFlow(const sockaddr_storage &client, const sockaddr_storage &listenAt, int ttl,
                   uint64_t nowNs) {
  if (table_.full()) {
    // Room for the newcomer: the client heard from least recently goes.
    uint32_t old = table_.Oldest();
    dbg_print(2, "** FLOW %u: evicted for a new client **\n", flows_[old].id);
    flowsEvicted_++;
    evictedHeld_ += flows_[old].pending;
    CloseFlow(old);
  }
  sockaddr_storage local{};
  local.ss_family = targetAddr_.ss_family;
  int fd = BoundSocket(local, SOCK_DGRAM);
  if (fd < 0) {
    NoteShortage(nowNs, "a new client", errno);
    return -1;
  }
  SetBuffers(fd);
  if (ttl > kLastHopTtl) {
    int left = ttl - 1;
    if (targetAddr_.ss_family == AF_INET6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &left, sizeof left);
    }
    setsockopt(fd, IPPROTO_IP, IP_TTL, &left, sizeof left);
  }
  uint32_t f = table_.Insert(client, nowNs);
  Flow &fl = flows_[f];
  fl.used = true;
  fl.id = nextFlowId_++;
  fl.fd = fd;
  fl.client = client;
  fl.target = targetAddr_;
  fl.listenAt = listenAt;
  fl.pending = 0;
  socklen_t ll = sizeof fl.upLocal;
  getsockname(fd, reinterpret_cast<sockaddr *>(&fl.upLocal), &ll);
  {
    // Bound to the wildcard: the pcap shows the target's own address (the
    // one the system sends from for a loopback target).
    uint16_t port = PortOf(fl.upLocal);
    fl.upLocal = targetAddr_;
    SetPort(&fl.upLocal, port);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Tag(eTag_Flow, f);
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  flowsMade_++;
  if (dbg_getlevel() >= 2) {
    char h[INET6_ADDRSTRLEN] = "?";
    const void *a =
        client.ss_family == AF_INET
            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&client)->sin_addr)
            : static_cast<const void *>(
                  &reinterpret_cast<const sockaddr_in6 *>(&client)->sin6_addr);
    inet_ntop(client.ss_family, a, h, sizeof h);
    dbg_print(2, "** FLOW %u: new client %s port %u **\n", fl.id, h, PortOf(client));
  }
  return static_cast<int>(f);
}

// Closes flow `index`'s socket and takes it out of the table. Datagrams of
// it still waiting in the heap are dropped when due (their flow id no
// longer matches).
void Proxy::CloseFlow(uint32_t index) {
  Flow &fl = flows_[index];
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fl.fd, nullptr);
  close(fl.fd);
  fl.used = false;
  fl.fd = -1;
  fl.pending = 0;
  table_.Remove(index);
}

void Proxy::SweepFlows(uint64_t nowNs) {
  if (nowNs - lastSweepNs_ < 1000000000ull) return;
  lastSweepNs_ = nowNs;
  uint64_t idle = static_cast<uint64_t>(cfg_.idleSec) * 1000000000ull;
  // From the flow heard from least recently, up to the first still active.
  // One with datagrams still held counts as active; each flow is seen at
  // most once.
  for (uint32_t f = table_.Oldest(); f != FlowTable::kNone; f = table_.Oldest()) {
    if (nowNs - table_.LastActive(f) < idle) break;
    if (flows_[f].pending != 0) {
      table_.Touch(f, nowNs);
      continue;
    }
    dbg_print(2, "** FLOW %u: idle, closed **\n", flows_[f].id);
    CloseFlow(f);
  }
}

// The packet info of a received datagram: the local address it was sent to.
static void LocalAddrOf(const msghdr &m, int port, sockaddr_storage *out) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&m), c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      *out = sockaddr_storage{};
      sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(out);
      a->sin6_family = AF_INET6;
      a->sin6_addr = pi.ipi6_addr;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      return;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      *out = sockaddr_storage{};
      sockaddr_in *a = reinterpret_cast<sockaddr_in *>(out);
      a->sin_family = AF_INET;
      a->sin_addr = pi.ipi_addr;
      a->sin_port = htons(static_cast<uint16_t>(port));
      return;
    }
  }
}

// The time to live (IPv4) or hop limit (IPv6) a received datagram arrived
// with, or -1 when the system did not tell.
static int TtlOf(const msghdr &m) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&m), c)) {
    bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL;
    bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT;
    if ((v4 || v6) && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int ttl;
      memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      return ttl;
    }
  }
  return -1;
}

// Counts a datagram not relayed for its time to live, and says so at most
// once per kShortageNoteNs.
void Proxy::NoteLastHop(uint64_t nowNs) {
  lastHop_++;
  if (lastHopNoteNs_ != 0 && nowNs - lastHopNoteNs_ < kShortageNoteNs) {
    lastHopHeld_++;
    return;
  }
  dbg_print(-1,
            "vornex-proxy: a datagram arrived with no time to live left and was not relayed "
            "(%llu in all; proxies aimed at each other?)\n",
            static_cast<unsigned long long>(lastHop_));
  lastHopNoteNs_ = nowNs;
  lastHopHeld_ = 0;
}

// Takes a slot of direction `dir`'s pool for each message of the receive
// batch and points the message at it; the packet-info control buffer is
// wanted only on the listening socket.
void Proxy::PrepareBatch(int dir, bool withControl) {
  for (unsigned i = 0; i < kBatch; i++) {
    rslot_[i] = pool_[dir].Take();
    riov_[i].iov_base = pool_[dir].At(rslot_[i]);
    riov_[i].iov_len = kSlotSize;
    msghdr &m = rmsg_[i].msg_hdr;
    m.msg_name = &rfrom_[i];
    m.msg_namelen = sizeof rfrom_[i];
    m.msg_iov = &riov_[i];
    m.msg_iovlen = 1;
    m.msg_control = withControl ? rctl_[i] : nullptr;
    m.msg_controllen = withControl ? kCtlLen : 0;
    m.msg_flags = 0;
  }
}

void Proxy::ReceiveUp() {
  for (int round = 0; round < 8; round++) {
    const unsigned n = kBatch;
    PrepareBatch(eDir_Up, true);
    int got = recvmmsg(listenFd_, rmsg_, n, MSG_DONTWAIT, nullptr);
    uint64_t now = MonoNs();
    unsigned used = got > 0 ? static_cast<unsigned>(got) : 0;
    for (unsigned i = 0; i < used; i++) {
      const sockaddr_storage &from = rfrom_[i];
      int ttl = TtlOf(rmsg_[i].msg_hdr);
      if (ttl >= 0 && ttl <= kLastHopTtl) {
        NoteLastHop(now);
        pool_[eDir_Up].Unref(rslot_[i]);
        continue;
      }
      uint32_t found = table_.Find(from);
      int f = found == FlowTable::kNone ? -1 : static_cast<int>(found);
      if (f < 0) {
        sockaddr_storage at{};
        at.ss_family = from.ss_family;
        LocalAddrOf(rmsg_[i].msg_hdr, listenPort_, &at);
        f = NewFlow(from, at, ttl, now);
      }
      if (f < 0) {
        flowsRefused_++;
        pool_[eDir_Up].Unref(rslot_[i]);
        continue;
      }
      // It goes to the port the client has last heard the target from.
      Flow &fl = flows_[static_cast<size_t>(f)];
      table_.Touch(static_cast<uint32_t>(f), now);
      Arrive(eDir_Up, static_cast<uint32_t>(f), rslot_[i], rmsg_[i].msg_len, PortOf(fl.target),
             now);
    }
    for (unsigned i = used; i < n; i++) pool_[eDir_Up].Unref(rslot_[i]);
    Flush(now);
    if (used < n) break;
  }
}

void Proxy::ReceiveDown(uint32_t flowIndex) {
  Flow &fl = flows_[flowIndex];
  for (int round = 0; round < 8; round++) {
    const unsigned n = kBatch;
    PrepareBatch(eDir_Down, false);
    int got = recvmmsg(fl.fd, rmsg_, n, MSG_DONTWAIT, nullptr);
    uint64_t now = MonoNs();
    unsigned used = got > 0 ? static_cast<unsigned>(got) : 0;
    for (unsigned i = 0; i < used; i++) {
      const sockaddr_storage &from = rfrom_[i];
      if (!SameHost(from, targetAddr_)) {
        foreign_++;
        pool_[eDir_Down].Unref(rslot_[i]);
        continue;
      }
      table_.Touch(flowIndex, now);
      Arrive(eDir_Down, flowIndex, rslot_[i], rmsg_[i].msg_len, PortOf(from), now);
    }
    for (unsigned i = used; i < n; i++) pool_[eDir_Down].Unref(rslot_[i]);
    Flush(now);
    if (used < n) break;
  }
}

// Every datagram's fate is settled here, in one call to Decide, and acted on
// right after.
void Proxy::Arrive(int dir, uint32_t flowIndex, uint32_t slot, size_t len, uint16_t port,
                   uint64_t nowNs) {
  if (path_.NextStepNs() != 0) RunScenario(nowNs);
  uint8_t *data = pool_[dir].At(slot);
  if (outputs_.events().open() && !outputs_.events().Spill()) outputs_.EventsFailed(errno);
  Fate f = pathDecide(&path_, labels_, outputs_.events().log(), dir, data, len, nowNs);
  if (outputs_.events().open() && outputs_.events().log()->failed) outputs_.EventsFailed(errno);
  if (f.dropped != eDrop_None) {
    pool_[dir].Unref(slot);
    return;
  }
  for (int c = 0; c < f.copies; c++) {
    if (c > 0) pool_[dir].Ref(slot);
    Entry e;
    e.atNs = f.sendAtNs;
    e.arrivedNs = nowNs;
    e.slot = slot;
    e.len = static_cast<uint32_t>(len);
    e.flow = flowIndex;
    e.flowId = flows_[flowIndex].id;
    e.msgNum = f.msgNum;
    e.port = port;
    e.dir = static_cast<uint8_t>(dir);
    e.intact = !f.corrupted;
    heap_.Push(e);
    path_.Held(dir);
    flows_[flowIndex].pending++;
  }
}

void Proxy::SendBatch(Entry *batch, unsigned n) {
  unsigned i = 0;
  while (i < n) {
    // A run of entries leaving through one socket.
    const Entry &first = batch[i];
    int fd = first.dir == eDir_Up ? flows_[first.flow].fd : listenFd_;
    unsigned k = 0;
    while (i + k < n) {
      const Entry &e = batch[i + k];
      int efd = e.dir == eDir_Up ? flows_[e.flow].fd : listenFd_;
      if (efd != fd) break;
      Flow &fl = flows_[e.flow];
      sockaddr_storage &to = sto_[k];
      to = e.dir == eDir_Up ? fl.target : fl.client;
      if (e.dir == eDir_Up) SetPort(&to, e.port);
      siov_[k].iov_base = pool_[e.dir].At(e.slot);
      siov_[k].iov_len = e.len;
      k++;
    }
    bool failed[kBatch] = {};
    SendRun(fd, k, failed);
    struct timespec wall;
    if (outputs_.pcap().open()) clock_gettime(CLOCK_REALTIME, &wall);
    uint64_t now = MonoNs();
    for (unsigned j = 0; j < k; j++) {
      Entry &e = batch[i + j];
      Flow &fl = flows_[e.flow];
      path_.Sent(e.dir, !failed[j], now > e.arrivedNs ? now - e.arrivedNs : 0);
      if (dbg_getlevel() >= 3) {
        dbg_print(3, "%s MSG# %3u LEFT after %.3f ms%s\n", kDirName[e.dir], e.msgNum,
                  static_cast<double>(now - e.arrivedNs) / 1e6, failed[j] ? " - SEND FAILED" : "");
      }
      if (e.dir == eDir_Down && !failed[j] && e.intact && e.port != PortOf(fl.target)) {
        // The client has now heard the target from this port: its next
        // datagrams go there (a server that answers from a new socket).
        // Only a reply delivered as sent counts: a client given a damaged
        // one repeats its request, which belongs where the first went.
        dbg_print(2, "** FLOW %u: target answers from port %u, following **\n", fl.id, e.port);
        SetPort(&fl.target, e.port);
      }
      if (outputs_.pcap().open() && !failed[j]) {
        const sockaddr_storage &src = e.dir == eDir_Up ? fl.upLocal : fl.listenAt;
        const sockaddr_storage &dst = e.dir == eDir_Up ? sto_[j] : fl.client;
        errno = 0;
        if (!outputs_.pcap().Write(src, dst, pool_[e.dir].At(e.slot), e.len, wall.tv_sec,
                                   wall.tv_nsec)) {
          outputs_.PcapFailed(errno);
        }
      }
      pool_[e.dir].Unref(e.slot);
      fl.pending--;
    }
    i += k;
  }
}

// Sends datagrams [0, k) of sto_/siov_ through `fd`, a run to one
// destination as the segments of one send where the kernel takes them, and
// marks in `failed` each datagram that could not be sent.
void Proxy::SendRun(int fd, unsigned k, bool *failed) {
  const unsigned most = cfg_.gso && !segmentsOff_ ? kMaxSegments : 1;
  const unsigned runs = SegmentRuns(siov_, sto_, k, most, kMaxSegmentedBytes, sfirst_, scount_);
  for (unsigned r = 0; r < runs; r++) {
    msghdr &m = smsg_[r].msg_hdr;
    m.msg_name = &sto_[sfirst_[r]];
    m.msg_namelen = LenOf(sto_[sfirst_[r]]);
    m.msg_iov = &siov_[sfirst_[r]];
    m.msg_iovlen = scount_[r];
    m.msg_flags = 0;
    m.msg_control = nullptr;
    m.msg_controllen = 0;
    if (scount_[r] > 1) {
      memset(sctl_[r], 0, sizeof sctl_[r]);
      m.msg_control = sctl_[r];
      m.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr *c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = static_cast<uint16_t>(siov_[sfirst_[r]].iov_len);
      memcpy(CMSG_DATA(c), &size, sizeof size);
    }
  }
  unsigned done = 0;
  while (done < runs) {
    int sent = sendmmsg(fd, smsg_ + done, runs - done, MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent > 0) {
      done += static_cast<unsigned>(sent);
      continue;
    }
    const unsigned r = done;
    if (scount_[r] > 1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
      // This socket or its route refuses segmented sends (an older kernel,
      // a datagram over the route's MTU, no checksum offload): from here on
      // every datagram goes on its own.
      if (!segmentsOff_) {
        dbg_print(1, "** segmented send refused (%s): sending datagrams one by one **\n",
                  strerror(errno));
      }
      segmentsOff_ = true;
      for (unsigned j = 0; j < scount_[r]; j++) {
        msghdr one{};
        one.msg_name = &sto_[sfirst_[r] + j];
        one.msg_namelen = LenOf(sto_[sfirst_[r] + j]);
        one.msg_iov = &siov_[sfirst_[r] + j];
        one.msg_iovlen = 1;
        ssize_t w;
        do {
          w = sendmsg(fd, &one, MSG_DONTWAIT);
        } while (w < 0 && errno == EINTR);
        if (w < 0) failed[sfirst_[r] + j] = true;
      }
    } else {
      // This one could not be sent; go on with the rest.
      for (unsigned j = 0; j < scount_[r]; j++) failed[sfirst_[r] + j] = true;
    }
    done++;
  }
}

void Proxy::Flush(uint64_t nowNs) {
  for (;;) {
    unsigned n = 0;
    while (n < kBatch && !heap_.empty() && heap_.Top().atNs <= nowNs) {
      Entry e;
      heap_.Pop(&e);
      if (flows_[e.flow].used && flows_[e.flow].id == e.flowId) {
        due_[n++] = e;
      } else {
        // Its client was evicted while it waited.
        pool_[e.dir].Unref(e.slot);
        path_.Discarded(e.dir);
      }
    }
    if (n == 0) break;
    SendBatch(due_, n);
  }
  ArmTimer();
}

void Proxy::ArmTimer() {
  uint64_t want = heap_.NextNs();
  uint64_t step = path_.NextStepNs();
  if (step != 0 && (want == 0 || step < want)) want = step;
  if (want == armedNs_) return;
  itimerspec its{};
  if (want != 0) {
    its.it_value.tv_sec = static_cast<time_t>(want / 1000000000ull);
    its.it_value.tv_nsec = static_cast<long>(want % 1000000000ull);
  }
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &its, nullptr);
  armedNs_ = want;
}

// At the descriptor limit a pending connection keeps the listener
// readable: it is left unwatched for kTcpRestNs rather than woken for at
// once, again and again. The connection waits in the queue meanwhile.
void Proxy::TcpRest(uint64_t nowNs) {
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = Tag(eTag_TcpListen, 0);
  epoll_ctl(epfd_, EPOLL_CTL_MOD, tcpListenFd_, &ev);
  tcpRestUntilNs_ = nowNs + kTcpRestNs;
}

void Proxy::TcpAccept(uint64_t nowNs) {
  for (;;) {
    int c = accept4(tcpListenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        NoteShortage(nowNs, "a TCP connection", errno);
        TcpRest(nowNs);
      }
      return;
    }
    unsigned slot = 0;
    while (slot < kMaxTcp && tcp_[slot].used) slot++;
    if (slot == kMaxTcp) {
      dbg_print(-1, "vornex-proxy: %u TCP connections already relayed; one refused\n", kMaxTcp);
      close(c);
      continue;
    }
    sockaddr_storage to = targetAddr_;
    SetPort(&to, static_cast<uint16_t>(cfg_.targetPort));
    int t = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (t < 0) {
      NoteShortage(nowNs, "a TCP connection", errno);
      close(c);
      continue;
    }
    if (connect(t, reinterpret_cast<sockaddr *>(&to), LenOf(to)) != 0 && errno != EINPROGRESS) {
      dbg_print(0, "vornex-proxy: TCP connection to the target failed: %s\n", strerror(errno));
      close(t);
      close(c);
      continue;
    }
    TcpConn &tc = tcp_[slot];
    tc.used = true;
    tc.connecting = true;
    tc.fd[0] = c;
    tc.fd[1] = t;
    tc.len[0] = tc.len[1] = tc.off[0] = tc.off[1] = 0;
    tc.eof[0] = tc.eof[1] = false;
    tc.hup[0] = tc.hup[1] = false;
    tc.events[0] = tc.events[1] = 0;
    for (int s = 0; s < 2; s++) {
      epoll_event ev{};
      ev.events = 0;
      ev.data.u64 = Tag(s == 0 ? eTag_TcpClient : eTag_TcpTarget, slot);
      epoll_ctl(epfd_, EPOLL_CTL_ADD, tc.fd[s], &ev);
      tc.watched[s] = true;
    }
    tcpMade_++;
    dbg_print(2, "** TCP %u: relayed to the target **\n", slot);
    TcpUpdate(slot);
  }
}

void Proxy::TcpUpdate(uint32_t index) {
  TcpConn &tc = tcp_[index];
  for (int s = 0; s < 2; s++) {
    uint32_t want = 0;
    bool ready = !tc.connecting || s == 0;
    if (ready && !tc.eof[s] && tc.len[s] == 0 && !tc.connecting) want |= EPOLLIN;
    if (tc.len[1 - s] > tc.off[1 - s]) want |= EPOLLOUT;
    if (s == 1 && tc.connecting) want |= EPOLLOUT;
    if (tc.hup[s] && want == 0) {
      // A socket that hung up reports so at every wait, whatever is asked
      // of it: it is watched again only when something is wanted of it.
      if (tc.watched[s]) epoll_ctl(epfd_, EPOLL_CTL_DEL, tc.fd[s], nullptr);
      tc.watched[s] = false;
      tc.events[s] = 0;
      continue;
    }
    if (!tc.watched[s]) {
      epoll_event ev{};
      ev.events = want;
      ev.data.u64 = Tag(s == 0 ? eTag_TcpClient : eTag_TcpTarget, index);
      epoll_ctl(epfd_, EPOLL_CTL_ADD, tc.fd[s], &ev);
      tc.watched[s] = true;
      tc.events[s] = want;
      continue;
    }
    if (want != tc.events[s]) {
      epoll_event ev{};
      ev.events = want;
      ev.data.u64 = Tag(s == 0 ? eTag_TcpClient : eTag_TcpTarget, index);
      epoll_ctl(epfd_, EPOLL_CTL_MOD, tc.fd[s], &ev);
      tc.events[s] = want;
    }
  }
}

void Proxy::TcpClose(uint32_t index) {
  TcpConn &tc = tcp_[index];
  for (int s = 0; s < 2; s++) {
    if (tc.fd[s] >= 0) {
      if (tc.watched[s]) epoll_ctl(epfd_, EPOLL_CTL_DEL, tc.fd[s], nullptr);
      close(tc.fd[s]);
    }
    tc.fd[s] = -1;
    tc.watched[s] = false;
  }
  tc.used = false;
  dbg_print(2, "** TCP %u: closed **\n", index);
}

void Proxy::TcpEvent(uint32_t index, int side, uint32_t events) {
  TcpConn &tc = tcp_[index];
  if (!tc.used) return;
  if (side == 1 && tc.connecting) {
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(tc.fd[1], SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
      dbg_print(0, "vornex-proxy: TCP connection to the target failed: %s\n", strerror(err));
      TcpClose(index);
      return;
    }
    if ((events & EPOLLOUT) == 0) return;
    tc.connecting = false;
  }
  if ((events & EPOLLERR) != 0) {
    // Reset, or failed otherwise: nothing more passes this side, and what
    // waits for it or comes from it would be cut anyway. The relay ends.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(tc.fd[side], SOL_SOCKET, SO_ERROR, &err, &el);
    dbg_print(2, "** TCP %u: the %s side failed: %s **\n", index, side == 0 ? "client" : "target",
              strerror(err));
    TcpClose(index);
    return;
  }
  if ((events & EPOLLHUP) != 0) tc.hup[side] = true;
  // Read what this side sent, when its buffer is free.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !tc.eof[side] && tc.len[side] == 0 &&
      !tc.connecting) {
    ssize_t n = read(tc.fd[side], tc.buf[side], kTcpBuf);
    if (n > 0) {
      tc.len[side] = static_cast<size_t>(n);
      tc.off[side] = 0;
    } else if (n == 0) {
      tc.eof[side] = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      TcpClose(index);
      return;
    }
  }
  // Write towards each side what the other sent.
  for (int from = 0; from < 2; from++) {
    int to = 1 - from;
    while (tc.len[from] > tc.off[from]) {
      ssize_t w = send(tc.fd[to], tc.buf[from] + tc.off[from], tc.len[from] - tc.off[from],
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        tc.off[from] += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
      TcpClose(index);
      return;
    }
    if (tc.len[from] == tc.off[from]) {
      tc.len[from] = tc.off[from] = 0;
      if (tc.eof[from]) shutdown(tc.fd[to], SHUT_WR);
    }
  }
  if (tc.eof[0] && tc.eof[1] && tc.len[0] == 0 && tc.len[1] == 0) {
    TcpClose(index);
    return;
  }
  TcpUpdate(index);
}

// One command from the control socket, answered in one line of JSON.
std::string Proxy::OnControl(const std::string &line) {
  return pathControl(&path_, line, MonoNs(), Noted, this);
}

// Runs the scenario's steps due by `nowNs`.
void Proxy::RunScenario(uint64_t nowNs) {
  pathRunScenario(&path_, "vornex-proxy", cfg_.path.scenarioPath, nowNs, Noted, this);
}

void Proxy::Noted(void *ctx, const char *from, const std::string &command, uint64_t nowNs) {
  static_cast<Proxy *>(ctx)->NoteChange(from, command, nowNs);
}

// Writes a change of the settings, in force from now on, to the trace and
// the event log.
void Proxy::NoteChange(const char *from, const std::string &command, uint64_t nowNs) {
  if (outputs_.events().open() && !outputs_.events().Spill()) outputs_.EventsFailed(errno);
  pathNoteControl(outputs_.events().log(), from, command, nowNs, path_.startNs());
  if (outputs_.events().open() && outputs_.events().log()->failed) outputs_.EventsFailed(errno);
}

void Proxy::Summary() {
  dbg_print(0, "vornex-proxy summary (seed %ld)\n", cfg_.path.seed);
  for (int d = 0; d < 2; d++) pathSummaryLine(kDirLong[d], path_.counters(d), path_.held(d));
  dbg_print(
      0,
      "  clients %llu (refused %llu, evicted %llu holding %llu datagrams), datagrams from "
      "other hosts %llu, TCP %llu\n",
      static_cast<unsigned long long>(flowsMade_), static_cast<unsigned long long>(flowsRefused_),
      static_cast<unsigned long long>(flowsEvicted_), static_cast<unsigned long long>(evictedHeld_),
      static_cast<unsigned long long>(foreign_), static_cast<unsigned long long>(tcpMade_));
  dbg_flush();
}

// The summary as one JSON line, with the same counts as the text.
void Proxy::SummaryJson() {
  if (jsonFd_ < 0) return;
  JsonLine line;
  line.Str("program", "vornex-proxy");
  line.Int("pid", getpid());
  line.Int("seed", cfg_.path.seed);
  for (int d = 0; d < 2; d++) {
    line.Open(d == 0 ? "up" : "down");
    DirCountersJson(path_.counters(d), path_.held(d), &line);
    line.Close();
  }
  line.Uint("clients", flowsMade_);
  line.Uint("refused", flowsRefused_);
  line.Uint("evicted", flowsEvicted_);
  line.Uint("evicted_held", evictedHeld_);
  line.Uint("foreign", foreign_);
  line.Uint("tcp", tcpMade_);
  fflush(stdout);
  if (!WriteJsonLine(jsonFd_, &line)) {
    outputs_.Failed("--json", jsonFd_ == STDOUT_FILENO ? "standard output" : cfg_.jsonPath, errno);
  }
}

int Proxy::Run() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epfd_, events, 64, 1000);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "vornex-proxy: epoll_wait: %s\n", strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; i++) {
      uint64_t tag = events[i].data.u64;
      uint32_t kind = static_cast<uint32_t>(tag >> 32);
      uint32_t index = static_cast<uint32_t>(tag);
      switch (kind) {
        case eTag_Listen:
          ReceiveUp();
          break;
        case eTag_Flow:
          if (index < flows_.size() && flows_[index].used) ReceiveDown(index);
          break;
        case eTag_Timer: {
          uint64_t expirations;
          ssize_t r = read(timerFd_, &expirations, sizeof expirations);
          (void)r;
          armedNs_ = 0;
          break;
        }
        case eTag_Signal: {
          if (StopSignalRead(sigFd_) != 0) {
            Summary();
            SummaryJson();
            return outputs_.Close(MonoNs() + PathOutputs::kDrainNs) ? 0 : 3;
          }
          break;
        }
        case eTag_TcpListen:
          TcpAccept(MonoNs());
          break;
        case eTag_TcpClient:
        case eTag_TcpTarget:
          TcpEvent(index, kind == eTag_TcpClient ? 0 : 1, events[i].events);
          break;
        case eTag_CtlListen:
          ctl_.OnListen();
          break;
        case eTag_CtlClient:
          ctl_.OnClient(index, events[i].events);
          break;
        default:
          break;
      }
    }
    uint64_t now = MonoNs();
    RunScenario(now);
    Flush(now);
    outputs_.Pump(now);
    SweepFlows(now);
    if (tcpRestUntilNs_ != 0 && now >= tcpRestUntilNs_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = Tag(eTag_TcpListen, 0);
      epoll_ctl(epfd_, EPOLL_CTL_MOD, tcpListenFd_, &ev);
      tcpRestUntilNs_ = 0;
    }
  }
}

int main(int argc, char **argv) {
  ProxyConfig cfg;
  std::string err;
  eParseResult_t r = ParseProxyArgs(argc, argv, &cfg, &err);
  if (r == eParse_Help) {
    fputs(ProxyUsage(), stdout);
    return 0;
  }
  if (r == eParse_Version) {
    printf("vornex-proxy %s\n", VORNEX_VERSION);
    return 0;
  }
  if (r == eParse_Error) {
    fprintf(stderr, "vornex-proxy: %s\nTry 'vornex-proxy -h' for help.\n", err.c_str());
    return 2;
  }
  dbg_setlevel(cfg.path.debug);
  Proxy proxy(cfg);
  int rc = proxy.Start();
  if (rc != 0) return rc;
  return proxy.Run();
}
