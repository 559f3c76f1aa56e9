// libvornex-preload.so: the fault engine for programs that were not built
// with the library. Loaded with LD_PRELOAD, it defines the socket calls ahead
// of libc. Every datagram moved on an IPv4 or IPv6 UDP socket goes through
// g_FaultEngine, which numbers, traces and may drop or garble each datagram
// sent and traces each one received; everything else reaches the next
// definition (libc) untouched, after one look at a cached table of
// descriptors.
//
// Sending: sendto, send, sendmsg, write and writev on a UDP socket, and
// sendmmsg (each message in turn, each its own MSG#). A send with a segment
// size (UDP_SEGMENT, as a control message or a socket option) is split here
// exactly as the kernel would split it, so each segment is one datagram to
// the engine. Receiving: recvfrom, recv, recvmsg, read, readv, recvmmsg and
// the fortified __recvfrom_chk, __recv_chk and __read_chk.
//
// Settings: the library's own initialisation with its defaults (statistics on
// the standard chain, drop and flip on the random chain, error rate 0, seed
// 10, debug level 1), overridden by the VORNEX_OVERRIDE_* variables as in any
// program linked with the library. The injector's own variables:
//   VORNEX_PRELOAD_PORT=P       only datagrams whose local or remote UDP port
//                               is P; others are neither traced, counted nor
//                               changed.
//   VORNEX_PRELOAD_LOSS=R       drop a datagram with probability R,
//   VORNEX_PRELOAD_CORRUPT=R    invert one byte of it with probability R,
//   VORNEX_PRELOAD_DUPLICATE=R  deliver it twice with probability R,
//   VORNEX_PRELOAD_DIRECTION=D  on datagrams sent (out), received (in) or
//                               both (the default);
//   VORNEX_PRELOAD_DUP=LIST     send exactly these datagrams (by MSG#) twice;
//   VORNEX_PRELOAD_DELAY=MS     hold each datagram sent MS ms before it goes
//   VORNEX_PRELOAD_JITTER=MS    out, plus a uniform draw in +-MS (see "Delay
//                               of datagrams sent" below);
//   VORNEX_PRELOAD_JSON=FILE    append the report, as one JSON object a line,
//                               to FILE too.
// Each direction draws these decisions from a generator of its own, seeded
// from the library's seed, so the same seed and the same traffic give the
// same decisions on every run. A value that makes no sense ends the process
// at start-up with a message and exit status 2.
//
// A received datagram that is dropped is never handed to the program: the
// call waits for the next one, within the socket's receive time-out
// (SO_RCVTIMEO) in all, or fails with EAGAIN on a non-blocking socket. A
// received duplicate is handed over by the next receive on that socket. The
// wait calls (waits.cpp) ask this side, before they report a UDP socket
// readable, to decide the fate of what is queued: each datagram is decided
// once, at the head of its queue, and the receive that takes it applies that
// decision.
//
// A send whose real call fails is no message: its number is given back to
// the engine and the generators are put back as they were, so the next
// datagram is that message, with its fate. The process calls (process.cpp)
// print the report before an exec.
//
// Two things keep the faults exact and single, whatever the program does:
// - The engine and the events draw from a generator of their own: srand48
//   and drand48 are defined here, with libc's algorithm, and not exported, so
//   the program's own use of drand48 and the library's draws do not disturb
//   each other. The same seed gives the same draws as in a linked program.
// - A program that is itself linked with libvornex (server, client) would
//   read the same variables and inject a second time. The four fault
//   settings (seed, rate, drop and flip lists) are therefore taken out of
//   the environment while the program's own static initialisation runs and
//   put back before its main() starts (by wrapping __libc_start_main), so
//   the program keeps its own fault settings and children it starts see the
//   variables again. The debug level, port and grading variables stay in
//   view: they set the program's own trace as usual.
//
// Quiet where nothing happens: the library's initialisation runs on the
// first datagram, and the lines its settings print while the library loads
// are held until then, so a process that never moves a datagram prints
// nothing. At exit a process that did prints its counts per direction.
//
// The engine is shared by every thread of the process and is used under one
// lock; the receive calls that may wait are made outside it, so a thread
// blocked in a receive never holds up a sender. The lock is taken around
// fork, so a child never inherits it held. Every line goes to the library's
// own copy of the standard error the process started with, never to whatever
// descriptor 2 later is; the copy moves out of the way of a close, dup2 or
// close_range over its number. A receive that returns no datagram (an error,
// or nothing ready) or only peeks is not traced, except that a peek at a
// datagram whose received fate changes it takes that datagram in, traced,
// and holds it for the next receive; an empty datagram is sent untraced (the
// engine refuses length 0).

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "checksum.h"
#include "libvornex/MsgEvents/IMsgEvent.h"
#include "libvornex/MsgEvents/statTally.h"
#include "libvornex/callshims.h"
#include "libvornex/dbg_print.h"
#include "libvornex/jsonline.h"
#include "libvornex/vornex.h"
#include "netpath/sumflip.h"
#include "pdu.h"
#include "util/monoclock.h"
#include "util/numtext.h"
#include "preload/internal.h"

using vornex::preload::resolveNext;

using vornex::dbg_flush;
using vornex::dbg_getlevel;
using vornex::dbg_print;
using vornex::dbg_setfd;
using vornex::dbg_setlevel;
using vornex::eMsgEvent_Changed;
using vornex::eMsgEvent_Swallow;
using vornex::eMsgEvent_Unchanged;
using vornex::FaultEngineSysCalls;
using vornex::g_FaultEngine;
using vornex::IMsgEvent;
using vornex::JsonLine;
using vornex::WriteJsonLine;

namespace {

// This library's copy of the standard error the process was started with,
// or -1 when it had none; every line of the injector goes there and nowhere
// else, even after the program reuses descriptor 2.
int g_errFd = -1;

// A message of the injector itself, on g_errFd.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  if (g_errFd < 0) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
  ssize_t w = write(g_errFd, text, len);
  (void)w;
}

// The definitions that follow this library in the lookup order: libc's.
struct RealCalls {
  ssize_t (*sendto)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
  ssize_t (*send)(int, const void *, size_t, int);
  ssize_t (*sendmsg)(int, const struct msghdr *, int);
  int (*sendmmsg)(int, struct mmsghdr *, unsigned int, int);
  ssize_t (*write)(int, const void *, size_t);
  ssize_t (*writev)(int, const struct iovec *, int);
  ssize_t (*recvfrom)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
  ssize_t (*recv)(int, void *, size_t, int);
  ssize_t (*recvmsg)(int, struct msghdr *, int);
  int (*recvmmsg)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
  ssize_t (*read)(int, void *, size_t);
  ssize_t (*readv)(int, const struct iovec *, int);
  ssize_t (*recvfrom_chk)(int, void *, size_t, size_t, int, struct sockaddr *, socklen_t *);
  ssize_t (*recv_chk)(int, void *, size_t, size_t, int);
  ssize_t (*read_chk)(int, void *, size_t, size_t);
  int (*socket)(int, int, int);
  int (*close)(int);
  int (*dup)(int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
  int (*accept)(int, struct sockaddr *, socklen_t *);
  int (*accept4)(int, struct sockaddr *, socklen_t *, int);
  int (*setsockopt)(int, int, int, const void *, socklen_t);
  int (*close_range)(unsigned int, unsigned int, int);
  int (*poll)(struct pollfd *, nfds_t, int);
};

RealCalls resolveAll() {
  RealCalls r;
  resolveNext(&r.sendto, "sendto");
  resolveNext(&r.send, "send");
  resolveNext(&r.sendmsg, "sendmsg");
  resolveNext(&r.sendmmsg, "sendmmsg");
  resolveNext(&r.write, "write");
  resolveNext(&r.writev, "writev");
  resolveNext(&r.recvfrom, "recvfrom");
  resolveNext(&r.recv, "recv");
  resolveNext(&r.recvmsg, "recvmsg");
  resolveNext(&r.recvmmsg, "recvmmsg");
  resolveNext(&r.read, "read");
  resolveNext(&r.readv, "readv");
  resolveNext(&r.recvfrom_chk, "__recvfrom_chk");
  resolveNext(&r.recv_chk, "__recv_chk");
  resolveNext(&r.read_chk, "__read_chk");
  resolveNext(&r.socket, "socket");
  resolveNext(&r.close, "close");
  resolveNext(&r.dup, "dup");
  resolveNext(&r.dup2, "dup2");
  resolveNext(&r.dup3, "dup3");
  resolveNext(&r.accept, "accept");
  resolveNext(&r.accept4, "accept4");
  resolveNext(&r.setsockopt, "setsockopt");
  resolveNext(&r.poll, "poll");
  // Absent from older C libraries; then no program calls it either.
  resolveNext(&r.close_range, "close_range", false);
  return r;
}

const RealCalls &real() {
  static const RealCalls s_real = resolveAll();
  return s_real;
}

// True between this unit's static construction and its destruction: only
// then are the engine and the settings manager alive.
bool g_active = false;
// Local or remote UDP port the engine is limited to; 0 for every port.
int g_onlyPort = 0;
// Set once the library's initialisation has run in this process.
bool g_initialised = false;

// The engine's lock. It is taken by the fork handlers, so no thread is
// inside the engine when a fork copies the process, and the child starts
// with a lock of its own.
pthread_mutex_t g_engineLock;

void initEngineLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_engineLock, &attr);
  pthread_mutexattr_destroy(&attr);
}

void lockBeforeFork() { pthread_mutex_lock(&g_engineLock); }
void unlockInParent() { pthread_mutex_unlock(&g_engineLock); }
void clearCounts();
void dropCopiesInChild();
void dropHeldInChild();
// The child counts only its own datagrams.
void renewInChild() {
  initEngineLock();
  clearCounts();
  dropCopiesInChild();
  dropHeldInChild();
}

// Holds the engine's lock for a scope.
class EngineHold {
 public:
  EngineHold() { pthread_mutex_lock(&g_engineLock); }
  ~EngineHold() { pthread_mutex_unlock(&g_engineLock); }
  EngineHold(const EngineHold &) = delete;
  EngineHold &operator=(const EngineHold &) = delete;
};

// ---- Which descriptors are UDP sockets -------------------------------------
//
// One byte per descriptor below kFdTable: not yet known, a UDP socket, or
// anything else. A descriptor is looked at once; the calls that create or
// release descriptors forget what was known about the number.

const int kFdTable = 65536;
enum FdKind : uint8_t { kFdUnknown = 0, kFdUdp = 1, kFdOther = 2 };
uint8_t g_fdKind[kFdTable];
// Segment size set on the socket with setsockopt(UDP_SEGMENT); 0 for none.
uint16_t g_fdSegment[kFdTable];

void forgetPending(int fd);

void rememberFd(int fd, FdKind kind) {
  forgetPending(fd);
  vornex::preload::forgetWaits(fd);
  if (fd < 0 || fd >= kFdTable) return;
  __atomic_store_n(&g_fdKind[fd], static_cast<uint8_t>(kind), __ATOMIC_RELAXED);
  __atomic_store_n(&g_fdSegment[fd], static_cast<uint16_t>(0), __ATOMIC_RELAXED);
}

// Asks the system whether fd is an IPv4 or IPv6 UDP socket. Sets *known to
// false when fd is not open.
bool probeUdp(int fd, bool *known) {
  *known = true;
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    if (errno == EBADF) *known = false;
    return false;
  }
  if (type != SOCK_DGRAM) return false;
  int domain = 0;
  len = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  if (domain != AF_INET && domain != AF_INET6) return false;
  int protocol = 0;
  len = sizeof(protocol);
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return false;
  return protocol == IPPROTO_UDP;
}

// True for an IPv4 or IPv6 UDP socket. Leaves errno alone.
bool isUdp(int fd) {
  if (fd < 0) return false;
  if (fd < kFdTable) {
    uint8_t kind = __atomic_load_n(&g_fdKind[fd], __ATOMIC_RELAXED);
    if (kind != kFdUnknown) return kind == kFdUdp;
  }
  int err = errno;
  bool known = false;
  bool udp = probeUdp(fd, &known);
  errno = err;
  if (known && fd < kFdTable) {
    __atomic_store_n(&g_fdKind[fd], static_cast<uint8_t>(udp ? kFdUdp : kFdOther),
                     __ATOMIC_RELAXED);
  }
  return udp;
}

size_t socketSegment(int fd) {
  if (fd < 0 || fd >= kFdTable) return 0;
  return __atomic_load_n(&g_fdSegment[fd], __ATOMIC_RELAXED);
}

