// vornex-link: two network namespaces joined through a TUN device in each,
// with a seeded network between them. One process, one epoll loop: each
// packet read from one end's device goes into a slot of a pool reserved at
// start-up, its fate is decided by the direction's impairments, and it waits
// in a heap ordered by departure time (CLOCK_MONOTONIC, woken by a timerfd)
// until it is written to the other end's device. Nothing on the forwarding
// path allocates.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <string>
#include <vector>

#include "client/eventlog.h"
#include "libvornex/FaultEngine.h"
#include "libvornex/dbg_print.h"
#include "link/children.h"
#include "link/ippacket.h"
#include "link/netconf.h"
#include "link/netns.h"
#include "link/offload.h"
#include "link/options.h"
#include "netpath/ctlsocket.h"
#include "netpath/departures.h"
#include "netpath/livepath.h"
#include "netpath/pathlog.h"
#include "netpath/pathoutputs.h"
#include "netpath/pcap.h"
#include "netpath/slotpool.h"
#include "netpath/stopsignal.h"
#include "util/monoclock.h"
#include "vornex_version.h"

using vornex::dbg_flush;
using vornex::dbg_getlevel;
using vornex::dbg_print;
using vornex::dbg_setlevel;
using vornex::FaultEngine;

static const char kDevice[] = "vornex0";
// The device's header and the largest IP packet (or run of TCP segments).
static const size_t kSlotSize = kTunHeaderLen + 65536;
static const unsigned kBatch = 64;  // packets read per device and wakeup
// A command still running this long after it was told to end is killed.
static const uint64_t kGraceNs = 2000000000ull;
// After SIGINT or SIGTERM the link ends within this many seconds, whatever
// its commands and outputs do.
static const unsigned kStopGraceSec = 10;

enum eTag_t {
  eTag_Tun = 1,
  eTag_Timer = 2,
  eTag_Signal = 3,
  eTag_CtlListen = 4,
  eTag_CtlClient = 5,
  eTag_Stop = 6,
};

static uint64_t Tag(eTag_t kind, uint32_t index) {
  return static_cast<uint64_t>(kind) << 32 | index;
}

static const char *kSide[2] = {"left", "right"};
static const char *kDirLong[2] = {"up   (left to right)", "down (right to left)"};

// A packet (or one copy of it) waiting for its departure.
struct Entry {
  uint64_t atNs;
  uint64_t order;
  uint64_t arrivedNs;
  uint32_t slot;
  uint32_t len;
  uint32_t msgNum;
  uint8_t dir;
};

class Link {
 public:
  explicit Link(const LinkConfig &cfg) : cfg_(cfg), path_(cfg.path.dir, cfg.path.seed) {}
  ~Link();
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Makes the namespaces and devices, reserves every buffer and starts the
  // commands. Returns 0, or the exit status after an error line.
  int Start();
  // Runs until both commands have ended; returns the exit status.
  int Run();

 private:
  bool LoadScenario();
  bool OpenOutputs();
  bool MakeEnd(int side, std::string *err);
  bool MakeNamespaces(std::string *err);
  void Receive(int dir);
  void Arrive(int dir, uint32_t slot, size_t len, uint64_t nowNs);
  void Flush(uint64_t nowNs);
  void ArmTimer();
  void RunScenario(uint64_t nowNs);
  std::string OnControl(const std::string &line);
  void UpdateOffload();
  void NoteChange(const char *from, const std::string &command, uint64_t nowNs);
  static void Noted(void *ctx, const char *from, const std::string &command, uint64_t nowNs);
  void OnChildExit();
  void EndCommands(int sig, uint64_t nowNs);
  void Announce();
  void Summary();

