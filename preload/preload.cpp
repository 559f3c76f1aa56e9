// libvornex-preload.so: the fault engine for programs that were not built
// with the library. Loaded with LD_PRELOAD, it defines sendto, send, sendmsg,
// recvfrom, recv and recvmsg (and the fortified __recvfrom_chk and __recv_chk)
// ahead of libc. Calls on IPv4 and IPv6 datagram sockets go through
// g_FaultEngine, which numbers, traces and may drop or garble each datagram
// sent and traces each one received; everything else reaches the next
// definition (libc) untouched.
//
// Settings: the library's own initialisation with its defaults (statistics on
// the standard chain, drop and flip on the random chain, error rate 0, seed
// 10, debug level 1), overridden by the VORNEX_OVERRIDE_* variables as in any
// program linked with the library. VORNEX_PRELOAD_PORT=P limits the engine
// to datagrams whose local or remote UDP port is P; other datagrams are
// neither traced, counted nor changed.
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
// The library is initialised on the first datagram it handles, so a process
// that never uses a datagram socket prints no initialisation line and no
// statistics report. The engine is shared by every thread of the process and
// is used under one lock; the system calls on the receive side happen outside
// it, so a thread blocked in a receive never holds up a sender. The lock is
// taken around fork, so a child never inherits it held. Every line goes to
// the library's own copy of the standard error the process started with,
// never to whatever descriptor 2 later is. A receive
// that returns no datagram (an error, or nothing ready) or only peeks is not
// traced; an empty datagram is sent untraced (the engine refuses length 0).
// Datagrams moved with read, write, sendmmsg or recvmmsg are not seen.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libvornex/callshims.h"
#include "libvornex/dbg_print.h"
#include "libvornex/vornex.h"

using vornex::dbg_setfd;
using vornex::FaultEngineSysCalls;
using vornex::g_FaultEngine;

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
  ssize_t (*recvfrom)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
  ssize_t (*recv)(int, void *, size_t, int);
  ssize_t (*recvmsg)(int, struct msghdr *, int);
  ssize_t (*recvfrom_chk)(int, void *, size_t, size_t, int, struct sockaddr *, socklen_t *);
  ssize_t (*recv_chk)(int, void *, size_t, size_t, int);
};

template <typename Fn>
void resolveNext(Fn *slot, const char *name) {
  *slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (*slot == nullptr) {
    say("vornex-preload: no definition of %s after this library\n", name);
    abort();
  }
}

RealCalls resolveAll() {
  RealCalls r;
  resolveNext(&r.sendto, "sendto");
  resolveNext(&r.send, "send");
  resolveNext(&r.sendmsg, "sendmsg");
  resolveNext(&r.recvfrom, "recvfrom");
  resolveNext(&r.recv, "recv");
  resolveNext(&r.recvmsg, "recvmsg");
  resolveNext(&r.recvfrom_chk, "__recvfrom_chk");
  resolveNext(&r.recv_chk, "__recv_chk");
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
void renewInChild() { initEngineLock(); }

// Holds the engine's lock for a scope.
class EngineHold {
 public:
  EngineHold() { pthread_mutex_lock(&g_engineLock); }
  ~EngineHold() { pthread_mutex_unlock(&g_engineLock); }
  EngineHold(const EngineHold &) = delete;
  EngineHold &operator=(const EngineHold &) = delete;
};

// How the engine's transmission of the current call is to be made. The
// engine calls its sendto pointer; this says which real call stands behind it.
enum TxMode { kTxSendto, kTxSend, kTxSendmsg };
struct TxContext {
  TxMode mode;
  const struct msghdr *msg;  // kTxSendmsg: the caller's header (name, control)
  int err;                   // errno of the real call
};
thread_local TxContext t_tx = {kTxSendto, nullptr, 0};

// The result of a receive already made, handed to the engine for its trace.
thread_local ssize_t t_rxResult = 0;

// Flattened copies of gathered sends and scattered receives.
thread_local std::vector<unsigned char> t_txFlat;
thread_local std::vector<unsigned char> t_rxFlat;

ssize_t engineSendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                     socklen_t destLen) {
  ssize_t r;
  switch (t_tx.mode) {
    case kTxSend:
      // The destination is the connected peer, passed only for the engine.
      r = real().send(fd, buf, len, flags);
      break;
    case kTxSendmsg: {
      struct msghdr m = *t_tx.msg;
      struct iovec iov;
      iov.iov_base = const_cast<void *>(buf);
      iov.iov_len = len;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      r = real().sendmsg(fd, &m, flags);
      break;
    }
    default:
      r = real().sendto(fd, buf, len, flags, dest, destLen);
      break;
  }
  t_tx.err = errno;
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

// Runs the library's initialisation once, with the engine lock held.
void ensureInitialised() {
  if (g_initialised) return;
  g_initialised = true;
  FaultEngineSysCalls calls;
  calls.sendto = engineSendto;
  calls.send = engineSend;
  calls.recvfrom = engineReplayRecvfrom;
  calls.recv = engineReplayRecv;
  g_FaultEngine.setSysCalls(calls);
  sendErr_init(0.0, 1, 1, 1, 0);
}

// True when a receive with these flags takes a datagram off the queue. A
// peek leaves it there; it is traced when it is read.
bool consumes(int flags) { return (flags & MSG_PEEK) == 0; }

// True for an IPv4 or IPv6 datagram socket.
bool isInetDatagram(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return false;
  int domain = 0;
  len = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return domain == AF_INET || domain == AF_INET6;
}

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

// Sends `len` bytes through the engine. The real call is chosen by `mode`;
// `dest` must not be null (for a connected socket it is the peer).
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
    r = g_FaultEngine.sendto_Err(fd, buf, len, flags, dest, destLen);
    err = t_tx.err;
    t_tx = saved;
  }
  if (r < 0) errno = err;
  return r;
}