// The segment size of a sendmsg: its UDP_SEGMENT control message, else the
// socket's own.
size_t messageSegment(int fd, const struct msghdr *msg) {
  if (msg != nullptr && msg->msg_control != nullptr &&
      msg->msg_controllen >= sizeof(struct cmsghdr)) {
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(msg), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT &&
          c->cmsg_len >= CMSG_LEN(sizeof(uint16_t))) {
        uint16_t size;
        memcpy(&size, CMSG_DATA(c), sizeof(size));
        return size;
      }
    }
  }
  return socketSegment(fd);
}

// ---- Impairments of the injector -------------------------------------------

// What happens to one datagram besides the engine's own events.
struct Impairment {
  bool lose;
  bool corrupt;
  bool duplicate;
  double where;  // position of the inverted byte, as a fraction of the length
};

// Rates, generator and counts of one direction.
struct Direction {
  double loss;
  double corrupt;
  double duplicate;
  bool impaired;  // some rate above 0 applies to this direction
  struct drand48_data rand;
  unsigned long datagrams;
  unsigned long dropped;
  unsigned long corrupted;
  unsigned long duplicated;
  // Corruptions whose drawn byte would have made a datagram failing the
  // Internet checksum pass it: another byte was inverted.
  unsigned long redrawn;
  // Datagrams not traced as PDUs (see tracedAsPdu).
  unsigned long foreign;
};
Direction g_out;
Direction g_in;
// The generator of the engine and the events.
struct drand48_data g_rand;
// The process whose datagrams the counts are: a child made by vfork shares
// them with its parent, and does not report them.
pid_t g_countsPid = 0;
void clearCounts() {
  g_countsPid = getpid();
  for (Direction *d : {&g_out, &g_in}) {
    d->datagrams = 0;
    d->dropped = 0;
    d->corrupted = 0;
    d->duplicated = 0;
    d->redrawn = 0;
    d->foreign = 0;
  }
}

// Message numbers of datagrams sent twice (VORNEX_PRELOAD_DUP).
std::vector<uint32_t> g_dupList;

// Where the report goes as JSON (VORNEX_PRELOAD_JSON), or null.
const char *g_jsonPath = nullptr;

// Four draws for every datagram of an impaired direction, whatever comes
// of them: a seed fixes the pattern. Called with the engine's lock held.
Impairment decide(Direction *d) {
  Impairment im = {false, false, false, 0.0};
  if (!d->impaired) return im;
  double u[4];
  for (double &v : u) drand48_r(&d->rand, &v);
  im.lose = u[0] < d->loss;
  im.corrupt = !im.lose && u[1] < d->corrupt;
  im.duplicate = !im.lose && u[2] < d->duplicate;
  im.where = u[3];
  return im;
}

// Index of the byte to invert in a datagram of `len` (> 0) bytes.
size_t corruptIndex(const Impairment &im, size_t len) {
  size_t index = static_cast<size_t>(im.where * static_cast<double>(len));
  return index < len ? index : len - 1;
}

// Index of the byte to invert in the whole datagram of `len` (> 0) bytes at
// `data`: corruptIndex's, unless that inversion would make a datagram that
// fails the Internet checksum (corrupted by the library or by its sender)
// pass it; then another, drawn from the same decision, with *redrawn set.
// `len` when every byte would: the datagram is left as it is.
size_t flipIndex(const Impairment &im, const uint8_t *data, size_t len, bool *redrawn) {
  return ChooseFlip(data, len, im.where, redrawn);
}

// ---- What the trace decodes ------------------------------------------------
//
// The injector runs programs that speak other protocols than ours, so a
// datagram is traced as a PDU (sequence number, flag, label) only when it
// looks like one: at least a header long, and either its Internet checksum
// holds over the whole datagram, or its flag is one our PDUs use and it is a
// PDU damaged the way the faults of this system damage one (a single byte
// inverted, which one inversion undoes) or made without a checksum (its
// field zero). Any other datagram is traced by its length only, and the
// SeqNo report counts only the PDUs sent.

// True for the flags the PDUs of this system carry.
bool pduFlag(uint8_t flag) {
  return (flag >= VORNEX_FLAG_SETUP && flag <= VORNEX_FLAG_EOF_ACK) ||
         (flag >= VORNEX_FLAG_DATA2 && flag <= VORNEX_FLAG_TIMEOUT_RESENT2);
}

// True when inverting one byte of the `len` bytes at `data` would make their
// checksum hold.
bool oneInversionPasses(const uint8_t *data, size_t len) {
  uint32_t sum = SumModOnes(data, len);
  for (size_t at = 0; at < len; at++) {
    if ((sum + FlipChange(data, at)) % kOnesMod == 0) return true;
  }
  return false;
}

// True when the datagram of `len` bytes, of which the first `held` are at
// `data`, is traced as a PDU. A datagram cut short by the caller's buffer
// cannot be summed: its flag decides.
bool tracedAsPdu(const uint8_t *data, size_t held, size_t len) {
  if (len < static_cast<size_t>(kHeaderLen) || held < static_cast<size_t>(kHeaderLen)) {
    return false;
  }
  bool whole = held == len && len <= static_cast<size_t>(INT32_MAX);
  if (whole && in_cksum(data, static_cast<int32_t>(len)) == 0) return true;
  if (!pduFlag(data[kFlagOffset])) return false;
  if (!whole) return true;
  if (data[kChecksumOffset] == 0 && data[kChecksumOffset + 1] == 0) return true;
  return oneInversionPasses(data, len);
}

// The sequence numbers of the PDUs sent, for the SeqNo report; made once,
// by the library's initialisation, and never destroyed (its destructor
// would print the library's report).
vornex::statTally *g_pduTally = nullptr;
// Some datagram this process (or its parent before a fork) moved was traced
// as a PDU; some was not.
bool g_pduMoved = false;
bool g_foreignMoved = false;

// ---- The send side -----------------------------------------------------------

// How the engine's transmission of the current call is to be made. The
// engine calls its sendto pointer; this says which real call stands behind it.
enum TxMode { kTxSendto, kTxSend, kTxSendmsg };
struct TxContext {
  TxMode mode;
  const struct msghdr *msg;  // kTxSendmsg: the caller's header (name, control)
  int err;                   // errno of the real call
  Impairment impair;         // the injector's decision for this datagram
  bool listedDuplicate;      // set by the event: MSG# is in g_dupList
  bool transmitted;          // the engine handed the datagram over
  bool changed;              // what went out differs from the caller's bytes
  bool redrawn;              // the inversion was moved off its drawn byte
  const void *callerBuf;
  size_t callerLen;
  int64_t heldNs;  // the delay it was held for; -1 when sent at once
  bool heldLost;   // to be held, but the queue was full
};
thread_local TxContext t_tx = {kTxSendto, nullptr, 0,     {false, false, false, 0.0},
                               false,     false,   false, false,
                               nullptr,   0,       -1,    false};

// The result of a receive already made, handed to the engine for its trace.
thread_local ssize_t t_rxResult = 0;

// Flattened copies of gathered sends and scattered receives.
thread_local std::vector<unsigned char> t_txFlat;
// A datagram sent as the injector corrupted it.
thread_local std::vector<unsigned char> t_txCorrupt;
thread_local std::vector<unsigned char> t_rxFlat;
// A whole datagram taken off a queue to be dropped.
thread_local std::vector<unsigned char> t_rxWhole;
// Name and control sizes of a recvmmsg's messages.
thread_local std::vector<std::pair<socklen_t, size_t>> t_caps;

// ---- Delay of datagrams sent -----------------------------------------------
//
// With VORNEX_PRELOAD_DELAY (and VORNEX_PRELOAD_JITTER) a datagram sent is
// not handed to the system at once: the bytes that would go out are copied
// into a slot of a queue made once up front, with the time they are due, and
// the caller is told they were sent. No thread sends them: every intercepted
// send, receive and wait call first sends those that are due, the waits are
// cut short at the next due time, and the exit, an exec and the close of
// the socket wait until every held datagram is due and send it. A full
// queue drops the datagram, counted.

int64_t nowNs();

const size_t kDelaySlots = 256;
const size_t kDelaySlotBytes = 65536;

struct HeldSend {
  int64_t due;  // CLOCK_MONOTONIC, ns
  int fd;
  int flags;
  bool connected;  // sent with send(): the socket's peer
  bool inUse;
  unsigned copies;  // 2 for a duplicate
  size_t len;
  struct sockaddr_storage dest;
  socklen_t destLen;
};

int64_t g_delayNs = 0;
int64_t g_jitterNs = 0;
// The delays' own generator, so that the other decisions keep their draws.
struct drand48_data g_delayRand;
HeldSend g_heldSends[kDelaySlots];
unsigned char *g_heldBytes = nullptr;  // kDelaySlots * kDelaySlotBytes, made once
int g_heldCount = 0;                   // read without the lock as a hint
unsigned long g_delayed = 0;
unsigned long g_delayLost = 0;  // queue full, or the late send failed

bool delayActive() { return g_delayNs > 0 || g_jitterNs > 0; }

bool anyHeldSend() { return __atomic_load_n(&g_heldCount, __ATOMIC_RELAXED) > 0; }

// The delay of the next datagram: delay plus a uniform draw within the
// jitter, never below 0. Called with the engine's lock held.
int64_t drawDelay() {
  double u = 0;
  drand48_r(&g_delayRand, &u);
  double ns = static_cast<double>(g_delayNs) + (2 * u - 1) * static_cast<double>(g_jitterNs);
  return ns > 0 ? static_cast<int64_t>(std::llround(ns)) : 0;
}

// Holds `len` bytes to go out `delay` ns from now, as `copies` datagrams.
// False when the queue is full. Called with the engine's lock held.
bool holdSend(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
              socklen_t destLen, bool connected, unsigned copies, int64_t delay) {
  if (g_heldBytes == nullptr || len > kDelaySlotBytes) return false;
  for (size_t i = 0; i < kDelaySlots; i++) {
    HeldSend &h = g_heldSends[i];
    if (h.inUse) continue;
    h.due = nowNs() + delay;
    h.fd = fd;
    h.flags = flags;
    h.connected = connected;
    h.copies = copies;
    h.len = len;
    h.destLen = 0;
    if (dest != nullptr && destLen > 0 && destLen <= sizeof(h.dest)) {
      memcpy(&h.dest, dest, destLen);
      h.destLen = destLen;
    }
    memcpy(g_heldBytes + i * kDelaySlotBytes, buf, len);
    h.inUse = true;
    __atomic_add_fetch(&g_heldCount, 1, __ATOMIC_RELAXED);
    return true;
  }
  return false;
}

// Sends the held datagram of slot i and frees the slot. Called with the
// engine's lock held.
void releaseSlot(size_t i) {
  HeldSend &h = g_heldSends[i];
  const unsigned char *bytes = g_heldBytes + i * kDelaySlotBytes;
  int err = errno;
  for (unsigned c = 0; c < h.copies; c++) {
    ssize_t r = h.connected || h.destLen == 0
                    ? real().send(h.fd, bytes, h.len, h.flags)
                    : real().sendto(h.fd, bytes, h.len, h.flags,
                                    reinterpret_cast<const struct sockaddr *>(&h.dest), h.destLen);
    if (r < 0) g_delayLost++;
  }
  errno = err;
  h.inUse = false;
  __atomic_sub_fetch(&g_heldCount, 1, __ATOMIC_RELAXED);
}

// Sends, earliest first, the held datagrams (of fd only, when fd >= 0) due
// by `until`. Called with the engine's lock held; only in the process that
// holds them (a child of vfork shares them with its parent).
void releaseDue(int64_t until, int fd) {
  if (getpid() != g_countsPid) return;
  // Bounded: each turn frees one slot.
  for (;;) {
    size_t best = kDelaySlots;
    for (size_t i = 0; i < kDelaySlots; i++) {
      const HeldSend &h = g_heldSends[i];
      if (!h.inUse || h.due > until || (fd >= 0 && h.fd != fd)) continue;
      if (best == kDelaySlots || h.due < g_heldSends[best].due) best = i;
    }
    if (best == kDelaySlots) return;
    releaseSlot(best);
  }
}

// The latest due time of the held datagrams (of fd only, when fd >= 0);
// 0 for none. Called with the engine's lock held.
int64_t lastDue(int fd) {
  int64_t last = 0;
  for (const HeldSend &h : g_heldSends) {
    if (h.inUse && (fd < 0 || h.fd == fd) && h.due > last) last = h.due;
  }
  return last;
}