  LinkConfig cfg_;
  LivePath path_;
  SlotPool pool_[2];
  DepartureHeap<Entry> heap_;
  int tun_[2] = {-1, -1};
  int ns_[2] = {-1, -1};  // the left and right network namespaces
  bool userns_ = false;   // made in a user namespace of our own
  int epfd_ = -1, timerFd_ = -1, sigFd_ = -1, stopFd_ = -1;
  uint64_t armedNs_ = 0;
  bool offload_ = false;  // the devices may hand over runs of TCP segments
  PathOutputs outputs_{"vornex-link", cfg_.path.pcapPath, cfg_.path.eventsPath};
  FaultEngine labels_;
  ControlSocket ctl_;

  pid_t pid_[2] = {-1, -1};
  pid_t keeper_ = -1;  // the init of the commands' PID namespace
  bool running_[2] = {false, false};
  bool toldToEnd_[2] = {false, false};  // by the link: its status does not count
  int firstFailure_ = 0;                // the exit code of the first command that failed
  int endSignal_ = 0;                   // SIGINT or SIGTERM, when the link was told to end
  uint64_t killAtNs_ = 0;               // commands still running then are killed
};

Link::~Link() {
  ctl_.Close();
  for (int fd : {tun_[0], tun_[1], ns_[0], ns_[1], timerFd_, sigFd_, stopFd_, epfd_}) {
    if (fd >= 0) close(fd);
  }
}

bool Link::LoadScenario() {
  const std::string &file = cfg_.path.scenarioPath;
  if (file.empty()) return true;
  std::string text, why;
  if (!ReadScenarioFile(file, &text, &why)) {
    fprintf(stderr, "vornex-link: cannot read --scenario file '%s': %s\n",
            VisibleText(file).c_str(), why.c_str());
    return false;
  }
  std::string err;
  if (!path_.LoadScenario(text, file, &err)) {
    fprintf(stderr, "vornex-link: %s\n", err.c_str());
    return false;
  }
  return true;
}

bool Link::OpenOutputs() {
  const PathOptions &o = cfg_.path;
  if (!o.pcapPath.empty() && !outputs_.pcap().Open(o.pcapPath.c_str())) {
    fprintf(stderr, "vornex-link: cannot write --pcap file '%s': %s\n", o.pcapPath.c_str(),
            strerror(errno));
    return false;
  }
  if (!o.eventsPath.empty()) {
    char details[64];
    snprintf(details, sizeof details, "\"seed\":%ld,\"mtu\":%u", o.seed, cfg_.mtu);
    if (!outputs_.events().Open(o.eventsPath.c_str(), "link", details)) {
      fprintf(stderr, "vornex-link: cannot write --events file '%s': %s\n", o.eventsPath.c_str(),
              strerror(errno));
      return false;
    }
  }
  return true;
}

// Sets up the end `side` in the namespace the process is in: its device,
// loopback, addresses and routes.
bool Link::MakeEnd(int side, std::string *err) {
  tun_[side] = OpenTun(kDevice, err);
  if (tun_[side] < 0) return false;
  int index = static_cast<int>(if_nametoindex(kDevice));
  if (index == 0) {
    *err = std::string("cannot find the new device: ") + strerror(errno);
    return false;
  }
  RtNetlink nl;
  if (!nl.Open(err)) return false;
  static const int kLoopback = 1;  // always the first link of a namespace
  if (!nl.Up(kLoopback, err)) return false;
  if (!nl.Prepare(index, cfg_.mtu, err)) return false;
  if (!nl.Up(index, err)) return false;
  for (int f = 0; f < 2; f++) {
    const IfAddr &a = cfg_.addr[side][f];
    std::string why;
    if (!nl.AddAddress(index, a, &why)) {
      // A system without IPv6 still gets an IPv4 link.
      if (a.family == AF_INET) {
        *err = why;
        return false;
      }
      dbg_print(0, "vornex-link: no IPv6 on the link: %s\n", why.c_str());
      continue;
    }
    if (!nl.AddDefaultRoute(index, a.family, &why)) {
      dbg_print(0, "vornex-link: %s\n", why.c_str());
    }
  }
  return true;
}

