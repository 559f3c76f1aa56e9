#include "sim/simcore.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "application.h"
#include "checksum.h"
#include "client/eventlog.h"
#include "client/handshake.h"
#include "client/sender.h"
#include "client/wire.h"
#include "libvornex/FaultEngine.h"
#include "libvornex/MsgEvents/faultDiscard.h"
#include "libvornex/MsgEvents/faultGarble.h"
#include "libvornex/dbg_print.h"
#include "netpath/pathlog.h"
#include "networks.h"
#include "queue.h"
#include "receiver.h"
#include "server.h"
#include "sim/content.h"

namespace {

const int kClient = 0;
const int kServer = 1;
// The server's two sockets: the port the requests go to, and its child's.
const uint8_t kPortParent = 0;
const uint8_t kPortChild = 1;
const uint64_t kNever = UINT64_MAX;
// The virtual clock starts here: a time of 0 means "never" to the sender.
const uint64_t kStartNs = 1000000000ull;
// Room the client asks for in its socket's receive queue.
const uint64_t kClientReceiveBytes = 1 << 20;
// Datagrams the server's socket holds beyond its window, and at most (no
// system grants a socket more).
const uint32_t kServerQueueSlack = 16;
const uint32_t kServerQueueMax = 65536;
// Events a run may take at most, far beyond any transfer that ends.
const uint64_t kMaxEvents = 1ull << 40;
// Trace bytes copied from the pipe to the trace file at a time, and the
// room asked for in the pipe: far more than one step of an end writes.
const size_t kTraceCopy = 1 << 16;
const int kTracePipe = 1 << 20;
// More than the library writes to its descriptor at once (its line buffer).
const int kTraceLineMax = 8192;

// A datagram on its way: it reaches the other end at atNs.
struct Flight {
  uint64_t atNs;
  uint64_t order;  // ties keep the order of sending
  uint32_t slot;
  uint8_t dir;   // eDir_Up or eDir_Down
  uint8_t port;  // the server's socket it goes to (up only)
};

// The standard heap functions keep the largest element in front, so this order is reversed to put
// the earliest flight there: of times 5 and 9, 9 counts as smaller and 5 comes out first.
bool Later(const Flight &a, const Flight &b) {
  return a.atNs != b.atNs ? a.atNs > b.atNs : a.order > b.order;
}

// A datagram waiting in an end's socket.
struct Queued {
  uint32_t slot;
  uint8_t port;
};

// A socket's receive queue: a ring of fixed capacity.
struct Inbox {
  std::vector<Queued> ring;
  uint32_t head = 0;
  uint32_t count = 0;
  // Returns false when the ring is full and leaves the slot with the caller, who must release it.
  // With 4 places, head 3 and count 2, the new entry goes to index (3 + 2) % 4 = 1.
  bool Push(Queued q) {
    if (count == ring.size()) return false;
    ring[(head + count) % ring.size()] = q;
    count++;
    return true;
  }
  // Needs a non-empty queue. Process meets this because processAt_ is set only after a push or
  // while entries remain.
  Queued Pop() {
    Queued q = ring[head];
    head = (head + 1) % static_cast<uint32_t>(ring.size());
    count--;
    return q;
  }
};

// Phases are entered in this order and not left backwards, though ClientEnd can jump to the last
// one from an earlier one.
enum eClientPhase_t {
  eClient_Request = 0,
  eClient_Data = 1,
  eClient_Eof = 2,
  eClient_SecondAck = 3,
  eClient_Done = 4,
};

// Once a request has been parsed the state does not return to eChild_None, so a run has at most
// one child.
enum eChildPhase_t {
  eChild_None = 0,  // no request admitted yet
  eChild_Data = 1,
  eChild_AckEof = 2,
  eChild_Ended = 3,
};

class Sim;
// The hooks are plain functions without a context argument, so Enter stores the run here before
// each engine call.
Sim *g_active = nullptr;  // the run whose engine is sending or receiving now

ssize_t HookSendto(int s, const void *buf, size_t len, int, const struct sockaddr *, socklen_t);
ssize_t HookRecvfrom(int s, void *buf, size_t cap, int, struct sockaddr *, socklen_t *);

class Sim {
 public:
  Sim(const SimConfig &cfg, SimResult *res) : cfg_(cfg), res_(res) {}
  ~Sim();
  bool Setup();
  void Run();
  void Finish();

  ssize_t OnWire(int end, const uint8_t *buf, size_t len);
  ssize_t OnReceive(void *buf, size_t cap);

  // This and the next two adapt the sender's and receiver's callbacks, a function pointer with a
  // context, to member functions.
  static void SenderSend(void *ctx, eSendKind_t kind, uint32_t seq) {
    static_cast<Sim *>(ctx)->ClientSendData(kind, seq);
  }
  static bool ServerWrite(void *ctx, const uint8_t *data, int len) {
    return static_cast<Sim *>(ctx)->WriteData(data, len);
  }
  static void ServerReply(void *ctx, flag_t flag, uint32_t value) {
    static_cast<Sim *>(ctx)->SendReply(flag, value);
  }

 private:
  bool Fail(const std::string &what, int err);
  bool OpenTrace(int end, const std::string &path);
  void SetUpEngine(int end, double rate, long seed, const std::vector<uint32_t> &drop,
                   const std::vector<uint32_t> &flip);
  void Enter(int end);
  void Leave(int end);
  void DrainTrace(int end);

  uint32_t TakeSlot();
  void Unref(uint32_t slot);
  void PathEnter(int dir, const uint8_t *buf, size_t len, uint64_t nowNs, uint8_t port);
  void Deliver(const Flight &f);
  void Process(int end);
  void Timer(int end);
  void Transmit(int end, int len, const char *why, uint32_t copy);
  int Receive(int end, uint32_t slot, flag_t *flag, uint8_t **buf, int *len);
  uint64_t NowUs(int end) const { return clock_[end] / 1000; }

  // The client.
  void ClientStart();
  void ClientDatagram(uint32_t slot);
  void ClientTimer();
  void ClientSendData(eSendKind_t kind, uint32_t seq);
  void ClientBeginData();
  void ClientBeginEof();
  void ClientSendEof();
  void ClientEnd(const char *result);
  void ArmClient();