// Waits until every held datagram (of fd only, when fd >= 0) is due and
// sends each when it is: at exit, before an exec, at the close of fd.
void releaseAllWaiting(int fd) {
  if (!anyHeldSend()) return;
  EngineHold hold;
  if (getpid() != g_countsPid) return;
  // Bounded by the last due time: each turn sleeps until the next one.
  for (;;) {
    int64_t last = lastDue(fd);
    if (last == 0) return;
    int64_t now = nowNs();
    releaseDue(now, fd);
    int64_t next = 0;
    for (const HeldSend &h : g_heldSends) {
      if (h.inUse && (fd < 0 || h.fd == fd) && (next == 0 || h.due < next)) next = h.due;
    }
    if (next == 0) return;
    if (next > now) {
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>((next - now) / 1000000000LL);
      ts.tv_nsec = static_cast<long>((next - now) % 1000000000LL);
      nanosleep(&ts, nullptr);
    }
  }
}

// Forgets the held datagrams of a descriptor number that was reused
// without a close the injector saw: they are lost, counted. Called with the
// engine's lock held.
void dropHeldFor(int fd) {
  for (HeldSend &h : g_heldSends) {
    if (h.inUse && h.fd == fd) {
      h.inUse = false;
      g_delayLost += h.copies;
      __atomic_sub_fetch(&g_heldCount, 1, __ATOMIC_RELAXED);
    }
  }
}

// A child made by fork does not send its parent's held datagrams again.
void dropHeldInChild() {
  for (HeldSend &h : g_heldSends) h.inUse = false;
  __atomic_store_n(&g_heldCount, 0, __ATOMIC_RELAXED);
  g_delayed = 0;
  g_delayLost = 0;
}

// The event the injector puts at the end of the engine's standard chain: it
// applies the decision taken for the datagram being sent, with the markers
// of the engine's own events.
class InjectorEvent : public IMsgEvent {
 public:
  int run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool) override {
    if (msgData == nullptr || *msgData == nullptr || msgLen == nullptr) return -1;
    const Impairment &im = t_tx.impair;
    if (im.lose) {
      dbg_print(1, " - DROPPED ");
      return eMsgEvent_Swallow;
    }
    // The byte is inverted as the datagram goes out (engineSendto), after
    // the engine's random faults, so that it is chosen against them.
    if (im.corrupt && *msgLen > 0) dbg_print(1, " - FLIPPED BITS ");
    for (uint32_t n : g_dupList) {
      if (n == msgNum) t_tx.listedDuplicate = true;
    }
    if (im.duplicate || t_tx.listedDuplicate) dbg_print(1, " - DUPLICATED ");
    return eMsgEvent_Unchanged;
  }
  int report() override { return 0; }
  const char *getName() override { return "InjectorEvent"; }
};

ssize_t transmit(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                 socklen_t destLen) {
  switch (t_tx.mode) {
    case kTxSend:
      // The destination is the connected peer, passed only for the engine.
      return real().send(fd, buf, len, flags);
    case kTxSendmsg: {
      // The caller's header with its name and control data, one buffer.
      struct msghdr m = *t_tx.msg;
      struct iovec iov;
      iov.iov_base = const_cast<void *>(buf);
      iov.iov_len = len;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      return real().sendmsg(fd, &m, flags);
    }
    default:
      return real().sendto(fd, buf, len, flags, dest, destLen);
  }
}

ssize_t engineSendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                     socklen_t destLen) {
  t_tx.transmitted = true;
  if (t_tx.impair.corrupt && len > 0) {
    if (t_txCorrupt.size() < len) t_txCorrupt.resize(len);
    memcpy(t_txCorrupt.data(), buf, len);
    size_t index = flipIndex(t_tx.impair, t_txCorrupt.data(), len, &t_tx.redrawn);
    if (index < len) t_txCorrupt[index] = static_cast<unsigned char>(~t_txCorrupt[index]);
    buf = t_txCorrupt.data();
  }
  t_tx.changed = len != t_tx.callerLen || memcmp(buf, t_tx.callerBuf, len) != 0;
  if (delayActive()) {
    // Held: the caller is told it went out; it leaves when due.
    int64_t delay = drawDelay();
    unsigned copies = t_tx.impair.duplicate || t_tx.listedDuplicate ? 2 : 1;
    if (holdSend(fd, buf, len, flags, dest, destLen, t_tx.mode == kTxSend, copies, delay)) {
      t_tx.heldNs = delay;
      g_delayed += copies;
    } else {
      t_tx.heldLost = true;
      g_delayLost += copies;
    }
    t_tx.err = 0;
    return static_cast<ssize_t>(len);
  }
  ssize_t r = transmit(fd, buf, len, flags, dest, destLen);
  t_tx.err = errno;
  if (r >= 0 && (t_tx.impair.duplicate || t_tx.listedDuplicate)) {
    transmit(fd, buf, len, flags, dest, destLen);
  }
  return r;
}

ssize_t engineSend(int fd, const void *buf, size_t len, int flags) {
  ssize_t r = real().send(fd, buf, len, flags);
  t_tx.err = errno;
  return r;
}

// The engine's receive: the datagram is already in the buffer.
ssize_t engineReplayRecvfrom(int, void *, size_t, int, struct sockaddr *, socklen_t *) {
  return t_rxResult;
}
ssize_t engineReplayRecv(int, void *, size_t, int) { return t_rxResult; }

// Lines the library printed while it was loaded (its settings), held until
// the process moves its first datagram.
const size_t kHeldCap = 4096;
char g_held[kHeldCap];
size_t g_heldLen = 0;
int g_holdFd = -1;

void printReport();

// Runs the library's initialisation once, with the engine lock held.
void ensureInitialised() {
  if (g_initialised) return;
  g_initialised = true;
  if (dbg_getlevel() >= 0 && g_heldLen > 0)
    dbg_print(-1, "%.*s", static_cast<int>(g_heldLen), g_held);
  FaultEngineSysCalls calls;
  calls.sendto = engineSendto;
  calls.send = engineSend;
  calls.recvfrom = engineReplayRecvfrom;
  calls.recv = engineReplayRecv;
  g_FaultEngine.setSysCalls(calls);
  // The library's line shows the rate it is handed: the one in force, which
  // -e (VORNEX_OVERRIDE_ERROR_RATE) has already set.
  double rate = g_FaultEngine.getErrorRate();
  sendErr_init(rate, 1, 1, 1, 0);
  // That line shows two decimals: a rate they round is given in full.
  if (std::fabs(std::round(rate * 100) / 100 - rate) > 1e-6) {
    dbg_print(1, "  (ErrRate in force: %g)\n", rate);
  }
  g_pduTally = new vornex::statTally();
  if (g_out.impaired || !g_dupList.empty()) g_FaultEngine.addMsgEvent_Standard(new InjectorEvent());
  atexit(printReport);
}

// Puts the report line of one direction into `out`; returns its length.
size_t formatDirection(char *out, size_t cap, const char *name, const char *verb,
                       const Direction &d) {
  char redrawn[64] = "";
  if (d.redrawn > 0) snprintf(redrawn, sizeof redrawn, ", %lu redrawn", d.redrawn);
  int n = snprintf(out, cap, "  %-9s: %5lu %s, %lu dropped, %lu corrupted, %lu duplicated%s\n",
                   name, d.datagrams, verb, d.dropped, d.corrupted, d.duplicated, redrawn);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

// The counts of one direction, as a JSON object.
void jsonDirection(JsonLine *line, const char *name, const Direction &d) {
  line->Open(name);
  line->Uint("datagrams", d.datagrams);
  line->Uint("dropped", d.dropped);
  line->Uint("corrupted", d.corrupted);
  line->Uint("duplicated", d.duplicated);
  line->Uint("redrawn", d.redrawn);
  line->Close();
}

// The counts of the SeqNo report: the PDUs sent and their distinct
// sequence numbers.
void pduCounts(size_t *total, size_t *unique) {
  *total = g_pduTally == nullptr ? 0 : g_pduTally->totalSeen();
  *unique = g_pduTally == nullptr ? 0 : g_pduTally->uniqueSeen();
}

// Appends the report to the VORNEX_PRELOAD_JSON file, whatever the trace
// level: one line, written with one call so that the lines of processes
// sharing the file stay whole. The file is opened for this line only, and
// never left open in the program. Called with the engine's lock held.
void writeJsonCounts(const char *when) {
  if (g_jsonPath == nullptr) return;
  JsonLine line;
  line.Str("program", "vornex-run");
  line.Int("pid", getpid());
  line.Str("command", program_invocation_short_name);
  line.Str("when", when);
  jsonDirection(&line, "sent", g_out);
  jsonDirection(&line, "received", g_in);
  size_t total = 0;
  size_t unique = 0;
  pduCounts(&total, &unique);
  line.Uint("seqno_total", total);
  line.Uint("seqno_unique", unique);
  int fd = open(g_jsonPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || !WriteJsonLine(fd, &line)) {
    say("vornex-run: cannot write --json file '%s': %s\n", g_jsonPath, strerror(errno));
  }
  if (fd >= 0) close(fd);
}

// The report of a process that moved datagrams, headed with `when`, as
// text (at level 0 and above) and as JSON (with VORNEX_PRELOAD_JSON). Left
// out when another thread is inside the engine. Returns true when it
// reported.
bool printCounts(const char *when, const char *jsonWhen) {
  if (pthread_mutex_trylock(&g_engineLock) != 0) return false;
  if (g_out.datagrams + g_in.datagrams == 0) {
    pthread_mutex_unlock(&g_engineLock);
    return false;
  }
  writeJsonCounts(jsonWhen);
  // One call, so that the report leaves in one write: the processes of one
  // command share standard error, and their lines must not fall between.
  char text[512];
  int head = snprintf(text, sizeof(text), "======== vornex-run report (pid %u%s) ========\n",
                      static_cast<unsigned>(getpid()), when);
  size_t used = head < 0 ? 0 : static_cast<size_t>(head);
  if (used >= sizeof(text)) used = sizeof(text) - 1;
  used += formatDirection(text + used, sizeof(text) - used, "Sent", "datagrams", g_out);
  used += formatDirection(text + used, sizeof(text) - used, "Received", "datagrams", g_in);
  if (g_out.foreign + g_in.foreign > 0 && used < sizeof(text)) {
    int n = snprintf(text + used, sizeof(text) - used,
                     "  Not PDUs : %5lu sent, %lu received (traced by length only)\n",
                     g_out.foreign, g_in.foreign);
    if (n > 0) used += static_cast<size_t>(n);
    if (used >= sizeof(text)) used = sizeof(text) - 1;
  }
  if (delayActive() && used < sizeof(text)) {
    int n = snprintf(text + used, sizeof(text) - used,
                     "  Delayed  : %5lu sent late, %lu lost (delay queue full or late send "
                     "failed)\n",
                     g_delayed, g_delayLost);
    if (n > 0) used += static_cast<size_t>(n);
    if (used >= sizeof(text)) used = sizeof(text) - 1;
  }
  dbg_print(0, "%.*s", static_cast<int>(used), text);
  pthread_mutex_unlock(&g_engineLock);
  return true;
}

// The end report, at exit. At level -1 the SeqNo report that follows is
// left out too, and only the JSON line is written.
void printReport() {
  releaseAllWaiting(-1);
  printCounts("", "exit");
  if (dbg_getlevel() < 0) dbg_setfd(-1);
}

// The SeqNo report in the library's format, in place of the library's own:
// it counts the PDUs sent only, and is left out when the process moved none
// but other datagrams. Made by a static object of this unit, built after the
// engine and so destroyed just before it, once the program's exit handlers
// (which may still send) have run.
struct SeqNoReportAtExit {
  ~SeqNoReportAtExit() {
    if (!g_initialised) return;
    if (dbg_getlevel() >= 0 && (g_pduMoved || !g_foreignMoved)) {
      size_t total = 0;
      size_t unique = 0;
      pduCounts(&total, &unique);
      dbg_print(-1,
                "======== SeqNo Report ========\n"
                "  Msgs (Total)       : %5lu\n"
                "  Msgs (Unique SeqNo): %5lu\n"
                "==============================\n",
                static_cast<unsigned long>(total), static_cast<unsigned long>(unique));
    }
    dbg_flush();
    // The library's own report, printed as the engine goes, is not wanted.
    dbg_setfd(-1);
  }
};
SeqNoReportAtExit g_seqNoReportAtExit;

// A program about to be replaced by exec never reaches its exit: what it
// moved is reported now, and counted afresh should the exec fail.
void reportCountsBeforeExec() {
  if (!g_initialised || getpid() != g_countsPid) return;
  releaseAllWaiting(-1);
  if (dbg_getlevel() < 0 && g_jsonPath == nullptr) return;
  int err = errno;
  if (printCounts(", before exec", "exec")) {
    EngineHold hold;
    clearCounts();
  }
  dbg_flush();
  errno = err;
}

// True when a receive with these flags takes a datagram off the queue. A
// peek leaves it there, and it is traced when it is read, unless its fate
// changes it (see peekSettled).
bool consumes(int flags) { return (flags & MSG_PEEK) == 0; }

// The UDP port of an IPv4 or IPv6 address, or -1.
int portOf(const struct sockaddr *addr, socklen_t len) {
  if (addr == nullptr) return -1;
  // The port lies at bytes 2-3 in both families.
  if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
    return ntohs(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_port);
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
    return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_port);
  }
  return -1;
}