bool Link::MakeNamespaces(std::string *err) {
  if (cfg_.forceUserns) {
    if (!EnterUserns(err)) return false;
    userns_ = true;
  }
  for (int side = 0; side < 2; side++) {
    ns_[side] = NewNetns(err);
    if (ns_[side] < 0 && side == 0 && !userns_ && errno == EPERM) {
      // No privilege here: make them where this user is root.
      if (!EnterUserns(err)) return false;
      userns_ = true;
      ns_[side] = NewNetns(err);
    }
    if (ns_[side] < 0) return false;
    if (!MakeEnd(side, err)) {
      *err = std::string("the ") + kSide[side] + " end: " + *err;
      return false;
    }
  }
  return true;
}

int Link::Start() {
  if (!LoadScenario()) return 2;
  if (!OpenOutputs()) return 2;
  for (int d = 0; d < 2; d++) {
    if (!pool_[d].Init(cfg_.path.dir[d].limit + kBatch + 1, kSlotSize)) {
      fprintf(stderr, "vornex-link: cannot reserve memory for --limit %u\n",
              cfg_.path.dir[d].limit);
      return 1;
    }
  }
  heap_.Reserve(static_cast<size_t>(cfg_.path.dir[0].limit) + cfg_.path.dir[1].limit);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigFd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  stopFd_ = StopSignalsOpen(kStopGraceSec);
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Whatever the commands start and leave behind is handed to this process,
  // which ends it.
  prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (sigFd_ < 0 || stopFd_ < 0 || timerFd_ < 0 || epfd_ < 0) {
    fprintf(stderr, "vornex-link: cannot set up the event loop: %s\n", strerror(errno));
    return 1;
  }
  if (!cfg_.path.controlPath.empty()) {
    std::string err;
    auto handler = [this](const std::string &line) { return OnControl(line); };
    if (!ctl_.Open(cfg_.path.controlPath, epfd_, Tag(eTag_CtlListen, 0), Tag(eTag_CtlClient, 0),
                   handler, &err)) {
      fprintf(stderr, "vornex-link: cannot open --control socket '%s': %s\n",
              cfg_.path.controlPath.c_str(), err.c_str());
      return 2;
    }
  }
  std::string err;
  if (!MakeNamespaces(&err)) {
    fprintf(stderr, "vornex-link: %s\n", err.c_str());
    return 1;
  }
  // The commands share a PID namespace: whatever they start dies with this
  // process, however it ends.
  keeper_ = StartPidns(&err);
  if (keeper_ < 0) {
    dbg_print(0, "vornex-link: %s; what the commands start may outlive a killed link\n",
              err.c_str());
  }
  struct {
    int fd;
    uint64_t tag;
  } watched[] = {{tun_[0], Tag(eTag_Tun, 0)},
                 {tun_[1], Tag(eTag_Tun, 1)},
                 {timerFd_, Tag(eTag_Timer, 0)},
                 {sigFd_, Tag(eTag_Signal, 0)},
                 {stopFd_, Tag(eTag_Stop, 0)}};
  for (const auto &w : watched) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = w.tag;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, w.fd, &ev);
  }
  UpdateOffload();
  Announce();
  path_.SetStart(MonoNs());
  for (int side = 0; side < 2; side++) {
    int other = 1 - side;
    std::vector<std::string> env = {
        "VORNEX_SELF=" + IfAddrText(cfg_.addr[side][0]),
        "VORNEX_PEER=" + IfAddrText(cfg_.addr[other][0]),
        "VORNEX_SELF6=" + IfAddrText(cfg_.addr[side][1]),
        "VORNEX_PEER6=" + IfAddrText(cfg_.addr[other][1]),
    };
    pid_[side] = StartCommand(cfg_.command[side].data(), ns_[side], env, &err);
    if (pid_[side] < 0) {
      fprintf(stderr, "vornex-link: %s\n", err.c_str());
      if (side == 1) SignalGroup(pid_[0], SIGKILL);
      KillLeftovers(1000);
      return 1;
    }
    running_[side] = true;
  }
  ArmTimer();
  return 0;
}