// Traces a datagram already received: `n` bytes (of which at most `cap` are
// in buf). Leaves errno alone.
void traceReceived(int fd, void *buf, size_t cap, int flags, ssize_t n) {
  int err = errno;
  {
    EngineHold hold;
    ensureInitialised();
    ssize_t saved = t_rxResult;
    t_rxResult = n;
    g_FaultEngine.recvfrom_Mod(fd, buf, cap, flags, nullptr, nullptr);
    t_rxResult = saved;
  }
  errno = err;
}

// The connected peer of `fd` in `peer`; false when it has none.
bool connectedPeer(int fd, struct sockaddr_storage *peer, socklen_t *peerLen) {
  *peerLen = sizeof(*peer);
  return getpeername(fd, reinterpret_cast<struct sockaddr *>(peer), peerLen) == 0;
}

size_t iovTotal(const struct msghdr *msg) {
  size_t total = 0;
  for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen); i++)
    total += msg->msg_iov[i].iov_len;
  return total;
}

// Copies the first `n` bytes held by the message's buffers into `out`.
void gather(const struct msghdr *msg, size_t n, std::vector<unsigned char> *out) {
  // One spare byte, so the data pointer is never null.
  out->resize(n + 1);
  size_t done = 0;
  for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen) && done < n; i++) {
    size_t take = msg->msg_iov[i].iov_len;
    if (take > n - done) take = n - done;
    memcpy(out->data() + done, msg->msg_iov[i].iov_base, take);
    done += take;
  }
}

// Reads VORNEX_PRELOAD_PORT. A value that is not a port is reported and
// ignored.
int readPortFilter() {
  const char *text = getenv("VORNEX_PRELOAD_PORT");
  if (text == nullptr || text[0] == '\0') return 0;
  char *end = nullptr;
  long port = strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    say("vornex-preload: VORNEX_PRELOAD_PORT=%s is not a port; ignored\n", text);
    return 0;
  }
  return static_cast<int>(port);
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

// Constructed after the library's globals (this unit is linked last), so the
// settings manager has read the environment; destroyed before them.
struct PreloadLifetime {
  PreloadLifetime() {
    real();
    g_onlyPort = readPortFilter();
    hideSettings();
    g_active = true;
  }
  ~PreloadLifetime() { g_active = false; }
};
PreloadLifetime s_lifetime;

// Runs before every static object of this library (the engine, the settings
// manager and their first lines): takes the copy of standard error and
// readies the lock.
__attribute__((constructor(101))) void preloadEarlyInit() {
  // Above the descriptors a program or its shell usually hands out.
  g_errFd = fcntl(2, F_DUPFD_CLOEXEC, 64);
  if (g_errFd < 0) g_errFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dbg_setfd(g_errFd);
  initEngineLock();
  pthread_atfork(lockBeforeFork, unlockInParent, renewInChild);
}

// The generator of the engine and the events.
struct drand48_data g_rand;

typedef int (*MainFn)(int, char **, char **);
MainFn g_programMain = nullptr;

// Runs after the program's static initialisation, before its own main().
int mainWithSettings(int argc, char **argv, char ** /*envp*/) {
  restoreSettings();
  return g_programMain(argc, argv, environ);
}

}  // namespace