  // The server.
  void ServerDatagram(uint32_t slot, uint8_t port);
  void ServerTimer();
  void StartChild(const uint8_t *request, int len);
  void SendResponse(uint32_t err, bool again);
  void SendReply(flag_t flag, uint32_t value);
  void SendEofAck();
  bool WriteData(const uint8_t *data, int len);
  void ChildPDU(int seq, flag_t flag, uint8_t *buf, int len);
  void EndChild() {
    child_ = eChild_Ended;
    timerAt_[kServer] = kNever;
  }
  void ArmServer();

  // Held by reference and pointer, so both must outlive the Sim.
  const SimConfig &cfg_;
  SimResult *res_;
  Content content_;

  vornex::FaultEngine engine_[2];
  unsigned short rand_[2][3] = {};
  // Each end's trace file, and the pipe the library's trace lines go to
  // first. The library drops what it cannot write without a word, so the
  // lines are copied from the pipe after each step of the end, with every
  // write to the trace file checked.
  int traceFd_[2] = {-1, -1};
  int stageFd_[2] = {-1, -1};  // the pipe's end the library writes to
  int stageRoom_[2] = {0, 0};  // bytes each pipe holds
  int drainFd_[2] = {-1, -1};  // and the one read from
  std::string tracePath_[2];
  std::string traceError_;  // the first trace that could not be written, with the reason
  std::unique_ptr<char[]> copyBuf_;
  eventLog clientLog_ = {-1, nullptr, 0, false};
  eventLog pathLog_ = {-1, nullptr, 0, false};
  std::vector<std::unique_ptr<Impairer>> imp_;

  // The datagrams in flight and queued, in slots of kMaxPDU bytes.
  std::unique_ptr<uint8_t[]> slotData_;
  std::vector<uint16_t> slotLen_;
  // The copies of a duplicated datagram share one slot; this counts the flights and queue entries
  // still using it.
  std::vector<uint16_t> slotRefs_;
  std::vector<uint32_t> freeSlots_;
  std::vector<Flight> heap_;
  uint64_t order_ = 0;
  // Datagrams in flight per direction, raised for each copy in PathEnter and lowered in Deliver.
  // The path's decision takes it as input.
  uint32_t held_[2] = {0, 0};
  Inbox inbox_[2];

  // Each end's clock while it works, when it is free again, when it takes
  // its next queued datagram, and when its timer is due.
  uint64_t clock_[2] = {kStartNs, kStartNs};
  uint64_t busyUntil_[2] = {kStartNs, kStartNs};
  uint64_t processAt_[2] = {kNever, kNever};
  uint64_t timerAt_[2] = {kNever, kNever};

  // What the engine's transmit hook saw of the send under way.
  const uint8_t *wireOriginal_ = nullptr;
  size_t wireLen_ = 0;
  bool wentOut_ = false;
  // Index of the first byte the engine changed in the send under way, or -1 when no change was
  // seen.
  long byteAt_ = -1;
  uint8_t wirePort_ = 0;
  const uint8_t *rxData_ = nullptr;
  size_t rxLen_ = 0;

  // The client's state.
  eClientPhase_t phase_ = eClient_Request;
  uint8_t clientBuf_[kMaxPDU];
  int clientLen_ = 0;
  uint8_t clientRecv_[kMaxPDU];
  uint8_t clientPort_ = kPortParent;
  handshake_t hs_;
  bool busy_ = false;
  sender_t sender_;
  bool senderStarted_ = false;  // sender_ holds a transfer's state
  senderIO senderIO_ = {SenderSend, this};
  wireCopies copies_ = {};
  int eofTries_ = 0;
  uint64_t eofWaitMs_ = 0, eofFirstWaitMs_ = 0;
  uint64_t startNs_ = kStartNs;

  // The server's state: its child, its connection's sequence number and
  // buffers, the request that started it and the reorder buffer.
  eChildPhase_t child_ = eChild_None;
  uint32_t serverSeq_ = 0;
  uint8_t serverBuf_[kMaxPDU];
  uint8_t serverRecv_[kMaxPDU];
  uint8_t request_[kReqNameOffset + kMaxNameLen + 1];
  int requestLen_ = 0;
  uint32_t responseErr_ = 0;
  queue_t buffer_;
  bool bufferInit_ = false;
  receiver_t receiver_;
  receiverIO receiverIO_ = {ServerWrite, ServerReply, this};
  // Two separate limits on the child: the first moves with each intact PDU handed to the receiver,
  // the second only when the receiver's expected number moves.
  uint64_t recvDeadlineNs_ = kNever, stallEndNs_ = kNever;
  uint64_t writtenAt_ = 0;
  bool mismatch_ = false;
  // Starts as a value that matches neither end, so the first Enter sets the trace output.
  int currentTrace_ = -2;
};

// The socket number is the end's index here, and the address is ignored because there are just two
// ends.
ssize_t HookSendto(int s, const void *buf, size_t len, int, const struct sockaddr *, socklen_t) {
  return g_active->OnWire(s, static_cast<const uint8_t *>(buf), len);
}

// The datagram comes from rxData_, which Receive sets just before it calls the engine.
ssize_t HookRecvfrom(int, void *buf, size_t cap, int, struct sockaddr *, socklen_t *) {
  return g_active->OnReceive(buf, cap);
}

Sim::~Sim() {
  for (int end = 0; end < 2; end++) {
    if (traceFd_[end] >= 0) close(traceFd_[end]);
    if (stageFd_[end] >= 0) close(stageFd_[end]);
    if (drainFd_[end] >= 0) close(drainFd_[end]);
  }
  if (bufferInit_) queue_free(&buffer_);
  if (clientLog_.fd >= 0) eventlog_close(&clientLog_);
  if (pathLog_.fd >= 0) eventlog_close(&pathLog_);
  vornex::dbg_setfd(-1);
}

// Returns false in every case so that callers can return it directly. It replaces whatever result
// was there, which lets Finish turn a completed run into a file error.
bool Sim::Fail(const std::string &what, int err) {
  res_->result = "file_error";
  res_->error = what + ": " + strerror(err);
  return false;
}

bool Sim::OpenTrace(int end, const std::string &path) {
  if (path.empty()) return true;
  tracePath_[end] = path;
  traceFd_[end] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (traceFd_[end] < 0) return Fail("cannot write the trace '" + path + "'", errno);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail("cannot stage the trace '" + path + "'", errno);
  }
  drainFd_[end] = fds[0];
  stageFd_[end] = fds[1];
  (void)fcntl(fds[1], F_SETPIPE_SZ, kTracePipe);  // 64 KiB is enough when refused
  int room = fcntl(fds[1], F_GETPIPE_SZ);
  stageRoom_[end] = room > 0 ? room : 1 << 16;
  if (!copyBuf_) copyBuf_.reset(new char[kTraceCopy]);
  return true;
}