void Link::Announce() {
  dbg_print(0, "** LINK - %s %s / %s <-> %s %s / %s, mtu %u, seed %ld%s **\n", kSide[0],
            IfAddrText(cfg_.addr[0][0]).c_str(), IfAddrText(cfg_.addr[0][1]).c_str(), kSide[1],
            IfAddrText(cfg_.addr[1][0]).c_str(), IfAddrText(cfg_.addr[1][1]).c_str(), cfg_.mtu,
            cfg_.path.seed, userns_ ? ", in a user namespace" : "");
  for (int d = 0; d < 2; d++) {
    const ImpairSettings &s = cfg_.path.dir[d];
    dbg_print(0,
              "** LINK - %s: loss %g corrupt %g duplicate %g delay %.3f ms jitter %.3f ms (%s) "
              "reorder %g gap %u rate %llu bit/s limit %u%s%s **\n",
              d == 0 ? "UP  " : "DOWN", s.loss, s.corrupt, s.duplicate,
              static_cast<double>(s.delayNs) / 1e6, static_cast<double>(s.jitterNs) / 1e6,
              DistName(s.dist), s.reorder, s.gap, static_cast<unsigned long long>(s.rateBitsPerSec),
              s.limit, s.geOn ? " gemodel on" : "",
              s.corruptUndetected > 0 ? " corrupt-undetected on" : "");
  }
}

void Link::Receive(int dir) {
  int fd = tun_[dir];
  for (unsigned i = 0; i < kBatch && pool_[dir].FreeCount() > 0; i++) {
    uint32_t slot = pool_[dir].Take();
    ssize_t n = read(fd, pool_[dir].At(slot), kSlotSize);
    if (n <= 0) {
      pool_[dir].Unref(slot);
      break;
    }
    uint64_t now = MonoNs();
    Arrive(dir, slot, static_cast<size_t>(n), now);
    // A packet due at once leaves before the next is read.
    Flush(now);
  }
}

// Every packet's fate is settled here, in one call to Decide, and acted on
// right after.
void Link::Arrive(int dir, uint32_t slot, size_t len, uint64_t nowNs) {
  if (path_.NextStepNs() != 0) RunScenario(nowNs);
  if (len <= kTunHeaderLen) {
    pool_[dir].Unref(slot);
    return;
  }
  uint8_t *packet = pool_[dir].At(slot) + kTunHeaderLen;
  size_t off = ImpairedPayloadOffset(packet, len - kTunHeaderLen);
  uint8_t *data = packet + off;
  size_t dataLen = len - kTunHeaderLen - off;
  if (outputs_.events().open() && !outputs_.events().Spill()) outputs_.EventsFailed(errno);
  path_.CarriedIn(dir, packet, len - kTunHeaderLen);
  Fate f = pathDecide(&path_, labels_, outputs_.events().log(), dir, data, dataLen, nowNs);
  if (outputs_.events().open() && outputs_.events().log()->failed) outputs_.EventsFailed(errno);
  if (f.dropped != eDrop_None) {
    pool_[dir].Unref(slot);
    return;
  }
  for (int c = 0; c < f.copies; c++) {
    if (c > 0) pool_[dir].Ref(slot);
    Entry e;
    e.atNs = f.sendAtNs;
    e.order = 0;
    e.arrivedNs = nowNs;
    e.slot = slot;
    e.len = static_cast<uint32_t>(len);
    e.msgNum = f.msgNum;
    e.dir = static_cast<uint8_t>(dir);
    heap_.Push(e);
    path_.Held(dir);
  }
}