extern "C" {

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
               socklen_t destLen) {
  if (!g_active || buf == nullptr || len == 0 || !isInetDatagram(fd)) {
    return real().sendto(fd, buf, len, flags, dest, destLen);
  }
  struct sockaddr_storage peer;
  socklen_t peerLen;
  TxMode mode = kTxSendto;
  if (dest == nullptr) {
    // A connected socket: the peer is the destination.
    if (!connectedPeer(fd, &peer, &peerLen)) {
      return real().sendto(fd, buf, len, flags, dest, destLen);
    }
    dest = reinterpret_cast<struct sockaddr *>(&peer);
    destLen = peerLen;
    mode = kTxSend;
  }
  if (!portSelected(fd, dest, destLen)) return real().sendto(fd, buf, len, flags, dest, destLen);
  return sendThroughEngine(fd, buf, len, flags, dest, destLen, mode, nullptr);
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
  if (!g_active || buf == nullptr || len == 0 || !isInetDatagram(fd)) {
    return real().send(fd, buf, len, flags);
  }
  struct sockaddr_storage peer;
  socklen_t peerLen;
  if (!connectedPeer(fd, &peer, &peerLen)) return real().send(fd, buf, len, flags);
  const struct sockaddr *dest = reinterpret_cast<struct sockaddr *>(&peer);
  if (!portSelected(fd, dest, peerLen)) return real().send(fd, buf, len, flags);
  return sendThroughEngine(fd, buf, len, flags, dest, peerLen, kTxSend, nullptr);
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  if (!g_active || msg == nullptr || (msg->msg_iovlen > 0 && msg->msg_iov == nullptr) ||
      !isInetDatagram(fd)) {
    return real().sendmsg(fd, msg, flags);
  }
  size_t total = iovTotal(msg);
  if (total == 0) return real().sendmsg(fd, msg, flags);
  struct sockaddr_storage peer;
  const struct sockaddr *dest = static_cast<const struct sockaddr *>(msg->msg_name);
  socklen_t destLen = msg->msg_namelen;
  if (dest == nullptr || destLen == 0) {
    if (!connectedPeer(fd, &peer, &destLen)) return real().sendmsg(fd, msg, flags);
    dest = reinterpret_cast<struct sockaddr *>(&peer);
  }
  if (!portSelected(fd, dest, destLen)) return real().sendmsg(fd, msg, flags);
  gather(msg, total, &t_txFlat);
  return sendThroughEngine(fd, t_txFlat.data(), total, flags, dest, destLen, kTxSendmsg, msg);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *src,
                 socklen_t *srcLen) {
  if (!g_active || !consumes(flags) || !isInetDatagram(fd)) {
    return real().recvfrom(fd, buf, len, flags, src, srcLen);
  }
  struct sockaddr_storage from;
  socklen_t fromLen = sizeof(from);
  ssize_t n =
      real().recvfrom(fd, buf, len, flags, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
  if (n < 0) return n;
  if (src != nullptr && srcLen != nullptr) {
    // As the system does: copy what fits, report the full length.
    socklen_t fit = *srcLen < fromLen ? *srcLen : fromLen;
    memcpy(src, &from, fit);
    *srcLen = fromLen;
  }
  if (!portSelected(fd, reinterpret_cast<struct sockaddr *>(&from), fromLen)) return n;
  traceReceived(fd, buf, len, flags, n);
  return n;
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
  if (!g_active || !consumes(flags) || !isInetDatagram(fd)) return real().recv(fd, buf, len, flags);
  ssize_t n;
  if (g_onlyPort == 0) {
    n = real().recv(fd, buf, len, flags);
    if (n >= 0) traceReceived(fd, buf, len, flags, n);
    return n;
  }
  // The sender's port decides; ask for it.
  struct sockaddr_storage from;
  socklen_t fromLen = sizeof(from);
  n = real().recvfrom(fd, buf, len, flags, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
  if (n < 0) return n;
  if (portSelected(fd, reinterpret_cast<struct sockaddr *>(&from), fromLen)) {
    traceReceived(fd, buf, len, flags, n);
  }
  return n;
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  if (!g_active || !consumes(flags) || msg == nullptr ||
      (msg->msg_iovlen > 0 && msg->msg_iov == nullptr) || !isInetDatagram(fd)) {
    return real().recvmsg(fd, msg, flags);
  }
  struct msghdr m = *msg;
  struct sockaddr_storage from;
  bool ownName = false;
  if (g_onlyPort != 0 && m.msg_name == nullptr) {
    // The sender's port decides; ask for it without showing it to the caller.
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    ownName = true;
  }
  ssize_t n = real().recvmsg(fd, &m, flags);
  if (n < 0) return n;
  msg->msg_flags = m.msg_flags;
  msg->msg_controllen = m.msg_controllen;
  if (!ownName) msg->msg_namelen = m.msg_namelen;
  const struct sockaddr *source = static_cast<const struct sockaddr *>(m.msg_name);
  if (!portSelected(fd, source, m.msg_namelen)) return n;
  size_t held = iovTotal(msg);
  if (static_cast<size_t>(n) < held) held = static_cast<size_t>(n);
  gather(msg, held, &t_rxFlat);
  traceReceived(fd, t_rxFlat.data(), held, flags, n);
  return n;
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