// True when the engine handles datagrams between `fd` and `remote`.
bool portSelected(int fd, const struct sockaddr *remote, socklen_t remoteLen) {
  if (g_onlyPort == 0) return true;
  if (portOf(remote, remoteLen) == g_onlyPort) return true;
  struct sockaddr_storage local;
  socklen_t localLen = sizeof(local);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLen) != 0) return false;
  return portOf(reinterpret_cast<struct sockaddr *>(&local), localLen) == g_onlyPort;
}

// The trace line of message `msg`, `len` bytes sent, that is no PDU: its
// length and the faults done to it, as markers like the engine's. Called
// with the engine's lock held, after the engine sent it.
void traceForeignSent(unsigned msg, size_t len) {
  dbg_print(1, "SEND MSG# %3u LEN %4u   -not a PDU", msg, static_cast<unsigned>(len));
  if (!t_tx.transmitted) {
    dbg_print(1, " - DROPPED ");
  } else {
    if (t_tx.changed) dbg_print(1, " - FLIPPED BITS ");
    if (t_tx.impair.duplicate || t_tx.listedDuplicate) dbg_print(1, " - DUPLICATED ");
  }
  dbg_print(1, "\n");
}

// Counts the sequence number of a PDU of `len` bytes sent, for the SeqNo
// report. Called with the engine's lock held.
void countPduSent(const void *buf, size_t len) {
  g_pduMoved = true;
  if (g_pduTally == nullptr) return;
  void *data = const_cast<void *>(buf);
  unsigned long n = len;
  g_pduTally->run(&data, &n, g_FaultEngine.getMsgCount(), true);
}

// Sends `len` bytes as one datagram through the engine. The real call is
// chosen by `mode`; `dest` must not be null (for a connected socket it is
// the peer).
ssize_t sendThroughEngine(int fd, const void *buf, size_t len, int flags,
                          const struct sockaddr *dest, socklen_t destLen, TxMode mode,
                          const struct msghdr *msg) {
  ssize_t r;
  int err = 0;
  {
    EngineHold hold;
    ensureInitialised();
    TxContext saved = t_tx;
    t_tx.mode = mode;
    t_tx.msg = msg;
    t_tx.err = 0;
    t_tx.impair = decide(&g_out);
    t_tx.listedDuplicate = false;
    t_tx.transmitted = false;
    t_tx.changed = false;
    t_tx.redrawn = false;
    t_tx.callerBuf = buf;
    t_tx.callerLen = len;
    t_tx.heldNs = -1;
    t_tx.heldLost = false;
    // A send that fails leaves no trace in the decisions: its retry is the
    // same message, with the same fate.
    struct drand48_data engineRand = g_rand;
    struct drand48_data outRand = g_out.rand;
    bool pdu = tracedAsPdu(static_cast<const uint8_t *>(buf), len, len);
    int level = dbg_getlevel();
    // The engine decodes every datagram in its line: for one that is no PDU
    // its line is left out, and the injector's own stands in for it.
    if (!pdu && level >= 1) dbg_setlevel(0);
    r = g_FaultEngine.sendto_Err(fd, buf, len, flags, dest, destLen);
    if (!pdu && level >= 1) {
      dbg_setlevel(level);
      traceForeignSent(g_FaultEngine.getMsgCount(), len);
    }
    if (t_tx.heldNs >= 0) {
      dbg_print(1, "  (MSG# %u held %.3f ms)\n", g_FaultEngine.getMsgCount(),
                static_cast<double>(t_tx.heldNs) / 1e6);
    } else if (t_tx.heldLost) {
      dbg_print(1, "  (MSG# %u lost: the delay queue is full)\n", g_FaultEngine.getMsgCount());
    }
    // Counted as the library's own statistics count, a failed send too.
    if (pdu) countPduSent(buf, len);
    err = t_tx.err;
    if (r < 0 && t_tx.transmitted) {
      // Nothing left: not a message, not counted, and its number is the
      // next datagram's.
      unsigned num = g_FaultEngine.getMsgCount();
      g_FaultEngine.giveBackMsgNum();
      g_rand = engineRand;
      g_out.rand = outRand;
      dbg_print(1, "  (MSG# %u not sent: %s; the number goes to the next datagram)\n", num,
                strerror(err));
    } else {
      g_out.datagrams++;
      if (!pdu) {
        g_out.foreign++;
        g_foreignMoved = true;
      }
      if (!t_tx.transmitted) {
        g_out.dropped++;
      } else {
        if (t_tx.changed) g_out.corrupted++;
        if (t_tx.redrawn) g_out.redrawn++;
        if (t_tx.impair.duplicate || t_tx.listedDuplicate) g_out.duplicated++;
      }
    }
    t_tx = saved;
  }
  if (r < 0) errno = err;
  return r;
}

// Sends `total` bytes: one datagram, or with a segment size one datagram per
// segment, as the kernel would split them. Returns the caller's count when
// every datagram went out (or was dropped), else the first failure (-1 when
// nothing went out, else the bytes sent before it).
ssize_t sendDatagrams(int fd, const unsigned char *data, size_t total, int flags,
                      const struct sockaddr *dest, socklen_t destLen, TxMode mode,
                      const struct msghdr *msg, size_t segment) {
  if (segment == 0 || total <= segment) {
    return sendThroughEngine(fd, data, total, flags, dest, destLen, mode, msg);
  }
  size_t done = 0;
  while (done < total) {
    size_t piece = total - done < segment ? total - done : segment;
    ssize_t r = sendThroughEngine(fd, data + done, piece, flags, dest, destLen, mode, msg);
    if (r < 0) return done == 0 ? r : static_cast<ssize_t>(done);
    done += piece;
  }
  return static_cast<ssize_t>(total);
}

// The connected peer of `fd` in `peer`; false when it has none.
bool connectedPeer(int fd, struct sockaddr_storage *peer, socklen_t *peerLen) {
  *peerLen = sizeof(*peer);
  int err = errno;
  bool ok = getpeername(fd, reinterpret_cast<struct sockaddr *>(peer), peerLen) == 0;
  errno = err;
  return ok;
}

size_t iovTotal(const struct iovec *iov, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; i++) total += iov[i].iov_len;
  return total;
}

bool iovValid(const struct iovec *iov, size_t count) { return count == 0 || iov != nullptr; }

// Copies the first `n` bytes held by the buffers into `out`.
void gather(const struct iovec *iov, size_t count, size_t n, std::vector<unsigned char> *out) {
  // One spare byte, so the data pointer is never null.
  if (out->size() < n + 1) out->resize(n + 1);
  size_t done = 0;
  for (size_t i = 0; i < count && done < n; i++) {
    size_t take = iov[i].iov_len;
    if (take > n - done) take = n - done;
    memcpy(out->data() + done, iov[i].iov_base, take);
    done += take;
  }
}

// Copies `n` bytes of `data` into the buffers; returns how many fitted.
size_t scatter(const unsigned char *data, size_t n, const struct iovec *iov, size_t count) {
  size_t done = 0;
  for (size_t i = 0; i < count && done < n; i++) {
    size_t take = iov[i].iov_len;
    if (take > n - done) take = n - done;
    memcpy(iov[i].iov_base, data + done, take);
    done += take;
  }
  return done;
}

// Inverts byte `index` of the data held by the buffers.
void invertAt(const struct iovec *iov, size_t count, size_t index) {
  for (size_t i = 0; i < count; i++) {
    if (index < iov[i].iov_len) {
      uint8_t *p = static_cast<uint8_t *>(iov[i].iov_base) + index;
      *p = static_cast<uint8_t>(~*p);
      return;
    }
    index -= iov[i].iov_len;
  }
}

// A send of `total` bytes in the buffers of `msg` on UDP socket `fd`.
// Falls back to the real call where the engine has nothing to do.
ssize_t sendmsgUdp(int fd, const struct msghdr *msg, int flags) {
  size_t total = iovTotal(msg->msg_iov, msg->msg_iovlen);
  if (total == 0) return real().sendmsg(fd, msg, flags);
  struct sockaddr_storage peer;
  const struct sockaddr *dest = static_cast<const struct sockaddr *>(msg->msg_name);
  socklen_t destLen = msg->msg_namelen;
  if (dest == nullptr || destLen == 0) {
    if (!connectedPeer(fd, &peer, &destLen)) return real().sendmsg(fd, msg, flags);
    dest = reinterpret_cast<struct sockaddr *>(&peer);
  }
  if (!portSelected(fd, dest, destLen)) return real().sendmsg(fd, msg, flags);
  gather(msg->msg_iov, msg->msg_iovlen, total, &t_txFlat);
  return sendDatagrams(fd, t_txFlat.data(), total, flags, dest, destLen, kTxSendmsg, msg,
                       messageSegment(fd, msg));
}

// A send on a connected UDP socket of `len` bytes (write, writev, send).
// Returns -2 when the engine has nothing to do with it.
ssize_t sendConnected(int fd, const unsigned char *buf, size_t len, int flags) {
  struct sockaddr_storage peer;
  socklen_t peerLen;
  if (!connectedPeer(fd, &peer, &peerLen)) return -2;
  const struct sockaddr *dest = reinterpret_cast<struct sockaddr *>(&peer);
  if (!portSelected(fd, dest, peerLen)) return -2;
  return sendDatagrams(fd, buf, len, flags, dest, peerLen, kTxSend, nullptr, socketSegment(fd));
}

// ---- The receive side ----------------------------------------------------

// A received datagram held here for the next receive on its socket: the
// second delivery of a duplicate, or one taken off the queue to be decided
// that will be handed over. A few slots, set aside once, used under the
// engine's lock; a socket's copies are handed over in the order they were
// held.
struct HeldCopy {
  bool used;
  bool received;  // traced and counted when it was taken, for a peek
  bool pdu;       // traced as a PDU (told as the datagram arrived)
  int fd;
  uint64_t order;
  size_t len;   // the datagram's length
  size_t held;  // bytes of it kept in data
  struct sockaddr_storage from;
  socklen_t fromLen;
  unsigned char data[65536];
};
const int kHeldCopies = 4;
HeldCopy g_copies[kHeldCopies];
uint64_t g_copyOrder = 0;
// Slots in use; read without the lock for a quick "none".
int g_copiesInUse = 0;

// A child gets no copies: each datagram is handed over once, by the process
// that held it.
void dropCopiesInChild() {
  for (HeldCopy &c : g_copies) c.used = false;
  g_copiesInUse = 0;
}

// The copy to hand to fd's next receive, or null. Called with the engine's
// lock held.
HeldCopy *heldFor(int fd) {
  HeldCopy *first = nullptr;
  if (__atomic_load_n(&g_copiesInUse, __ATOMIC_RELAXED) == 0) return nullptr;
  for (HeldCopy &c : g_copies) {
    if (c.used && c.fd == fd && (first == nullptr || c.order < first->order)) first = &c;
  }
  return first;
}

void releaseCopy(HeldCopy *c) {
  c->used = false;
  __atomic_sub_fetch(&g_copiesInUse, 1, __ATOMIC_RELAXED);
}