void Link::Flush(uint64_t nowNs) {
  struct timespec wall = {0, 0};
  bool wallRead = false;
  while (!heap_.empty() && heap_.Top().atNs <= nowNs) {
    Entry e;
    heap_.Pop(&e);
    const uint8_t *bytes = pool_[e.dir].At(e.slot);
    // Up goes to the right end's device, down to the left's.
    ssize_t w = write(tun_[1 - e.dir], bytes, e.len);
    bool ok = w == static_cast<ssize_t>(e.len);
    uint64_t now = MonoNs();
    path_.Sent(e.dir, ok, now > e.arrivedNs ? now - e.arrivedNs : 0);
    if (dbg_getlevel() >= 3) {
      dbg_print(3, "%s MSG# %3u LEFT after %.3f ms%s\n", e.dir == 0 ? "UP  " : "DOWN", e.msgNum,
                static_cast<double>(now - e.arrivedNs) / 1e6, ok ? "" : " - SEND FAILED");
    }
    if (outputs_.pcap().open() && ok) {
      if (!wallRead) clock_gettime(CLOCK_REALTIME, &wall);
      wallRead = true;
      errno = 0;
      if (!outputs_.pcap().WriteRaw(bytes + kTunHeaderLen, e.len - kTunHeaderLen, wall.tv_sec,
                                    wall.tv_nsec)) {
        outputs_.PcapFailed(errno);
      }
    }
    pool_[e.dir].Unref(e.slot);
  }
  ArmTimer();
}

void Link::ArmTimer() {
  uint64_t want = heap_.NextNs();
  uint64_t step = path_.NextStepNs();
  if (step != 0 && (want == 0 || step < want)) want = step;
  // A timer that goes off early costs one wakeup, when it is re-armed; one
  // re-armed at every departure would cost a call per packet.
  if (want == armedNs_ || (armedNs_ != 0 && want > armedNs_)) return;
  itimerspec its{};
  if (want != 0) {
    its.it_value.tv_sec = static_cast<time_t>(want / 1000000000ull);
    its.it_value.tv_nsec = static_cast<long>(want % 1000000000ull);
  }
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &its, nullptr);
  armedNs_ = want;
}

// Runs the scenario's steps due by `nowNs`.
void Link::RunScenario(uint64_t nowNs) {
  pathRunScenario(&path_, "vornex-link", cfg_.path.scenarioPath, nowNs, Noted, this);
}

void Link::Noted(void *ctx, const char *from, const std::string &command, uint64_t nowNs) {
  static_cast<Link *>(ctx)->NoteChange(from, command, nowNs);
}

// One command from the control socket, answered in one line of JSON.
std::string Link::OnControl(const std::string &line) {
  return pathControl(&path_, line, MonoNs(), Noted, this);
}

// Lets the devices hand over runs of TCP segments while the settings allow
// it. Runs read before a change are decided whole.
void Link::UpdateOffload() {
  bool want = SettingsAllowOffload(path_.settings());
  if (want == offload_) return;
  for (int side = 0; side < 2; side++) {
    if (!SetTunOffload(tun_[side], want)) {
      dbg_print(-1, "vornex-link: cannot change the offloads of the %s end: %s\n", kSide[side],
                strerror(errno));
    }
  }
  offload_ = want;
  dbg_print(2, "** LINK - offloads %s **\n", want ? "on" : "off");
}

// Writes a change of the settings to the trace and the event log.
void Link::NoteChange(const char *from, const std::string &command, uint64_t nowNs) {
  UpdateOffload();
  if (outputs_.events().open() && !outputs_.events().Spill()) outputs_.EventsFailed(errno);
  pathNoteControl(outputs_.events().log(), from, command, nowNs, path_.startNs());
  if (outputs_.events().open() && outputs_.events().log()->failed) outputs_.EventsFailed(errno);
}

// Reaps the commands that ended. When one failed while the other runs, the
// other is told to end.
void Link::OnChildExit() {
  for (;;) {
    int ws = 0;
    pid_t p = waitpid(-1, &ws, WNOHANG);
    if (p <= 0) break;
    for (int side = 0; side < 2; side++) {
      if (p != pid_[side] || !running_[side]) continue;
      running_[side] = false;
      int code = ExitCodeOf(ws);
      dbg_print(0, "** LINK - the %s command ended with status %d **\n", kSide[side], code);
      bool failed = code != 0 && !toldToEnd_[side];
      if (failed && firstFailure_ == 0) firstFailure_ = code;
      if (running_[1 - side] && (failed || cfg_.until == side)) EndCommands(SIGTERM, MonoNs());
    }
  }
}