// Copies what the library wrote to `end`'s pipe into its trace file. After
// a failed write the trace is given up and the run reported as not written.
void Sim::DrainTrace(int end) {
  if (drainFd_[end] < 0) return;
  // The library drops a line that finds the pipe full; a pipe that comes
  // within one line of full may have lost one, and the trace is then not
  // what the run wrote.
  int queued = 0;
  if (traceError_.empty() && ioctl(drainFd_[end], FIONREAD, &queued) == 0 &&
      queued > stageRoom_[end] - kTraceLineMax) {
    traceError_ = "cannot write the trace '" + tracePath_[end] +
                  "': one step wrote more than its pipe holds (" + std::to_string(stageRoom_[end]) +
                  " bytes); lines were lost";
  }
  for (;;) {
    ssize_t n = read(drainFd_[end], copyBuf_.get(), kTraceCopy);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // empty (EAGAIN)
    for (ssize_t done = 0; done < n && traceError_.empty();) {
      ssize_t w = write(traceFd_[end], copyBuf_.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        traceError_ =
            "cannot write the trace '" + tracePath_[end] + "': " + strerror(w < 0 ? errno : ENOSPC);
      }
      if (w > 0) done += w;
    }
  }
}

// Puts on the engine the events the library's initialisation puts there:
// listed numbers on the standard chain, and for what is not listed,
// dropping and garbling on the random chain at the error rate.
void Sim::SetUpEngine(int end, double rate, long seed, const std::vector<uint32_t> &drop,
                      const std::vector<uint32_t> &flip) {
  vornex::FaultEngine &e = engine_[end];
  // The simulator uses the engine's sendto and recvfrom paths, so those two are replaced by the
  // hooks.
  e.setSysCalls({HookSendto, ::send, HookRecvfrom, ::recv});
  if (!drop.empty()) {
    auto *d = new vornex::faultDiscard();
    d->setDropSpecific(std::list<uint32_t>(drop.begin(), drop.end()));
    e.addMsgEvent_Standard(d);
  }
  if (!flip.empty()) {
    auto *g = new vornex::faultGarble();
    g->setFlipSpecific(std::list<uint32_t>(flip.begin(), flip.end()));
    e.addMsgEvent_Standard(g);
  }
  e.setErrorRate(static_cast<float>(rate));
  // The two faults are chosen independently. With datagram 3 listed to drop, an empty flip list
  // and a rate of 0.1, drops follow the list while garbling stays random.
  if (drop.empty()) e.addMsgEvent_Random(new vornex::faultDiscard());
  if (flip.empty()) e.addMsgEvent_Random(new vornex::faultGarble());
  // The engine draws from drand48; each end keeps a state of its own,
  // started as srand48(seed) starts it.
  srand48(seed);
  unsigned short dummy[3] = {0, 0, 0};
  // seed48 returns the state it replaces, so installing a dummy is the way to read what srand48
  // has just set.
  memcpy(rand_[end], seed48(dummy), sizeof(rand_[end]));
}

// Makes `end` the engine user: its generator state and its trace.
void Sim::Enter(int end) {
  g_active = this;
  seed48(rand_[end]);
  if (currentTrace_ != end) {
    vornex::dbg_flush();
    if (currentTrace_ >= 0) DrainTrace(currentTrace_);
    vornex::dbg_setfd(stageFd_[end]);
    vornex::dbg_setlevel(stageFd_[end] >= 0 ? 1 : 0);
    currentTrace_ = end;
  }
}

void Sim::Leave(int end) {
  unsigned short *after = seed48(rand_[end]);
  memcpy(rand_[end], after, sizeof(rand_[end]));
  DrainTrace(end);
}