// Keeps `held` bytes of a datagram of `len` from `from` for fd's next
// receive. Null when every slot is taken. Called with the engine's lock
// held.
HeldCopy *holdCopy(int fd, const unsigned char *data, size_t held, size_t len, const void *from,
                   socklen_t fromLen) {
  for (HeldCopy &c : g_copies) {
    if (c.used) continue;
    c.used = true;
    c.received = false;
    c.pdu = tracedAsPdu(data, held, len);
    c.fd = fd;
    c.order = ++g_copyOrder;
    c.len = len;
    c.held = held < sizeof(c.data) ? held : sizeof(c.data);
    memcpy(c.data, data, c.held);
    c.fromLen = fromLen < sizeof(c.from) ? fromLen : sizeof(c.from);
    if (from != nullptr) memcpy(&c.from, from, c.fromLen);
    __atomic_add_fetch(&g_copiesInUse, 1, __ATOMIC_RELAXED);
    return &c;
  }
  return nullptr;
}

// The decision already taken for the datagram at the head of a socket's
// queue, when a wait looked at it before the program received it. The key
// tells that datagram from the ones behind it.
struct HeadDecision {
  uint64_t key;
  Impairment im;
  bool valid;
};
HeadDecision g_heads[kFdTable];

// Bytes of a datagram that, with its length, tell it from its neighbours.
const size_t kKeyBytes = 32;

uint64_t datagramKey(const unsigned char *data, size_t held, size_t len) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int k = 0; k < 4; k++) {
    h = (h ^ ((len >> (8 * k)) & 0xff)) * 0x100000001b3ULL;
  }
  for (size_t k = 0; k < held && k < kKeyBytes; k++) h = (h ^ data[k]) * 0x100000001b3ULL;
  return h;
}

// A descriptor number that is closed or reused takes its copies and its
// decision with it.
void forgetPending(int fd) {
  if (fd < 0) return;
  if (anyHeldSend()) {
    EngineHold hold;
    if (getpid() == g_countsPid) dropHeldFor(fd);
  }
  bool head = fd < kFdTable && __atomic_load_n(&g_heads[fd].valid, __ATOMIC_RELAXED);
  if (__atomic_load_n(&g_copiesInUse, __ATOMIC_RELAXED) == 0 && !head) return;
  EngineHold hold;
  if (fd < kFdTable) __atomic_store_n(&g_heads[fd].valid, false, __ATOMIC_RELAXED);
  for (HeldCopy &c : g_copies) {
    if (c.used && c.fd == fd) releaseCopy(&c);
  }
}

// Writes the receive trace line with the injector's marker in it; the same
// line as the engine's otherwise.
void traceReceivedMarked(const unsigned char *buf, size_t held, ssize_t n, const char *marker) {
  if (dbg_getlevel() < 1) return;
  uint32_t seq = DecodeFixed32BEBounded(buf, held, kSeqOffset);
  int flag = held > static_cast<size_t>(kFlagOffset) ? buf[kFlagOffset] : 0;
  dbg_print(1, "RECV          SEQ# %3u LEN %4u FLAGS %2d ", seq, static_cast<unsigned>(n), flag);
  g_FaultEngine.printType(flag, buf, held);
  dbg_print(1, "%s", marker);
  if (in_cksum(buf, static_cast<int32_t>(held)) != 0) dbg_print(1, " - RECV Corrupted packet");
  dbg_print(1, "\n");
}

// Traces a datagram already received: `n` bytes, of which `held` are in
// buf; one that is no PDU (`pdu` false) by its length only. Called with the
// engine's lock held.
void traceReceived(int fd, unsigned char *buf, size_t held, int flags, ssize_t n,
                   const char *marker, bool pdu) {
  if (!pdu) {
    g_in.foreign++;
    g_foreignMoved = true;
    dbg_print(1, "RECV          LEN %4u   -not a PDU%s\n", static_cast<unsigned>(n), marker);
    return;
  }
  g_pduMoved = true;
  if (marker[0] != '\0') {
    traceReceivedMarked(buf, held, n, marker);
    return;
  }
  ssize_t saved = t_rxResult;
  t_rxResult = n;
  g_FaultEngine.recvfrom_Mod(fd, buf, held, flags, nullptr, nullptr);
  t_rxResult = saved;
}

// True when a receive on fd with these flags must not wait.
bool nonBlocking(int fd, int flags) {
  if ((flags & MSG_DONTWAIT) != 0) return true;
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

// Fills the caller's header with copy `c` as a receive with `flags` would:
// what fits, MSG_TRUNC in msg_flags when not all of it did, and the length
// copied (the datagram's with MSG_TRUNC in flags). The copy stays held.
// Called with the engine's lock held.
ssize_t showCopy(const HeldCopy *c, struct msghdr *m, int flags) {
  size_t fit = scatter(c->data, c->held, m->msg_iov, m->msg_iovlen);
  m->msg_flags = fit < c->len ? MSG_TRUNC : 0;
  if (m->msg_name != nullptr) {
    socklen_t take = m->msg_namelen < c->fromLen ? m->msg_namelen : c->fromLen;
    memcpy(m->msg_name, &c->from, take);
    m->msg_namelen = c->fromLen;
  }
  m->msg_controllen = 0;
  return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? c->len : fit);
}

// The decision for a datagram of `n` bytes just taken off fd's queue: the
// one a wait took for it at the head of the queue, else a new one. Called
// with the engine's lock held.
Impairment decisionFor(int fd, const struct msghdr *m, ssize_t n) {
  if (fd < 0 || fd >= kFdTable || !g_heads[fd].valid) return decide(&g_in);
  unsigned char head[kKeyBytes];
  size_t held = iovTotal(m->msg_iov, m->msg_iovlen);
  if (static_cast<size_t>(n) < held) held = static_cast<size_t>(n);
  if (held > kKeyBytes) held = kKeyBytes;
  gather(m->msg_iov, m->msg_iovlen, held, &t_rxFlat);
  memcpy(head, t_rxFlat.data(), held);
  HeadDecision &h = g_heads[fd];
  __atomic_store_n(&h.valid, false, __ATOMIC_RELAXED);
  // Another datagram than the one looked at (a receive the injector does
  // not see took that one): a decision of its own.
  if (h.key != datagramKey(head, held, static_cast<size_t>(n))) return decide(&g_in);
  return h.im;
}

enum RxOutcome { kRxPass, kRxLost };

// The receive side of one datagram of `n` bytes now in the buffers of `m`:
// decides, applies, counts and traces. Called with the engine's lock held.
RxOutcome receivedOne(int fd, struct msghdr *m, int flags, ssize_t n) {
  ensureInitialised();
  size_t held = iovTotal(m->msg_iov, m->msg_iovlen);
  if (static_cast<size_t>(n) < held) held = static_cast<size_t>(n);
  Impairment im = decisionFor(fd, m, n);
  g_in.datagrams++;
  // Whether it is a PDU is told from the datagram as it arrived.
  gather(m->msg_iov, m->msg_iovlen, held, &t_rxFlat);
  bool pdu = tracedAsPdu(t_rxFlat.data(), held, static_cast<size_t>(n));
  const char *marker = "";
  if (im.lose) {
    g_in.dropped++;
    marker = " - DROPPED ";
  } else {
    if (im.corrupt && held > 0) {
      size_t index = corruptIndex(im, held);
      if (held == static_cast<size_t>(n)) {
        // The whole datagram is here: its checksum can be respected.
        bool redrawn = false;
        gather(m->msg_iov, m->msg_iovlen, held, &t_rxFlat);
        index = flipIndex(im, t_rxFlat.data(), held, &redrawn);
        if (redrawn) g_in.redrawn++;
      }
      if (index < held) {
        invertAt(m->msg_iov, m->msg_iovlen, index);
        g_in.corrupted++;
        marker = " - FLIPPED BITS ";
      } else {
        im.corrupt = false;
      }
    }
    if (im.duplicate) {
      g_in.duplicated++;
      marker = im.corrupt ? " - FLIPPED BITS  - DUPLICATED " : " - DUPLICATED ";
    }
  }
  gather(m->msg_iov, m->msg_iovlen, held, &t_rxFlat);
  HeldCopy *copy = nullptr;
  if (im.duplicate) {
    copy = holdCopy(fd, t_rxFlat.data(), held, static_cast<size_t>(n), m->msg_name,
                    m->msg_name != nullptr ? m->msg_namelen : 0);
  }
  if (copy != nullptr) {
    copy->pdu = pdu;
  } else if (im.duplicate) {
    // No room to hold the second copy: it is not made.
    g_in.duplicated--;
    marker = im.corrupt ? " - FLIPPED BITS " : "";
  }
  traceReceived(fd, t_rxFlat.data(), held, flags, n, marker, pdu);
  return im.lose ? kRxLost : kRxPass;
}

// Hands fd's held copy, if it has one, to `m`; traced and counted as a
// datagram received. Returns -1 when it has none.
ssize_t receiveHeld(int fd, struct msghdr *m, int flags) {
  EngineHold hold;
  HeldCopy *c = heldFor(fd);
  if (c == nullptr) return -1;
  ssize_t n = showCopy(c, m, flags);
  bool received = c->received;
  bool pdu = c->pdu;
  size_t len = c->len;
  releaseCopy(c);
  if (received) return n;  // traced and counted when a peek took it
  size_t held = iovTotal(m->msg_iov, m->msg_iovlen);
  if (len < held) held = len;
  gather(m->msg_iov, m->msg_iovlen, held, &t_rxFlat);
  g_in.datagrams++;
  traceReceived(fd, t_rxFlat.data(), held, flags, static_cast<ssize_t>(len), "", pdu);
  return n;
}

// The shared clock in nanoseconds, signed for deadlines that may lie behind.
int64_t nowNs() { return static_cast<int64_t>(MonoNs()); }

// The socket's receive time-out (SO_RCVTIMEO) in nanoseconds; 0 for none.
int64_t receiveTimeout(int fd) {
  struct timeval tv = {0, 0};
  socklen_t len = sizeof(tv);
  int err = errno;
  int r = getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  errno = err;
  if (r != 0) return 0;
  return static_cast<int64_t>(tv.tv_sec) * 1000000000LL + static_cast<int64_t>(tv.tv_usec) * 1000;
}

// Waits until fd is readable or `deadline` passes: 1 when readable, else -1
// with EAGAIN at the deadline (as the system fails when SO_RCVTIMEO runs
// out) or EINTR on a signal (such a receive is never restarted).
int awaitInput(int fd, int64_t deadline) {
  // Bounded by the deadline: each turn waits for what is left of it.
  for (;;) {
    int64_t left = deadline - nowNs();
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = real().poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
    if (r != 0) return r < 0 ? -1 : 1;
  }
}