// Sends `sig` to both commands' process groups; those still running after
// kGraceNs are killed.
void Link::EndCommands(int sig, uint64_t nowNs) {
  for (int side = 0; side < 2; side++) {
    if (!running_[side]) continue;
    SignalGroup(pid_[side], sig);
    toldToEnd_[side] = true;
  }
  if (killAtNs_ == 0) killAtNs_ = nowNs + kGraceNs;
}

void Link::Summary() {
  dbg_print(0, "vornex-link summary (seed %ld)\n", cfg_.path.seed);
  for (int d = 0; d < 2; d++) pathSummaryLine(kDirLong[d], path_.counters(d), path_.held(d));
  dbg_flush();
}

int Link::Run() {
  epoll_event events[16];
  while (running_[0] || running_[1]) {
    int timeoutMs = 1000;
    if (killAtNs_ != 0) {
      uint64_t now = MonoNs();
      if (now >= killAtNs_) {
        for (int side = 0; side < 2; side++) {
          if (running_[side]) SignalGroup(pid_[side], SIGKILL);
        }
      } else {
        timeoutMs = static_cast<int>((killAtNs_ - now) / 1000000 + 1);
      }
    }
    int n = epoll_wait(epfd_, events, 16, timeoutMs);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "vornex-link: epoll_wait: %s\n", strerror(errno));
      EndCommands(SIGKILL, MonoNs());
      break;
    }
    for (int i = 0; i < n; i++) {
      uint64_t tag = events[i].data.u64;
      uint32_t kind = static_cast<uint32_t>(tag >> 32);
      uint32_t index = static_cast<uint32_t>(tag);
      switch (kind) {
        case eTag_Tun:
          Receive(index == 0 ? 0 : 1);
          break;
        case eTag_Timer: {
          uint64_t expirations;
          ssize_t r = read(timerFd_, &expirations, sizeof expirations);
          (void)r;
          armedNs_ = 0;
          break;
        }
        case eTag_Signal: {
          signalfd_siginfo si;
          while (read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          }
          OnChildExit();
          break;
        }
        case eTag_Stop:
          for (int sig = StopSignalRead(stopFd_); sig != 0; sig = StopSignalRead(stopFd_)) {
            if (endSignal_ == 0) endSignal_ = sig;
            EndCommands(sig, MonoNs());
          }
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
  }
  // What the commands started in their groups, or left to this process,
  // goes with them.
  for (int side = 0; side < 2; side++) SignalGroup(pid_[side], SIGKILL);
  int leftovers = EndPidns(keeper_, 2000);
  keeper_ = -1;
  leftovers += KillLeftovers(2000);
  if (leftovers > 0) {
    dbg_print(0, "** LINK - killed %d process(es) the commands left behind **\n", leftovers);
  }
  Summary();
  bool written = outputs_.Close(MonoNs() + PathOutputs::kDrainNs);
  if (endSignal_ != 0) return 128 + endSignal_;
  if (firstFailure_ != 0) return firstFailure_;
  return written ? 0 : 3;
}

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit runs in a new process that must see this one, and
// this process makes its children in the commands' PID namespace, where it
// cannot be seen: the check would hang or fail. Memory errors are still
// caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char **argv) {
  LinkConfig cfg;
  std::string err;
  eLinkParse_t r = ParseLinkArgs(argc, argv, &cfg, &err);
  if (r == eLinkParse_Help) {
    fputs(LinkUsage().c_str(), stdout);
    return 0;
  }
  if (r == eLinkParse_Version) {
    printf("vornex-link %s\n", VORNEX_VERSION);
    return 0;
  }
  if (r == eLinkParse_Error) {
    fprintf(stderr, "vornex-link: %s\nTry 'vornex-link -h' for help.\n", err.c_str());
    return 2;
  }
  dbg_setlevel(cfg.path.debug);
  Link link(cfg);
  int rc = link.Start();
  if (rc != 0) return rc;
  return link.Run();
}