bool Sim::Setup() {
  std::string err;
  if (!content_.Open(cfg_, &err)) {
    res_->result = "file_error";
    res_->error = err;
    return false;
  }
  res_->bytes = content_.size();
  uint64_t pdus = (content_.size() + static_cast<uint64_t>(cfg_.bufferSize) - 1) /
                  static_cast<uint64_t>(cfg_.bufferSize);
  if (pdus > 0x7FFFFFFDull) {
    res_->result = "file_error";
    res_->error = "too large for the buffer size";
    return false;
  }
  res_->pdus = pdus;
  if (!OpenTrace(kClient, cfg_.clientTrace) || !OpenTrace(kServer, cfg_.serverTrace)) {
    return false;
  }
  if (!cfg_.clientEvents.empty()) {
    char details[160];
    snprintf(details, sizeof(details),
             "\"window\":%u,\"buffer\":%d,\"bytes\":%llu,\"pdus\":%llu,\"rate\":%g,\"cc\":\"%s\"",
             cfg_.window, cfg_.bufferSize, static_cast<unsigned long long>(content_.size()),
             static_cast<unsigned long long>(pdus), cfg_.clientErrorRate, cc_name(cfg_.cc));
    if (!eventlog_openAs(&clientLog_, cfg_.clientEvents.c_str(), "client", 0, "virtual",
                         kStartNs / 1000, details)) {
      return Fail("cannot write the event log '" + cfg_.clientEvents + "'", errno);
    }
  }
  if (!cfg_.pathEvents.empty()) {
    char details[96];
    snprintf(details, sizeof(details), "\"seed\":%ld,\"listen_port\":0,\"target_port\":0",
             cfg_.pathSeed);
    if (!eventlog_openAs(&pathLog_, cfg_.pathEvents.c_str(), "proxy", 0, "virtual", kStartNs / 1000,
                         details)) {
      return Fail("cannot write the event log '" + cfg_.pathEvents + "'", errno);
    }
  }
  SetUpEngine(kClient, cfg_.clientErrorRate, cfg_.clientSeed, cfg_.clientDrop, cfg_.clientFlip);
  SetUpEngine(kServer, cfg_.serverErrorRate, cfg_.serverSeed, cfg_.serverDrop, cfg_.serverFlip);
  for (int d = 0; d < 2; d++) {
    imp_.push_back(std::unique_ptr<Impairer>(new Impairer(cfg_.dir[d], cfg_.pathSeed, d)));
  }

  // Every slot a run can need: each direction's held datagrams and each
  // socket's queue.
  uint32_t replyCost = static_cast<uint32_t>(udpDatagramCost(kHeaderLen + 4));
  inbox_[kClient].ring.resize(std::max<uint64_t>(1, kClientReceiveBytes / replyCost));
  inbox_[kServer].ring.resize(std::min(cfg_.window + kServerQueueSlack, kServerQueueMax));
  size_t slots = static_cast<size_t>(cfg_.dir[0].limit) + cfg_.dir[1].limit +
                 inbox_[kClient].ring.size() + inbox_[kServer].ring.size() + 2;
  // Not zeroed: a slot is written before it is read.
  slotData_.reset(new uint8_t[slots * kMaxPDU]);
  slotLen_.assign(slots, 0);
  slotRefs_.assign(slots, 0);
  freeSlots_.reserve(slots);
  for (size_t i = slots; i > 0; i--) freeSlots_.push_back(static_cast<uint32_t>(i - 1));
  heap_.reserve(static_cast<size_t>(cfg_.dir[0].limit) + cfg_.dir[1].limit + 2);
  return true;
}

// Needs a free slot, which PathEnter checks first. The single reference it sets belongs to the
// caller.
uint32_t Sim::TakeSlot() {
  uint32_t s = freeSlots_.back();
  freeSlots_.pop_back();
  slotRefs_[s] = 1;
  return s;
}

void Sim::Unref(uint32_t slot) {
  if (--slotRefs_[slot] == 0) freeSlots_.push_back(slot);
}

// A datagram leaves an end's socket: the path decides its fate.
void Sim::PathEnter(int dir, const uint8_t *buf, size_t len, uint64_t nowNs, uint8_t port) {
  if (freeSlots_.empty()) return;  // cannot happen: the slots cover every limit
  uint32_t slot = TakeSlot();
  uint8_t *data = &slotData_[static_cast<size_t>(slot) * kMaxPDU];
  size_t n = len < static_cast<size_t>(kMaxPDU) ? len : static_cast<size_t>(kMaxPDU);
  memcpy(data, buf, n);
  slotLen_[slot] = static_cast<uint16_t>(n);
  uint8_t head[kPathTraceHead];
  size_t headLen = n < kPathTraceHead ? n : kPathTraceHead;
  if (pathLog_.fd >= 0) memcpy(head, data, headLen);
  bool badSum = pathLog_.fd >= 0 && pathArrivedFailingSum(data, n);
  Fate f = imp_[dir]->Decide(data, n, nowNs, held_[dir]);
  if (pathLog_.fd >= 0) pathLogEvent(&pathLog_, dir, f, head, n, nowNs, badSum);
  res_->pathDecided[dir]++;
  if (f.dropped != eDrop_None) {
    res_->pathDropped[dir][f.dropped]++;
    Unref(slot);
    return;
  }
  if (f.corrupted) res_->pathCorrupted[dir]++;
  if (f.undetected) res_->pathUndetected[dir]++;
  if (f.redrawn) res_->pathRedrawn[dir]++;
  if (f.duplicated) res_->pathDuplicated[dir]++;
  if (f.reordered) res_->pathReordered[dir]++;
  for (int c = 0; c < f.copies; c++) {
    if (c > 0) slotRefs_[slot]++;
    heap_.push_back(Flight{f.sendAtNs, order_++, slot, static_cast<uint8_t>(dir), port});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    held_[dir]++;
  }
}

// A datagram reaches an end's socket: queued, or lost when the socket is full.
void Sim::Deliver(const Flight &f) {
  // The datagram has left the path whether or not the socket has room for it.
  held_[f.dir]--;
  int end = f.dir == eDir_Up ? kServer : kClient;
  if (!inbox_[end].Push(Queued{f.slot, f.port})) {
    res_->socketDrops++;
    Unref(f.slot);
    return;
  }
  // An end that is still working takes the datagram when it is free: an arrival at 700 with the
  // end busy until 900 is read at 900, one at 1000 at once. If a time is already set, earlier
  // datagrams are waiting and it stands.
  if (processAt_[end] == kNever) processAt_[end] = std::max(f.atNs, busyUntil_[end]);
}

// Called from inside the engine's send, and only for datagrams the engine lets out, so wentOut_
// staying false means a drop. It reports the full length, as a successful send does.
ssize_t Sim::OnWire(int end, const uint8_t *buf, size_t len) {
  wentOut_ = true;
  if (wireOriginal_ != nullptr) {
    size_t common = len < wireLen_ ? len : wireLen_;
    for (size_t i = 0; i < common && byteAt_ < 0; i++) {
      if (buf[i] != wireOriginal_[i]) byteAt_ = static_cast<long>(i);
    }
    // A change in length alone counts as a change too: if 20 bytes were given and the same first
    // 15 went out, the index is 15.
    if (byteAt_ < 0 && len != wireLen_) byteAt_ = static_cast<long>(common);
  }
  PathEnter(end == kClient ? eDir_Up : eDir_Down, buf, len, clock_[end], wirePort_);
  return static_cast<ssize_t>(len);
}

// Returns the datagram's full length even when less was copied, as recvfrom does with the
// MSG_TRUNC flag that Receive passes.
ssize_t Sim::OnReceive(void *buf, size_t cap) {
  memcpy(buf, rxData_, rxLen_ < cap ? rxLen_ : cap);
  return static_cast<ssize_t>(rxLen_);
}