// A receive with what is left of a time-out: waits for the socket to be
// readable until `deadline`, then takes without waiting.
ssize_t receiveBefore(int fd, struct msghdr *m, int flags, int64_t deadline) {
  const socklen_t nameCap = m->msg_namelen;
  const size_t controlCap = m->msg_controllen;
  // Bounded by the deadline, as in awaitInput.
  for (;;) {
    if (awaitInput(fd, deadline) < 0) return -1;
    m->msg_namelen = nameCap;
    m->msg_controllen = controlCap;
    ssize_t n = real().recvmsg(fd, m, flags | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
}

// While datagrams sent are held, a receive that would block waits only until
// the next one is due, sends it, and waits again: 1 when fd became
// readable, 0 once nothing is held (the receive goes on as usual), -1 with
// EAGAIN at `deadline` (0 for none) or EINTR on a signal.
int awaitInputWhileHeld(int fd, int64_t deadline) {
  // Bounded: each turn ends at a due time (which sends a datagram), at the
  // deadline or with input.
  for (;;) {
    int64_t wait = vornex::preload::nsUntilDue();
    if (wait < 0) return 0;
    if (deadline > 0) {
      int64_t left = deadline - nowNs();
      if (left <= 0) {
        errno = EAGAIN;
        return -1;
      }
      if (left < wait) wait = left;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = real().poll(&p, 1, static_cast<int>((wait + 999999) / 1000000));
    if (r < 0) return -1;
    if (r > 0) return 1;
    vornex::preload::sendDueDatagrams();
  }
}

// A receive that may wait, made while datagrams sent are held, within
// `deadline` (0 for none).
ssize_t receiveAroundHeld(int fd, struct msghdr *m, int flags, int64_t deadline) {
  const socklen_t nameCap = m->msg_namelen;
  const size_t controlCap = m->msg_controllen;
  // Bounded as awaitInputWhileHeld: each turn takes input or waits.
  for (;;) {
    int w = awaitInputWhileHeld(fd, deadline);
    if (w < 0) return -1;
    m->msg_namelen = nameCap;
    m->msg_controllen = controlCap;
    if (w == 0)
      return deadline > 0 ? receiveBefore(fd, m, flags, deadline) : real().recvmsg(fd, m, flags);
    ssize_t n = real().recvmsg(fd, m, flags | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
}

// One consuming receive of a datagram on UDP socket fd into `m`, whose
// msg_name is never null (the source decides the port filter). A dropped
// datagram is never handed over: the next one is waited for, within the
// socket's receive time-out, or EAGAIN returned when the call must not wait.
ssize_t receiveDatagram(int fd, struct msghdr *m, int flags) {
  const socklen_t nameCap = m->msg_namelen;
  const size_t controlCap = m->msg_controllen;
  ssize_t fromHeld = receiveHeld(fd, m, flags);
  if (fromHeld >= 0) return fromHeld;
  const int64_t start = g_in.impaired ? nowNs() : 0;
  int64_t deadline = 0;
  // Bounded by what arrives, and by the time-out: each turn takes one
  // datagram off the queue.
  for (bool first = true;; first = false) {
    m->msg_namelen = nameCap;
    m->msg_controllen = controlCap;
    ssize_t n;
    if (vornex::preload::sendsHeld() && !nonBlocking(fd, flags)) {
      if (deadline == 0) {
        int64_t timeout = receiveTimeout(fd);
        if (timeout > 0) deadline = nowNs() + timeout;
      }
      n = receiveAroundHeld(fd, m, flags, deadline);
    } else {
      n = deadline > 0 ? receiveBefore(fd, m, flags, deadline) : real().recvmsg(fd, m, flags);
    }
    if (n < 0) return n;
    if (!portSelected(fd, static_cast<struct sockaddr *>(m->msg_name), m->msg_namelen)) return n;
    RxOutcome outcome;
    {
      EngineHold hold;
      outcome = receivedOne(fd, m, flags, n);
    }
    if (outcome == kRxPass) return n;
    if (nonBlocking(fd, flags)) {
      errno = EAGAIN;
      return -1;
    }
    if (first) {
      int64_t timeout = receiveTimeout(fd);
      if (timeout > 0) deadline = start + timeout;
    }
  }
}

// Looks at the datagrams at the head of fd's queue and decides each one's
// fate, once: those the program will never be handed are taken off the
// queue (traced and counted, as a receive would), until one it will be
// handed is at the head or the queue is empty. Sets *keeper when a datagram
// to hand over waits (queued or held here), and *altered (when given) when
// it is queued and its fate changes its bytes or makes a second copy;
// returns how many were taken. Called with the engine's lock held.
int settleHead(int fd, bool *keeper, bool *altered = nullptr) {
  *keeper = true;
  if (altered != nullptr) *altered = false;
  if (heldFor(fd) != nullptr || fd < 0 || fd >= kFdTable) return 0;
  int taken = 0;
  // At most a batch per look; a wait looks again while more are queued.
  for (int turn = 0; turn < 64; turn++) {
    // A pending error is the program's to see: a receive would return it.
    struct pollfd p = {fd, POLLIN, 0};
    if (real().poll(&p, 1, 0) != 1 || (p.revents & POLLERR) != 0 || (p.revents & POLLIN) == 0) {
      *keeper = (p.revents & POLLERR) != 0;
      return taken;
    }
    unsigned char head[kKeyBytes];
    struct sockaddr_storage from;
    struct iovec iov = {head, sizeof(head)};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t n = real().recvmsg(fd, &m, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      *keeper = false;
      return taken;
    }
    if (!portSelected(fd, reinterpret_cast<struct sockaddr *>(&from), m.msg_namelen)) return taken;
    ensureInitialised();
    size_t held = static_cast<size_t>(n) < sizeof(head) ? static_cast<size_t>(n) : sizeof(head);
    uint64_t key = datagramKey(head, held, static_cast<size_t>(n));
    HeadDecision &h = g_heads[fd];
    if (!h.valid || h.key != key) {
      h.key = key;
      h.im = decide(&g_in);
      __atomic_store_n(&h.valid, true, __ATOMIC_RELAXED);
    }
    if (!h.im.lose) {
      if (altered != nullptr) *altered = h.im.corrupt || h.im.duplicate;
      return taken;
    }
    // Received and dropped here, as the program's receive would have.
    if (t_rxWhole.size() < 65536) t_rxWhole.resize(65536);
    iov.iov_base = t_rxWhole.data();
    iov.iov_len = t_rxWhole.size();
    m.msg_namelen = sizeof(from);
    ssize_t got = real().recvmsg(fd, &m, MSG_DONTWAIT);
    if (got < 0) continue;
    taken++;
    if (receivedOne(fd, &m, 0, got) == kRxPass) {
      // Not the datagram looked at (another thread took that one), and this
      // one is to be handed over: held for the next receive.
      size_t keep = static_cast<size_t>(got) < iov.iov_len ? static_cast<size_t>(got) : iov.iov_len;
      HeldCopy *c =
          holdCopy(fd, t_rxWhole.data(), keep, static_cast<size_t>(got), &from, m.msg_namelen);
      if (c == nullptr) {
        g_in.dropped++;
      } else {
        c->received = true;  // traced and counted just now
      }
      return taken;
    }
  }
  *keeper = false;
  return taken;
}

bool freeCopySlot() {
  for (const HeldCopy &c : g_copies) {
    if (!c.used) return true;
  }
  return false;
}

// Takes the datagram at the head of fd's queue off it for a peek, when its
// fate changes its bytes or makes a second copy: the receive side is
// applied to it once, here (traced and counted), and the result held for
// the next receive, the second copy behind it. A peek then shows exactly
// what that receive hands over. False when nothing was taken (no slot free,
// or the queue emptied). Called with the engine's lock held.
bool takeForPeek(int fd) {
  if (!freeCopySlot()) return false;
  if (t_rxWhole.size() < 65536) t_rxWhole.resize(65536);
  struct sockaddr_storage from;
  struct iovec iov = {t_rxWhole.data(), t_rxWhole.size()};
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_name = &from;
  m.msg_namelen = sizeof(from);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t got = real().recvmsg(fd, &m, MSG_DONTWAIT);
  if (got < 0) return false;
  size_t keep = static_cast<size_t>(got) < iov.iov_len ? static_cast<size_t>(got) : iov.iov_len;
  // Held first, so that it goes before a second copy receivedOne holds.
  HeldCopy *first =
      holdCopy(fd, t_rxWhole.data(), keep, static_cast<size_t>(got), &from, m.msg_namelen);
  if (first == nullptr) return false;  // cannot happen: a slot was free
  first->received = true;
  if (receivedOne(fd, &m, 0, got) == kRxLost) {
    // Another datagram than the one decided (a receive the injector does
    // not see took that one), and this one was dropped.
    releaseCopy(first);
    return true;
  }
  memcpy(first->data, t_rxWhole.data(), first->held);  // as the receive side left it
  return true;
}

// A peek on an impaired socket: it shows what the next receive will hand
// over. A datagram the injector is about to drop is taken off first; one
// whose bytes it changes, or that it duplicates, is taken off and held
// (takeForPeek), and a held one is shown from here into `view`, the
// caller's buffers and name as a receive fills them (*shown then set).
// `peek` makes the program's own call, whose result stands otherwise.
template <typename Peek>
ssize_t peekSettled(int fd, struct msghdr *view, int flags, bool *shown, Peek peek) {
  *shown = false;
  // Bounded by what arrives: each turn after the first took a datagram.
  for (;;) {
    {
      EngineHold hold;
      const HeldCopy *c = heldFor(fd);
      if (c != nullptr) {
        *shown = true;
        return showCopy(c, view, flags);
      }
    }
    ssize_t r = peek();
    if (r < 0) return r;
    bool keeper, altered;
    int taken;
    {
      EngineHold hold;
      taken = settleHead(fd, &keeper, &altered);
      if (heldFor(fd) != nullptr) continue;
      if (altered && takeForPeek(fd)) continue;
    }
    if (taken == 0) return r;
  }
}

// recvfrom on a UDP socket, through receiveDatagram.
ssize_t recvfromUdp(int fd, void *buf, size_t len, int flags, struct sockaddr *src,
                    socklen_t *srcLen) {
  struct sockaddr_storage from;
  struct iovec iov;
  iov.iov_base = buf;
  iov.iov_len = len;
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_name = &from;
  m.msg_namelen = sizeof(from);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t n = receiveDatagram(fd, &m, flags);
  if (n >= 0 && src != nullptr && srcLen != nullptr) {
    // As the system does: copy what fits, report the full length.
    socklen_t fit = *srcLen < m.msg_namelen ? *srcLen : m.msg_namelen;
    memcpy(src, &from, fit);
    *srcLen = m.msg_namelen;
  }
  return n;
}

// readv and recvmsg on a UDP socket: the caller's header, with a name of
// our own when the caller has none.
ssize_t recvmsgUdp(int fd, struct msghdr *msg, int flags) {
  struct msghdr m = *msg;
  struct sockaddr_storage from;
  bool ownName = m.msg_name == nullptr;
  if (ownName) {
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
  }
  ssize_t n = receiveDatagram(fd, &m, flags);
  if (n < 0) return n;
  msg->msg_flags = m.msg_flags;
  msg->msg_controllen = m.msg_controllen;
  if (!ownName) msg->msg_namelen = m.msg_namelen;
  return n;
}

// Copies message `from` of a recvmmsg over message `to` (to < from), as if
// it had been received there.
void moveMessage(struct mmsghdr *to, const struct mmsghdr *from) {
  const struct msghdr &s = from->msg_hdr;
  struct msghdr &d = to->msg_hdr;
  size_t held = iovTotal(s.msg_iov, s.msg_iovlen);
  if (from->msg_len < held) held = from->msg_len;
  gather(s.msg_iov, s.msg_iovlen, held, &t_rxFlat);
  size_t fit = scatter(t_rxFlat.data(), held, d.msg_iov, d.msg_iovlen);
  d.msg_flags = s.msg_flags | (fit < from->msg_len ? MSG_TRUNC : 0);
  if (d.msg_name != nullptr && s.msg_name != nullptr) {
    socklen_t take = d.msg_namelen < s.msg_namelen ? d.msg_namelen : s.msg_namelen;
    memcpy(d.msg_name, s.msg_name, take);
    d.msg_namelen = s.msg_namelen;
  }
  size_t control = d.msg_controllen < s.msg_controllen ? d.msg_controllen : s.msg_controllen;
  if (control > 0 && d.msg_control != nullptr && s.msg_control != nullptr) {
    memcpy(d.msg_control, s.msg_control, control);
  }
  d.msg_controllen = control;
  to->msg_len = from->msg_len;
}

// ---- Settings ----------------------------------------------------------------

// A comma-separated list of message numbers; empty is allowed.
bool parseList(const char *text, std::vector<uint32_t> *out) {
  const char *p = text;
  while (*p != '\0') {
    char *end = nullptr;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    unsigned long v = strtoul(p, &end, 10);
    if (errno != 0 || v > 0xffffffffUL) return false;
    if (out != nullptr) out->push_back(static_cast<uint32_t>(v));
    p = end;
    if (*p == ',') {
      p++;
      if (*p == '\0') return false;
    } else if (*p != '\0') {
      return false;
    }
  }
  return true;
}

[[noreturn]] void refuse(const char *name, const char *value, const char *what) {
  say("vornex-preload: %s=%s: %s\n", name, value, what);
  _exit(2);
}

// Checks every variable of the library and of the injector; a value that
// makes no sense ends the process with status 2.
void readSettings() {
  const char *v;
  double rate = 0;
  long number = 0;
  // The library reads this one itself, as a plain fraction.
  if ((v = getenv("VORNEX_OVERRIDE_ERR_RATE")) != nullptr && !ParseShare(v, false, &rate)) {
    refuse("VORNEX_OVERRIDE_ERR_RATE", v, "not a rate from 0 to 1");
  }
  if ((v = getenv("VORNEX_OVERRIDE_SEEDRAND")) != nullptr &&
      !ParseLong(v, -2147483647L - 1, 2147483647L, &number)) {
    refuse("VORNEX_OVERRIDE_SEEDRAND", v, "not a whole number");
  }
  long seed = v != nullptr ? number : 10;
  if ((v = getenv("VORNEX_OVERRIDE_DEBUG")) != nullptr && !ParseLong(v, -1, 3, &number)) {
    refuse("VORNEX_OVERRIDE_DEBUG", v, "not a level from -1 to 3");
  }
  if ((v = getenv("VORNEX_OVERRIDE_ERR_DROP")) != nullptr && !parseList(v, nullptr)) {
    refuse("VORNEX_OVERRIDE_ERR_DROP", v, "not a list of message numbers such as 2,4");
  }
  if ((v = getenv("VORNEX_OVERRIDE_ERR_FLIP")) != nullptr && !parseList(v, nullptr)) {
    refuse("VORNEX_OVERRIDE_ERR_FLIP", v, "not a list of message numbers such as 2,4");
  }
  if ((v = getenv("VORNEX_PRELOAD_DUP")) != nullptr && !parseList(v, &g_dupList)) {
    refuse("VORNEX_PRELOAD_DUP", v, "not a list of message numbers such as 2,4");
  }
  if ((v = getenv("VORNEX_PRELOAD_JSON")) != nullptr) {
    if (*v != '/') refuse("VORNEX_PRELOAD_JSON", v, "not an absolute file name");
    g_jsonPath = v;
  }
  if ((v = getenv("VORNEX_PRELOAD_PORT")) != nullptr) {
    if (!ParseLong(v, 1, 65535, &number))
      refuse("VORNEX_PRELOAD_PORT", v, "not a port from 1 to 65535");
    g_onlyPort = static_cast<int>(number);
  }
  double loss = 0;
  double corrupt = 0;
  double duplicate = 0;
  if ((v = getenv("VORNEX_PRELOAD_LOSS")) != nullptr && !ParseShare(v, true, &loss)) {
    refuse("VORNEX_PRELOAD_LOSS", v, "not a rate from 0 to 1 (or 0% to 100%)");
  }
  if ((v = getenv("VORNEX_PRELOAD_CORRUPT")) != nullptr && !ParseShare(v, true, &corrupt)) {
    refuse("VORNEX_PRELOAD_CORRUPT", v, "not a rate from 0 to 1 (or 0% to 100%)");
  }
  if ((v = getenv("VORNEX_PRELOAD_DUPLICATE")) != nullptr && !ParseShare(v, true, &duplicate)) {
    refuse("VORNEX_PRELOAD_DUPLICATE", v, "not a rate from 0 to 1 (or 0% to 100%)");
  }
  long delayMs = 0;
  long jitterMs = 0;
  if ((v = getenv("VORNEX_PRELOAD_DELAY")) != nullptr && !ParseLong(v, 0, 60000, &delayMs)) {
    refuse("VORNEX_PRELOAD_DELAY", v, "not a delay from 0 to 60000 ms");
  }
  if ((v = getenv("VORNEX_PRELOAD_JITTER")) != nullptr && !ParseLong(v, 0, 60000, &jitterMs)) {
    refuse("VORNEX_PRELOAD_JITTER", v, "not a jitter from 0 to 60000 ms");
  }
  g_delayNs = delayMs * 1000000LL;
  g_jitterNs = jitterMs * 1000000LL;
  if (delayActive() && g_heldBytes == nullptr) {
    // Made once; pages are touched only as slots are used.
    void *bytes = mmap(nullptr, kDelaySlots * kDelaySlotBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) {
      say("vornex-preload: no memory for the delay queue\n");
      _exit(2);
    }
    g_heldBytes = static_cast<unsigned char *>(bytes);
  }
  bool out = true;
  bool in = true;
  if ((v = getenv("VORNEX_PRELOAD_DIRECTION")) != nullptr) {
    if (strcmp(v, "out") == 0) {
      in = false;
    } else if (strcmp(v, "in") == 0) {
      out = false;
    } else if (strcmp(v, "both") != 0) {
      refuse("VORNEX_PRELOAD_DIRECTION", v, "not one of out, in, both");
    }
  }
  bool any = loss > 0 || corrupt > 0 || duplicate > 0;
  Direction *dirs[2] = {&g_out, &g_in};
  const bool on[2] = {out, in};
  for (int k = 0; k < 2; k++) {
    Direction *d = dirs[k];
    memset(d, 0, sizeof(*d));
    d->loss = loss;
    d->corrupt = corrupt;
    d->duplicate = duplicate;
    d->impaired = on[k] && any;
    // A generator per direction, each from the seed, spread over all 48
    // bits of the state: close seeds would otherwise start alike.
    uint64_t x = static_cast<uint64_t>(seed) * 2 + static_cast<uint64_t>(k) + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    unsigned short state[3] = {static_cast<unsigned short>(x), static_cast<unsigned short>(x >> 16),
                               static_cast<unsigned short>(x >> 32)};
    memset(&d->rand, 0, sizeof(d->rand));
    seed48_r(state, &d->rand);
  }
  // The delays draw from a stream of their own, spread from the seed in the
  // same way, so that the other decisions keep theirs.
  uint64_t x = static_cast<uint64_t>(seed) * 2 + 0x5851f42d4c957f2dULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  unsigned short state[3] = {static_cast<unsigned short>(x), static_cast<unsigned short>(x >> 16),
                             static_cast<unsigned short>(x >> 32)};
  memset(&g_delayRand, 0, sizeof(g_delayRand));
  seed48_r(state, &g_delayRand);
}

// The library's fault settings, and their values while they are out of the
// environment (plain storage: used before and after static objects).
const char *const kSettingNames[] = {"VORNEX_OVERRIDE_SEEDRAND", "VORNEX_OVERRIDE_ERR_RATE",
                                     "VORNEX_OVERRIDE_ERR_DROP", "VORNEX_OVERRIDE_ERR_FLIP"};
const size_t kSettingCount = sizeof(kSettingNames) / sizeof(kSettingNames[0]);
char *g_hiddenValues[kSettingCount];
bool g_settingsHidden = false;

// Takes the settings out of the environment; this library has read them.
void hideSettings() {
  for (size_t i = 0; i < kSettingCount; i++) {
    const char *value = getenv(kSettingNames[i]);
    if (value == nullptr) continue;
    g_hiddenValues[i] = strdup(value);
    if (g_hiddenValues[i] != nullptr) unsetenv(kSettingNames[i]);
  }
  g_settingsHidden = true;
}

// Puts them back, once.
void restoreSettings() {
  if (!g_settingsHidden) return;
  g_settingsHidden = false;
  for (size_t i = 0; i < kSettingCount; i++) {
    if (g_hiddenValues[i] == nullptr) continue;
    setenv(kSettingNames[i], g_hiddenValues[i], 0);
    free(g_hiddenValues[i]);
    g_hiddenValues[i] = nullptr;
  }
}

// Keeps what the library printed while it loaded, from g_holdFd, and sends
// later lines to the copy of standard error.
void takeHeldLines() {
  dbg_flush();
  if (g_holdFd >= 0) {
    ssize_t n = pread(g_holdFd, g_held, kHeldCap, 0);
    g_heldLen = n > 0 ? static_cast<size_t>(n) : 0;
    real().close(g_holdFd);
    g_holdFd = -1;
  }
  dbg_setfd(g_errFd);
}

// Constructed after the library's globals (this unit is linked last), so the
// settings manager has read the environment; destroyed before them.
struct PreloadLifetime {
  PreloadLifetime() {
    real();
    takeHeldLines();
    readSettings();
    hideSettings();
    g_countsPid = getpid();
    g_active = true;
  }
  ~PreloadLifetime() { g_active = false; }
};
PreloadLifetime s_lifetime;

// Runs before every static object of this library (the engine, the settings
// manager and their first lines): takes the copy of standard error, holds
// the lines of the settings and readies the lock.
__attribute__((constructor(101))) void preloadEarlyInit() {
  // Above the descriptors a program or its shell usually hands out.
  g_errFd = fcntl(2, F_DUPFD_CLOEXEC, 64);
  if (g_errFd < 0) g_errFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  g_holdFd = memfd_create("vornex-held", MFD_CLOEXEC);
  dbg_setfd(g_holdFd);
  initEngineLock();
  pthread_atfork(lockBeforeFork, unlockInParent, renewInChild);
}

typedef int (*MainFn)(int, char **, char **);
MainFn g_programMain = nullptr;

// Runs after the program's static initialisation, before its own main().
int mainWithSettings(int argc, char **argv, char ** /*envp*/) {
  restoreSettings();
  return g_programMain(argc, argv, environ);
}

// The program closes or reuses descriptor `fd`: when that is the copy of
// standard error, the copy moves to another number first, so the trace and
// the report still reach it.
void keepErrFdOff(int fd) {
  if (fd < 0 || fd != g_errFd) return;
  int err = errno;
  int moved = fcntl(g_errFd, F_DUPFD_CLOEXEC, 64);
  if (moved < 0) moved = fcntl(g_errFd, F_DUPFD_CLOEXEC, 3);
  if (moved >= 0) {
    EngineHold hold;
    g_errFd = moved;
    dbg_setfd(moved);
  }
  errno = err;
}

// close_range around the copy of standard error, which the program does not
// know of: the range is closed on either side of it.
int closeRangeKeepingErrFd(unsigned int first, unsigned int last, int flags) {
  if (g_errFd < 0 || static_cast<unsigned int>(g_errFd) < first ||
      static_cast<unsigned int>(g_errFd) > last) {
    return real().close_range(first, last, flags);
  }
  unsigned int keep = static_cast<unsigned int>(g_errFd);
  int r = 0;
  if (keep > first) r = real().close_range(first, keep - 1, flags);
  if (r == 0 && keep < last) r = real().close_range(keep + 1, last, flags);
  return r;
}

}  // namespace

namespace vornex {
namespace preload {

void *nextDefinition(const char *name, bool required) {
  void *fn = dlsym(RTLD_NEXT, name);
  if (fn == nullptr && required) {
    say("vornex-preload: no definition of %s after this library\n", name);
    abort();
  }
  return fn;
}

bool receivesFiltered() { return g_active && g_in.impaired; }

bool isUdpSocket(int fd) { return isUdp(fd); }

bool injectorActive() { return g_active; }

bool sendsHeld() { return g_active && anyHeldSend(); }

void sendDueDatagrams() {
  if (!sendsHeld()) return;
  EngineHold hold;
  releaseDue(nowNs(), -1);
}

int64_t nsUntilDue() {
  if (!sendsHeld()) return -1;
  EngineHold hold;
  if (getpid() != g_countsPid) return -1;
  int64_t next = -1;
  for (const HeldSend &h : g_heldSends) {
    if (h.inUse && (next < 0 || h.due < next)) next = h.due;
  }
  if (next < 0) return -1;
  int64_t left = next - nowNs();
  return left > 0 ? left : 0;
}

void reportBeforeExec() { reportCountsBeforeExec(); }

void notice(const char *line) {
  if (dbg_getlevel() < 0) return;
  EngineHold hold;
  dbg_print(0, "%s", line);
}

bool copyWaiting(int fd) {
  if (__atomic_load_n(&g_copiesInUse, __ATOMIC_RELAXED) == 0) return false;
  EngineHold hold;
  return heldFor(fd) != nullptr;
}

bool readableAfterDrops(int fd) {
  int err = errno;
  bool keeper;
  int taken;
  {
    EngineHold hold;
    taken = settleHead(fd, &keeper);
  }
  errno = err;
  // Nothing taken and nothing seen: the system's own answer stands.
  return keeper || taken == 0;
}

}  // namespace preload
}  // namespace vornex

extern "C" {

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
               socklen_t destLen) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || buf == nullptr || len == 0 || !isUdp(fd)) {
    return real().sendto(fd, buf, len, flags, dest, destLen);
  }
  if (dest == nullptr) {
    // A connected socket: the peer is the destination.
    ssize_t r = sendConnected(fd, static_cast<const unsigned char *>(buf), len, flags);
    return r == -2 ? real().sendto(fd, buf, len, flags, dest, destLen) : r;
  }
  if (!portSelected(fd, dest, destLen)) return real().sendto(fd, buf, len, flags, dest, destLen);
  return sendDatagrams(fd, static_cast<const unsigned char *>(buf), len, flags, dest, destLen,
                       kTxSendto, nullptr, socketSegment(fd));
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || buf == nullptr || len == 0 || !isUdp(fd)) {
    return real().send(fd, buf, len, flags);
  }
  ssize_t r = sendConnected(fd, static_cast<const unsigned char *>(buf), len, flags);
  return r == -2 ? real().send(fd, buf, len, flags) : r;
}

ssize_t write(int fd, const void *buf, size_t len) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || buf == nullptr || len == 0 || !isUdp(fd)) return real().write(fd, buf, len);
  ssize_t r = sendConnected(fd, static_cast<const unsigned char *>(buf), len, 0);
  return r == -2 ? real().write(fd, buf, len) : r;
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || count <= 0 || !iovValid(iov, static_cast<size_t>(count)) || !isUdp(fd)) {
    return real().writev(fd, iov, count);
  }
  size_t total = iovTotal(iov, static_cast<size_t>(count));
  if (total == 0) return real().writev(fd, iov, count);
  gather(iov, static_cast<size_t>(count), total, &t_txFlat);
  ssize_t r = sendConnected(fd, t_txFlat.data(), total, 0);
  return r == -2 ? real().writev(fd, iov, count) : r;
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || msg == nullptr || !iovValid(msg->msg_iov, msg->msg_iovlen) || !isUdp(fd)) {
    return real().sendmsg(fd, msg, flags);
  }
  return sendmsgUdp(fd, msg, flags);
}

int sendmmsg(int fd, struct mmsghdr *vec, unsigned int count, int flags) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || vec == nullptr || count == 0 || !isUdp(fd)) {
    return real().sendmmsg(fd, vec, count, flags);
  }
  // The system's own bound on one call.
  if (count > UIO_MAXIOV) count = UIO_MAXIOV;
  for (unsigned int i = 0; i < count; i++) {
    const struct msghdr *m = &vec[i].msg_hdr;
    ssize_t r;
    if (!iovValid(m->msg_iov, m->msg_iovlen)) {
      errno = EFAULT;
      r = -1;
    } else {
      r = sendmsgUdp(fd, m, flags);
    }
    if (r < 0) return i == 0 ? -1 : static_cast<int>(i);
    vec[i].msg_len = static_cast<unsigned int>(r);
  }
  return static_cast<int>(count);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *src,
                 socklen_t *srcLen) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || !isUdp(fd)) return real().recvfrom(fd, buf, len, flags, src, srcLen);
  if (!consumes(flags)) {
    if (!g_in.impaired) return real().recvfrom(fd, buf, len, flags, src, srcLen);
    struct iovec iov = {buf, len};
    struct sockaddr_storage from;
    struct msghdr view;
    memset(&view, 0, sizeof(view));
    view.msg_iov = &iov;
    view.msg_iovlen = 1;
    view.msg_name = &from;
    view.msg_namelen = sizeof(from);
    bool shown;
    ssize_t n = peekSettled(fd, &view, flags, &shown,
                            [&]() { return real().recvfrom(fd, buf, len, flags, src, srcLen); });
    if (n >= 0 && shown && src != nullptr && srcLen != nullptr) {
      socklen_t fit = *srcLen < view.msg_namelen ? *srcLen : view.msg_namelen;
      memcpy(src, &from, fit);
      *srcLen = view.msg_namelen;
    }
    return n;
  }
  return recvfromUdp(fd, buf, len, flags, src, srcLen);
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || !isUdp(fd)) return real().recv(fd, buf, len, flags);
  if (!consumes(flags)) {
    if (!g_in.impaired) return real().recv(fd, buf, len, flags);
    struct iovec iov = {buf, len};
    struct msghdr view;
    memset(&view, 0, sizeof(view));
    view.msg_iov = &iov;
    view.msg_iovlen = 1;
    bool shown;
    return peekSettled(fd, &view, flags, &shown,
                       [&]() { return real().recv(fd, buf, len, flags); });
  }
  return recvfromUdp(fd, buf, len, flags, nullptr, nullptr);
}