// Sends the PDU of `len` bytes in the end's send buffer through its engine,
// after the time sending takes.
void Sim::Transmit(int end, int len, const char *why, uint32_t copy) {
  const uint8_t *pdu = end == kClient ? clientBuf_ : serverBuf_;
  // Charging the cost before each send spaces a burst out: at 1000 ns each, three PDUs enter the
  // path 1000, 2000 and 3000 ns after the burst began.
  clock_[end] += cfg_.datagramCostNs;
  // The comparison serves the client's event log alone; null switches it off in OnWire.
  wireOriginal_ = end == kClient && clientLog_.fd >= 0 ? pdu : nullptr;
  wireLen_ = static_cast<size_t>(len);
  wentOut_ = false;
  byteAt_ = -1;
  wirePort_ = end == kClient ? clientPort_ : 0;
  struct sockaddr_in6 to;
  memset(&to, 0, sizeof(to));
  to.sin6_family = AF_INET6;
  Enter(end);
  engine_[end].sendto_Err(end, pdu, static_cast<unsigned long>(len), 0,
                          reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
  Leave(end);
  wireOriginal_ = nullptr;
  if (end == kServer) {
    res_->serverSent++;
    return;
  }
  res_->clientSent++;
  // The sender is set up in ClientBeginData, so its window is read in the data phase only.
  uint32_t cwnd = phase_ == eClient_Data ? sender_cwnd(&sender_) : 0;
  if (cwnd > res_->cwndPeak) res_->cwndPeak = cwnd;
  if (clientLog_.fd < 0) return;
  // The drop is tested first, because a datagram that did not go out has no bytes to compare.
  const char *fate = !wentOut_ ? "dropped" : byteAt_ >= 0 ? "corrupted" : "sent";
  eventRecord rec = {NowUs(kClient),
                     eDir_ToServer,
                     engine_[kClient].getMsgCount(),
                     pdu,
                     static_cast<size_t>(len),
                     fate,
                     why,
                     copy,
                     0,
                     byteAt_,
                     nullptr,
                     cwnd};
  eventlog_add(&clientLog_, &rec);
}

// Takes a queued datagram through the end's engine (its trace line) and
// checks it as the programs' receive does. Returns its sequence number, or
// -1 for one to ignore.
int Sim::Receive(int end, uint32_t slot, flag_t *flag, uint8_t **buf, int *len) {
  uint8_t *into = end == kClient ? clientRecv_ : serverRecv_;
  // Handed over through members, since the engine's receive reaches OnReceive without passing the
  // slot along.
  rxData_ = &slotData_[static_cast<size_t>(slot) * kMaxPDU];
  rxLen_ = slotLen_[slot];
  Enter(end);
  ssize_t n = engine_[end].recvfrom_Mod(end, into, kMaxPDU, MSG_TRUNC, nullptr, nullptr);
  Leave(end);
  if (end == kClient) {
    res_->clientReceived++;
    if (clientLog_.fd >= 0) {
      size_t got = static_cast<size_t>(n);
      // An Internet checksum taken over a PDU that includes its own checksum field comes to 0 when
      // it is intact. Too short a datagram is caught first.
      bool bad =
          got < static_cast<size_t>(kHeaderLen) || in_cksum(into, static_cast<int>(got)) != 0;
      eventRecord rec = {NowUs(kClient),
                         eDir_ToClient,
                         0,
                         into,
                         got,
                         bad ? "corrupted" : "received",
                         nullptr,
                         0,
                         0,
                         -1,
                         nullptr,
                         0};
      eventlog_add(&clientLog_, &rec);
    }
  } else {
    res_->serverReceived++;
  }
  return pdu_parse(into, static_cast<int>(n), flag, buf, len);
}

// The end's clock jumps to the time it takes the datagram, and reading, sending and writing add to
// it. With a cost of 200 ns, a read begun at 5000 that sends two replies leaves the end busy until
// 5600.
void Sim::Process(int end) {
  Queued q = inbox_[end].Pop();
  clock_[end] = processAt_[end];
  clock_[end] += cfg_.datagramCostNs;
  if (end == kClient) {
    ClientDatagram(q.slot);
  } else {
    ServerDatagram(q.slot, q.port);
  }
  // Released after the handler, because Receive copies the data out of the slot during it.
  Unref(q.slot);
  busyUntil_[end] = clock_[end];
  processAt_[end] = inbox_[end].count > 0 ? busyUntil_[end] : kNever;
  if (end == kClient) {
    ArmClient();
  } else {
    ArmServer();
  }
}

void Sim::Timer(int end) {
  uint64_t at = timerAt_[end];
  // A program busy with its work, or with a datagram waiting, reads that
  // first; the timer is looked at again afterwards.
  if (at < busyUntil_[end] || inbox_[end].count > 0) {
    // With nothing queued, a timer due at 700 on an end busy until 900 is tried again at 900.
    timerAt_[end] = inbox_[end].count > 0 ? kNever : busyUntil_[end];
    return;
  }
  clock_[end] = at;
  if (end == kClient) {
    ClientTimer();
  } else {
    ServerTimer();
  }
  busyUntil_[end] = clock_[end];
  if (end == kClient) {
    ArmClient();
  } else {
    ArmServer();
  }
  // A timer that would run again at once without anything having changed
  // waits a microsecond, as a program's next wait would.
  if (timerAt_[end] != kNever && timerAt_[end] <= at) timerAt_[end] = at + 1000;
}

// Time jumps from event to event, so idle waits cost nothing. The loop goes on after the client is
// done, until no datagram, queue or timer is pending, which lets the server's child finish.
void Sim::Run() {
  ClientStart();
  ArmClient();
  for (;;) {
    uint64_t best = kNever;
    int what = -1;
    if (!heap_.empty()) {
      best = heap_.front().atNs;
      what = 0;
    }
    const uint64_t cand[4] = {processAt_[kClient], processAt_[kServer], timerAt_[kClient],
                              timerAt_[kServer]};
    for (int i = 0; i < 4; i++) {
      // The strict comparison settles ties: an arrival comes before a queue read, a read before a
      // timer, and the client before the server. This keeps runs repeatable.
      if (cand[i] < best) {
        best = cand[i];
        what = i + 1;
      }
    }
    if (what < 0 || res_->events >= kMaxEvents) break;
    res_->events++;
    switch (what) {
      case 0: {
        // pop_heap moves the earliest flight to the back of the vector, where it can be removed.
        std::pop_heap(heap_.begin(), heap_.end(), Later);
        Flight f = heap_.back();
        heap_.pop_back();
        Deliver(f);
        break;
      }
      case 1:
        Process(kClient);
        break;
      case 2:
        Process(kServer);
        break;
      case 3:
        Timer(kClient);
        break;
      default:
        Timer(kServer);
        break;
    }
  }
}

// ---- The client ----

void Sim::ClientStart() {
  uint8_t payload[kReqNameOffset + kMaxNameLen];
  EncodeFixed32BE(payload + kReqWindowOffset, cfg_.window);
  EncodeFixed16BE(payload + kReqBufferOffset, static_cast<uint16_t>(cfg_.bufferSize));
  // An overlong name is cut, and no terminator is sent: the payload length marks where the name
  // ends.
  size_t nameLen = std::min(cfg_.remoteName.size(), static_cast<size_t>(kMaxNameLen));
  memcpy(payload + kReqNameOffset, cfg_.remoteName.data(), nameLen);
  int len = kReqNameOffset + static_cast<int>(nameLen);
  startNs_ = clock_[kClient];
  clientPort_ = kPortParent;
  // The request stays in clientBuf_ for ClientTimer to send again unchanged, so no other PDU may
  // be built there during the request phase.
  clientLen_ = createPDU(clientBuf_, 0, FLAG_FNAME, payload, len);
  Transmit(kClient, clientLen_, nullptr, 0);
  handshake_start(&hs_, static_cast<uint64_t>(cfg_.noAnswerSec) * 1000000u, NowUs(kClient));
  // Run calls this directly, so it must set the busy time that Process and Timer set for other
  // work.
  busyUntil_[kClient] = clock_[kClient];
}

// The elapsed time runs from before the request was sent. After this, ArmClient switches the timer
// off, and later datagrams are read but change nothing.
void Sim::ClientEnd(const char *result) {
  res_->result = result;
  res_->elapsedNs = clock_[kClient] - startNs_;
  phase_ = eClient_Done;
}

// The protocol code gives waits in microseconds from now, while the simulator needs absolute
// nanoseconds: at 1,000,200 us a wait of 300 us gives a timer at 1,000,500,000 ns.
void Sim::ArmClient() {
  uint64_t now = NowUs(kClient);
  switch (phase_) {
    case eClient_Request:
      timerAt_[kClient] = (now + handshake_waitUs(&hs_, now)) * 1000;
      break;
    case eClient_Data:
      timerAt_[kClient] = (now + sender_waitUs(&sender_, now)) * 1000;
      break;
    case eClient_Eof:
    case eClient_SecondAck:
      break;  // set when the wait began
    case eClient_Done:
      timerAt_[kClient] = kNever;
      break;
  }
}

void Sim::ClientSendData(eSendKind_t kind, uint32_t seq) {
  if (kind == eSend_Probe) {
    clientLen_ = createPDU(clientBuf_, seq, FLAG_RESENT, nullptr, 0);
    Transmit(kClient, clientLen_, "probe", 0);
    return;
  }
  uint64_t offset = static_cast<uint64_t>(seq) * static_cast<uint64_t>(cfg_.bufferSize);
  uint64_t want = content_.size() - offset;
  if (want > static_cast<uint64_t>(cfg_.bufferSize)) want = static_cast<uint64_t>(cfg_.bufferSize);
  // createPDU only reads the payload.
  uint8_t *payload = const_cast<uint8_t *>(content_.Bytes(offset, static_cast<size_t>(want)));
  const char *why = nullptr;
  if (kind != eSend_New) why = wire_causeName(sender_.cause);
  uint32_t copy = wire_copyNumber(&copies_, kind, seq);
  clientLen_ = createPDU(clientBuf_, seq, wire_sendFlag(kind), payload, static_cast<int>(want));
  Transmit(kClient, clientLen_, why, copy);
}

void Sim::ClientBeginData() {
  phase_ = eClient_Data;
  senderStarted_ = true;
  sender_init(&sender_, cfg_.window, static_cast<uint32_t>(res_->pdus), cfg_.stallAvoidance,
              &hs_.rtt, NowUs(kClient));
  sender_setCongestionControl(&sender_, cfg_.cc, NowUs(kClient));
  sender_.progressLimitUs = static_cast<uint64_t>(cfg_.noAnswerSec) * 1000000u;
  copies_.count = 0;
  sender_start(&sender_, NowUs(kClient), &senderIO_);
  copies_.count = 0;
  if (sender_done(&sender_)) ClientBeginEof();
}

// The EOF takes the number after the last data PDU, so 3 PDUs numbered 0 to 2 are followed by EOF
// 3.
void Sim::ClientSendEof() {
  uint32_t eofSeq = static_cast<uint32_t>(res_->pdus);
  clientLen_ = createPDU(clientBuf_, eofSeq, FLAG_EOF, nullptr, 0);
  Transmit(kClient, clientLen_, eofTries_ > 0 ? "timeout" : nullptr, 0);
  eofTries_++;
  // This try waits the current time, counted from after the send; the line below sets the wait for
  // the next one. A wait of 200 ms adds 200,000,000 ns.
  timerAt_[kClient] = clock_[kClient] + eofWaitMs_ * 1000000u;
  eofWaitMs_ = wire_eofNextWaitMs(eofWaitMs_, eofFirstWaitMs_);
}

void Sim::ClientBeginEof() {
  phase_ = eClient_Eof;
  // Done before the first wait is computed, so that timeouts in the data phase do not stretch the
  // EOF waits.
  rtt_resetBackoff(&sender_.rtt);
  eofFirstWaitMs_ = wire_eofFirstWaitMs(&sender_.rtt);
  eofWaitMs_ = eofFirstWaitMs_;
  eofTries_ = 0;
  ClientSendEof();
}

void Sim::ClientDatagram(uint32_t slot) {
  flag_t flag = 0;
  uint8_t *buf = nullptr;
  int len = 0;
  int seq = Receive(kClient, slot, &flag, &buf, &len);
  switch (phase_) {
    case eClient_Request: {
      if (seq < 0 || flag != FLAG_FNAME_RESP) {
        clientPort_ = kPortParent;
        return;
      }
      uint32_t err = DecodeFixed32BEBounded(buf, static_cast<size_t>(len), 0);
      if (err == EAGAIN) {
        busy_ = true;
        clientPort_ = kPortParent;
        return;
      }
      if (err != 0) {
        ClientEnd("refused");
        return;
      }
      handshake_onAnswer(&hs_, NowUs(kClient));
      clientPort_ = kPortChild;
      ClientBeginData();
      return;
    }
    case eClient_Data: {
      if (seq < 0 || len < 4) return;
      uint32_t n = DecodeFixed32BE(buf);
      copies_.count = 0;
      if (flag == FLAG_FNAME_RESP && n != 0) {
        ClientEnd("store_failed");
        return;
      }
      if (flag == FLAG_RR) {
        sender_onRR(&sender_, n, NowUs(kClient), &senderIO_);
      } else if (flag == FLAG_SREJ) {
        sender_onSREJ(&sender_, n, NowUs(kClient), &senderIO_);
      }
      if (sender_done(&sender_)) ClientBeginEof();
      return;
    }
    case eClient_Eof:
      if (seq < 0) return;
      if (flag == FLAG_EOF_ACK) {
        for (int i = 0; i < kEofAckCopies; i++) {
          clientLen_ = createPDU(clientBuf_, static_cast<uint32_t>(res_->pdus) + 1, FLAG_EOF_ACK,
                                 nullptr, 0);
          Transmit(kClient, clientLen_, nullptr, i > 0 ? static_cast<uint32_t>(i + 1) : 0);
        }
        phase_ = eClient_SecondAck;
        timerAt_[kClient] = clock_[kClient] + eofFirstWaitMs_ * 1000000u;
      } else if (flag == FLAG_FNAME_RESP &&
                 DecodeFixed32BEBounded(buf, static_cast<size_t>(len), 0) != 0) {
        ClientEnd("store_failed");
      }
      return;
    case eClient_SecondAck:
      if (seq >= 0 && flag == FLAG_EOF_ACK) ClientEnd("sent");
      return;
    case eClient_Done:
      return;
  }
}

void Sim::ClientTimer() {
  switch (phase_) {
    case eClient_Request: {
      int r = handshake_onTimer(&hs_, NowUs(kClient));
      if (r < 0) {
        ClientEnd(busy_ ? "refused" : "no_answer");
      } else if (r > 0) {
        // The request again, as it was built, to the server's port.
        clientPort_ = kPortParent;
        Transmit(kClient, clientLen_, "timeout", 0);
      }
      return;
    }
    case eClient_Data:
      copies_.count = 0;
      if (sender_onTimer(&sender_, NowUs(kClient), &senderIO_) < 0) ClientEnd("gave_up");
      return;
    case eClient_Eof:
      if (eofTries_ < kEofTries) {
        ClientSendEof();
      } else {
        ClientEnd("sent");  // every byte was acknowledged; the EOF's answer was lost
      }
      return;
    case eClient_SecondAck:
      ClientEnd("sent");
      return;
    case eClient_Done:
      return;
  }
}

// ---- The server ----

void Sim::ArmServer() {
  // While data is arriving, the earlier of the silence and stall limits applies. After the EOF
  // there is nothing left to write, so only silence counts.
  if (child_ == eChild_Data) {
    timerAt_[kServer] = std::min(recvDeadlineNs_, stallEndNs_);
  } else if (child_ == eChild_AckEof) {
    timerAt_[kServer] = recvDeadlineNs_;
  } else {
    timerAt_[kServer] = kNever;
  }
}

// The first response is numbered 0 too, because serverSeq_ starts there. A repeat leaves the
// counter alone, so the numbering of the other replies has no gap.
void Sim::SendResponse(uint32_t err, bool again) {
  uint8_t errBuf[4];
  EncodeFixed32BE(errBuf, err);
  // A response asked for again goes out as it was, numbered 0.
  int len = createPDU(serverBuf_, again ? 0 : serverSeq_, FLAG_FNAME_RESP, errBuf, 4);
  Transmit(kServer, len, nullptr, 0);
  if (!again) serverSeq_++;
}

void Sim::SendEofAck() {
  int len = createPDU(serverBuf_, serverSeq_, FLAG_EOF_ACK, nullptr, 0);
  Transmit(kServer, len, nullptr, 0);
  serverSeq_++;
}

void Sim::SendReply(flag_t flag, uint32_t value) {
  uint8_t seqBuf[4];
  EncodeFixed32BE(seqBuf, value);
  int len = createPDU(serverBuf_, serverSeq_, flag, seqBuf, 4);
  Transmit(kServer, len, nullptr, 0);
  serverSeq_++;
}

// Stores nothing: the bytes are compared with the source at the running offset, and a mismatch is
// remembered for Finish. It returns true in every case, so the receiver sees no write failure.
bool Sim::WriteData(const uint8_t *data, int len) {
  clock_[kServer] += cfg_.writeCostNs;
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  if (!content_.Matches(writtenAt_, data, n)) mismatch_ = true;
  writtenAt_ += n;
  return true;
}

void Sim::StartChild(const uint8_t *request, int len) {
  fnameRequest_t req;
  // A request that cannot be parsed leaves child_ unchanged, so a later one can still start the
  // child.
  if (!parseFilenameRequest(request, len, &req)) return;
  child_ = eChild_Data;
  responseErr_ = req.err;
  // A refused request uses up the run's one child: it answers once with the error, and further
  // requests then get no reply.
  if (req.err != 0) {
    SendResponse(req.err, false);
    EndChild();
    return;
  }
  requestLen_ = len <= static_cast<int>(sizeof(request_)) ? len : 0;
  memcpy(request_, request, static_cast<size_t>(requestLen_));
  // The queue must be initialised before the receiver, which is given a pointer to it; the flag
  // then tells the destructor to free it.
  queue_init(&buffer_, req.windowSize, req.bufferSize);
  bufferInit_ = true;
  receiver_init(&receiver_, &buffer_);
  SendResponse(0, false);
  // Both limits start after the response has gone out, so the time spent sending it is not
  // counted.
  recvDeadlineNs_ = clock_[kServer] + static_cast<uint64_t>(kRecvTimeoutMs) * 1000000u;
  stallEndNs_ = clock_[kServer] + static_cast<uint64_t>(kStallSeconds) * 1000000000u;
}

void Sim::ChildPDU(int seq, flag_t flag, uint8_t *buf, int len) {
  if (child_ == eChild_AckEof) {
    // After the EOF, an intact PDU of whatever kind brings the final acknowledgement and ends the
    // child. A damaged one is ignored and the wait goes on.
    if (seq < 0) return;
    SendEofAck();
    EndChild();
    return;
  }
  // A repeated request means the response was probably lost. It is answered before the receiver
  // sees it and moves neither time limit.
  if (seq >= 0 && isRepeatedRequest(request_, requestLen_, flag, buf, len)) {
    SendResponse(responseErr_, true);
    return;
  }
  if (seq >= 0)
    recvDeadlineNs_ = clock_[kServer] + static_cast<uint64_t>(kRecvTimeoutMs) * 1000000u;
  // Remembered to detect progress: old or out-of-order PDUs leave expected as it was, so they do
  // not move the stall limit.
  uint32_t written = receiver_.expected;
  int result = receiver_pass(&receiver_, seq, flag, buf, len, &receiverIO_);
  if (receiver_.expected != written) {
    stallEndNs_ = clock_[kServer] + static_cast<uint64_t>(kStallSeconds) * 1000000000u;
  }
  res_->ringPeak = std::max(res_->ringPeak, buffer_.len);
  if (result == eRecvPass_EOF) {
    child_ = eChild_AckEof;
    // Taken when the EOF has been reached, with the data before it already passed to WriteData.
    res_->written = writtenAt_;
    SendEofAck();
    recvDeadlineNs_ = clock_[kServer] + static_cast<uint64_t>(kRecvTimeoutMs) * 1000000u;
  }
}

void Sim::ServerDatagram(uint32_t slot, uint8_t port) {
  flag_t flag = 0;
  uint8_t *buf = nullptr;
  int len = 0;
  if (port == kPortParent) {
    int seq = Receive(kServer, slot, &flag, &buf, &len);
    if (seq < 0 || flag != FLAG_FNAME) return;
    // The first valid request starts the child. Later ones matter only while it is receiving data,
    // and only if they repeat that request.
    if (child_ == eChild_None) {
      StartChild(buf, len);
    } else if (child_ == eChild_Data && isRepeatedRequest(request_, requestLen_, flag, buf, len)) {
      // The parent passes the word on; the child answers again.
      SendResponse(responseErr_, true);
    }
    return;
  }
  // Such a datagram still costs the end its reading time in Process but is not counted or traced.
  if (child_ != eChild_Data && child_ != eChild_AckEof) return;  // nobody reads that socket
  // A datagram wakes the child: in the flushing state it first writes what
  // it buffered, then reads the datagram.
  while (child_ == eChild_Data && !receiver_wantsPDU(&receiver_)) {
    // Zeros and null stand for no PDU. The loop repeats because one pass may not empty the buffer,
    // and a pass can also change the child's state, which the condition checks again.
    ChildPDU(0, 0, nullptr, 0);
  }
  int seq = Receive(kServer, slot, &flag, &buf, &len);
  ChildPDU(seq, flag, buf, len);
}

// The two limits end the child differently. On a stall the client may still be sending, so it is
// told with ETIMEDOUT, which it reports as "store_failed"; on silence the child ends without a
// word.
void Sim::ServerTimer() {
  if (child_ == eChild_Data && clock_[kServer] >= stallEndNs_ && stallEndNs_ <= recvDeadlineNs_) {
    SendResponse(ETIMEDOUT, false);
  }
  EndChild();
}

void Sim::Finish() {
  if (phase_ != eClient_Done) ClientEnd("gave_up");
  if (res_->written == 0) res_->written = writtenAt_;
  res_->intact = res_->result == "sent" && !mismatch_ && writtenAt_ == content_.size();
  res_->goodput =
      res_->result == "sent" && res_->elapsedNs > 0
          ? static_cast<double>(res_->bytes) * 1e9 / static_cast<double>(res_->elapsedNs)
          : 0;
  if (senderStarted_) {
    res_->resent = sender_.resent;
    res_->copies = sender_.copies;
    res_->probes = sender_.probes;
    res_->quietProbes = sender_.quietProbes;
    res_->timeouts = sender_.timeouts;
    res_->gaps = sender_.gaps;
    res_->gapUs = sender_.gapUs;
    res_->newCopies = sender_.newCopies;
    res_->srttUs = sender_.rtt.srttUs;
    res_->cwndEnd = sender_cwnd(&sender_);
  }
  vornex::dbg_flush();
  for (int end = 0; end < 2; end++) DrainTrace(end);
  if (!traceError_.empty()) {
    res_->result = "file_error";
    res_->error = traceError_;
  }
  if (clientLog_.fd >= 0 && !eventlog_close(&clientLog_)) Fail("the client's event log", errno);
  if (pathLog_.fd >= 0 && !eventlog_close(&pathLog_)) Fail("the path's event log", errno);
}

}  // namespace

bool SimHasRate(const SimResult &r) { return r.result != "sent" || r.elapsedNs > 0; }

// False means a file error, described in error. A transfer that was refused or gave up still
// returns true, so callers must look at result as well. The result is cleared first, so one object
// can serve several runs.
bool RunSimulation(const SimConfig &cfg, SimResult *res) {
  *res = SimResult();
  Sim sim(cfg, res);
  if (!sim.Setup()) return false;
  sim.Run();
  sim.Finish();
  return res->result != "file_error";
}