ssize_t read(int fd, void *buf, size_t len) {
  vornex::preload::sendDueDatagrams();
  // A read of nothing takes nothing off a socket's queue.
  if (!g_active || len == 0 || !isUdp(fd)) return real().read(fd, buf, len);
  return recvfromUdp(fd, buf, len, 0, nullptr, nullptr);
}

ssize_t readv(int fd, const struct iovec *iov, int count) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || count <= 0 || !iovValid(iov, static_cast<size_t>(count)) ||
      iovTotal(iov, static_cast<size_t>(count)) == 0 || !isUdp(fd)) {
    return real().readv(fd, iov, count);
  }
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_iov = const_cast<struct iovec *>(iov);
  m.msg_iovlen = static_cast<size_t>(count);
  return recvmsgUdp(fd, &m, 0);
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || msg == nullptr || !iovValid(msg->msg_iov, msg->msg_iovlen) || !isUdp(fd)) {
    return real().recvmsg(fd, msg, flags);
  }
  if (!consumes(flags)) {
    if (!g_in.impaired) return real().recvmsg(fd, msg, flags);
    const socklen_t nameCap = msg->msg_namelen;
    const size_t controlCap = msg->msg_controllen;
    struct msghdr view = *msg;
    bool shown;
    ssize_t n = peekSettled(fd, &view, flags, &shown, [&]() {
      msg->msg_namelen = nameCap;
      msg->msg_controllen = controlCap;
      return real().recvmsg(fd, msg, flags);
    });
    if (n >= 0 && shown) {
      msg->msg_flags = view.msg_flags;
      msg->msg_namelen = view.msg_namelen;
      msg->msg_controllen = view.msg_controllen;
    }
    return n;
  }
  return recvmsgUdp(fd, msg, flags);
}

int recvmmsg(int fd, struct mmsghdr *vec, unsigned int count, int flags, struct timespec *timeout) {
  vornex::preload::sendDueDatagrams();
  if (!g_active || !consumes(flags) || vec == nullptr || count == 0 || !isUdp(fd)) {
    return real().recvmmsg(fd, vec, count, flags, timeout);
  }
  // A copy held for this socket is this call's one datagram.
  ssize_t fromHeld = receiveHeld(fd, &vec[0].msg_hdr, flags);
  if (fromHeld >= 0) {
    vec[0].msg_len = static_cast<unsigned int>(fromHeld);
    return 1;
  }
  // Without a name the source cannot pick out the port; with a port filter
  // each message then counts as selected by the socket's own port.
  // The sizes the caller offered, for a second try when all were dropped
  // (kept in storage of this thread that only ever grows).
  if (count > UIO_MAXIOV) count = UIO_MAXIOV;
  if (t_caps.size() < count) t_caps.resize(UIO_MAXIOV);
  for (unsigned int i = 0; i < count; i++) {
    t_caps[i].first = vec[i].msg_hdr.msg_namelen;
    t_caps[i].second = vec[i].msg_hdr.msg_controllen;
  }
  const int64_t start = g_in.impaired ? nowNs() : 0;
  int64_t deadline = 0;
  // Bounded by what arrives, and by the socket's time-out: each turn takes
  // datagrams off the queue.
  for (bool first = true;; first = false) {
    int got;
    if (deadline > 0) {
      if (awaitInput(fd, deadline) < 0) return -1;
      got = real().recvmmsg(fd, vec, count, flags | MSG_DONTWAIT, timeout);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    } else {
      got = real().recvmmsg(fd, vec, count, flags, timeout);
    }
    if (got <= 0) return got;
    int kept = 0;
    {
      EngineHold hold;
      for (int i = 0; i < got; i++) {
        struct msghdr *m = &vec[i].msg_hdr;
        if (kept != i) {
          moveMessage(&vec[kept], &vec[i]);
          m = &vec[kept].msg_hdr;
        }
        ssize_t n = static_cast<ssize_t>(vec[kept].msg_len);
        bool selected = portSelected(fd, static_cast<struct sockaddr *>(m->msg_name),
                                     m->msg_name != nullptr ? m->msg_namelen : 0);
        if (!selected || receivedOne(fd, m, flags, n) == kRxPass) kept++;
      }
    }
    if (kept > 0) return kept;
    if (nonBlocking(fd, flags) || (flags & MSG_WAITFORONE) != 0) {
      errno = EAGAIN;
      return -1;
    }
    if (first) {
      int64_t timeout = receiveTimeout(fd);
      if (timeout > 0) deadline = start + timeout;
    }
    for (unsigned int i = 0; i < count; i++) {
      vec[i].msg_hdr.msg_namelen = t_caps[i].first;
      vec[i].msg_hdr.msg_controllen = t_caps[i].second;
    }
  }
}

// The fortified forms that programs built with _FORTIFY_SOURCE call instead.
ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t bufLen, int flags,
                       struct sockaddr *src, socklen_t *srcLen) {
  if (len > bufLen) return real().recvfrom_chk(fd, buf, len, bufLen, flags, src, srcLen);
  return recvfrom(fd, buf, len, flags, src, srcLen);
}

ssize_t __recv_chk(int fd, void *buf, size_t len, size_t bufLen, int flags) {
  if (len > bufLen) return real().recv_chk(fd, buf, len, bufLen, flags);
  return recv(fd, buf, len, flags);
}

ssize_t __read_chk(int fd, void *buf, size_t len, size_t bufLen) {
  if (len > bufLen) return real().read_chk(fd, buf, len, bufLen);
  return read(fd, buf, len);
}

// The calls that make or release descriptors keep the table true.
int socket(int domain, int type, int protocol) {
  int fd = real().socket(domain, type, protocol);
  if (fd >= 0) {
    bool udp = (domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_DGRAM &&
               (protocol == 0 || protocol == IPPROTO_UDP);
    rememberFd(fd, udp ? kFdUdp : kFdOther);
  }
  return fd;
}

int close(int fd) {
  releaseAllWaiting(fd);
  rememberFd(fd, kFdUnknown);
  keepErrFdOff(fd);
  return real().close(fd);
}

int dup(int fd) {
  int r = real().dup(fd);
  rememberFd(r, kFdUnknown);
  return r;
}

int dup2(int fd, int to) {
  if (fd != to) releaseAllWaiting(to);
  if (fd != to) keepErrFdOff(to);
  int r = real().dup2(fd, to);
  rememberFd(to, kFdUnknown);
  return r;
}

int dup3(int fd, int to, int flags) {
  if (fd != to) releaseAllWaiting(to);
  if (fd != to) keepErrFdOff(to);
  int r = real().dup3(fd, to, flags);
  rememberFd(to, kFdUnknown);
  return r;
}

int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  int r = real().accept(fd, addr, len);
  rememberFd(r, kFdUnknown);
  return r;
}

int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  int r = real().accept4(fd, addr, len, flags);
  rememberFd(r, kFdUnknown);
  return r;
}

int close_range(unsigned int first, unsigned int last, int flags) {
  if (real().close_range == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  for (unsigned int fd = first; fd <= last && fd < static_cast<unsigned int>(kFdTable); fd++) {
    rememberFd(static_cast<int>(fd), kFdUnknown);
  }
  return closeRangeKeepingErrFd(first, last, flags);
}

void closefrom(int low) {
  if (low < 0) low = 0;
  if (real().close_range != nullptr && close_range(static_cast<unsigned int>(low), ~0U, 0) == 0) {
    return;
  }
  // Without close_range: one by one, up to the descriptor limit.
  long top = sysconf(_SC_OPEN_MAX);
  if (top < 0 || top > 1048576) top = 1048576;
  for (long fd = low; fd < top; fd++) {
    if (fd != g_errFd) close(static_cast<int>(fd));
  }
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
  int r = real().setsockopt(fd, level, name, value, len);
  if (r == 0 && level == SOL_UDP && name == UDP_SEGMENT && value != nullptr && fd >= 0 &&
      fd < kFdTable) {
    int size = 0;
    if (len >= sizeof(int)) {
      memcpy(&size, value, sizeof(int));
    } else if (len >= sizeof(uint16_t)) {
      uint16_t small;
      memcpy(&small, value, sizeof(small));
      size = small;
    }
    __atomic_store_n(&g_fdSegment[fd], static_cast<uint16_t>(size & 0xffff), __ATOMIC_RELAXED);
  }
  return r;
}

// The private generator (not exported: the engine's and the events' calls
// bind here, the program's go to libc).
void srand48(long seed) noexcept { srand48_r(seed, &g_rand); }

double drand48() noexcept {
  double r = 0;
  drand48_r(&g_rand, &r);
  return r;
}

typedef int (*LibcStartMain)(MainFn, int, char **, void (*)(void), void (*)(void), void (*)(void),
                             void *);

int __libc_start_main(MainFn main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtldFini)(void), void *stackEnd) {
  LibcStartMain next = reinterpret_cast<LibcStartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
  if (next == nullptr) {
    say("vornex-preload: no definition of __libc_start_main after this library\n");
    abort();
  }
  g_programMain = main;
  return next(mainWithSettings, argc, argv, init, fini, rtldFini, stackEnd);
}

}  // extern "C"
