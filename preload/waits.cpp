// The wait calls of libvornex-preload.so: poll, ppoll, select, pselect and
// the epoll waits report a UDP socket readable only when the program's next
// receive on it will be handed a datagram. Where the injector drops received
// datagrams, a wait that the system ends for a datagram about to be dropped
// has that datagram decided and taken off the queue first (see
// internal.h), and goes on waiting for what is left of its time when
// nothing else is ready. A copy the injector holds for a socket (a received
// duplicate) makes it readable although the system's queue is empty.
//
// epoll reports a caller's data, not a descriptor: the registrations of UDP
// sockets made with epoll_ctl are kept here (a bounded table; sockets past
// it are reported as the system reports them). A one-shot registration whose
// only event is taken away is armed again, as the program never saw it.
//
// When nothing received can be dropped or held, or no UDP socket is waited
// for, each call is the system's own, untouched.

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "preload/internal.h"
#include "util/monoclock.h"

using vornex::preload::copyWaiting;
using vornex::preload::isUdpSocket;
using vornex::preload::nsUntilDue;
using vornex::preload::readableAfterDrops;
using vornex::preload::receivesFiltered;
using vornex::preload::resolveNext;
using vornex::preload::sendDueDatagrams;
using vornex::preload::sendsHeld;

namespace {

// The definitions that follow this library in the lookup order: libc's.
struct RealWaits {
  int (*poll)(struct pollfd *, nfds_t, int);
  int (*ppoll)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
  int (*poll_chk)(struct pollfd *, nfds_t, int, size_t);
  int (*ppoll_chk)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *, size_t);
  int (*select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
  int (*pselect)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *);
  int (*epoll_ctl)(int, int, int, struct epoll_event *);
  int (*epoll_wait)(int, struct epoll_event *, int, int);
  int (*epoll_pwait)(int, struct epoll_event *, int, int, const sigset_t *);
  int (*epoll_pwait2)(int, struct epoll_event *, int, const struct timespec *, const sigset_t *);
};

RealWaits resolveWaits() {
  RealWaits r;
  resolveNext(&r.poll, "poll", false);
  resolveNext(&r.ppoll, "ppoll", false);
  resolveNext(&r.poll_chk, "__poll_chk", false);
  resolveNext(&r.ppoll_chk, "__ppoll_chk", false);
  resolveNext(&r.select, "select", false);
  resolveNext(&r.pselect, "pselect", false);
  resolveNext(&r.epoll_ctl, "epoll_ctl", false);
  resolveNext(&r.epoll_wait, "epoll_wait", false);
  resolveNext(&r.epoll_pwait, "epoll_pwait", false);
  resolveNext(&r.epoll_pwait2, "epoll_pwait2", false);
  if (r.poll == nullptr || r.ppoll == nullptr || r.select == nullptr || r.pselect == nullptr ||
      r.epoll_ctl == nullptr || r.epoll_wait == nullptr || r.epoll_pwait == nullptr) {
    abort();
  }
  return r;
}

const RealWaits &realWaits() {
  static const RealWaits s_real = resolveWaits();
  return s_real;
}

// ---- Time -------------------------------------------------------------------

const int64_t kForever = -1;

// The shared clock in nanoseconds, signed for deadlines that may lie behind.
int64_t nowNs() { return static_cast<int64_t>(MonoNs()); }

int64_t timespecNs(const struct timespec *ts) {
  if (ts == nullptr) return kForever;
  return static_cast<int64_t>(ts->tv_sec) * 1000000000LL + ts->tv_nsec;
}

// The end of a wait of `timeout` nanoseconds from now; kForever stays.
int64_t deadlineAfter(int64_t timeout) { return timeout < 0 ? kForever : nowNs() + timeout; }

// What is left until `deadline` (0 once it passed), or kForever.
int64_t leftUntil(int64_t deadline) {
  if (deadline == kForever) return kForever;
  int64_t left = deadline - nowNs();
  return left > 0 ? left : 0;
}

struct timespec asTimespec(int64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return ts;
}

// Milliseconds for epoll_wait, rounded up; -1 for forever.
int asMs(int64_t ns) {
  if (ns < 0) return -1;
  int64_t ms = (ns + 999999) / 1000000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// A wait of `left` ns (or kForever) cut short at the next due time of a
// held datagram sent, after those due now are sent: a turn of the waits
// below ends then, and the next turn sends it.
int64_t shortened(int64_t left) {
  sendDueDatagrams();
  int64_t due = nsUntilDue();
  if (due < 0) return left;
  return left == kForever || due < left ? due : left;
}

// ---- poll and ppoll ---------------------------------------------------------

const short kPollRead = POLLIN | POLLRDNORM;

bool watchedPollFd(const struct pollfd &p) {
  return receivesFiltered() && p.fd >= 0 && (p.events & kPollRead) != 0 && isUdpSocket(p.fd);
}

// poll and ppoll on a set with UDP sockets waited on for input.
int pollFiltered(struct pollfd *fds, nfds_t n, int64_t timeout, const sigset_t *mask) {
  const int64_t deadline = deadlineAfter(timeout);
  // Bounded by the deadline and by what arrives: a turn that reports
  // nothing took datagrams off a queue, or waited.
  for (;;) {
    bool held = false;
    for (nfds_t i = 0; i < n && !held; i++) held = watchedPollFd(fds[i]) && copyWaiting(fds[i].fd);
    int64_t left = held ? 0 : shortened(leftUntil(deadline));
    struct timespec ts = asTimespec(left);
    int r = realWaits().ppoll(fds, n, left == kForever ? nullptr : &ts, mask);
    if (r < 0) return r;
    int ready = 0;
    for (nfds_t i = 0; i < n; i++) {
      struct pollfd &p = fds[i];
      if (watchedPollFd(p)) {
        bool readable;
        if (copyWaiting(p.fd)) {
          readable = true;
        } else if ((p.revents & kPollRead) != 0 && (p.revents & POLLERR) == 0) {
          readable = readableAfterDrops(p.fd);
        } else {
          readable = (p.revents & kPollRead) != 0;
        }
        p.revents =
            static_cast<short>((p.revents & ~kPollRead) | (readable ? p.events & kPollRead : 0));
      }
      if (p.revents != 0) ready++;
    }
    if (ready > 0 || leftUntil(deadline) == 0) return ready;
  }
}

bool anyWatchedPollFd(const struct pollfd *fds, nfds_t n) {
  if (!receivesFiltered() || fds == nullptr) return false;
  for (nfds_t i = 0; i < n; i++) {
    if (watchedPollFd(fds[i])) return true;
  }
  return false;
}

// ---- select and pselect -----------------------------------------------------

// select and pselect with UDP sockets in the read set. `tvOut`, when not
// null, gets what is left of the time, as select does.
int selectFiltered(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, int64_t timeout,
                   const sigset_t *mask, struct timeval *tvOut) {
  const fd_set rd0 = *rd;
  fd_set wr0;
  fd_set ex0;
  FD_ZERO(&wr0);
  FD_ZERO(&ex0);
  if (wr != nullptr) wr0 = *wr;
  if (ex != nullptr) ex0 = *ex;
  const int64_t deadline = deadlineAfter(timeout);
  // Bounded as in pollFiltered.
  for (;;) {
    *rd = rd0;
    if (wr != nullptr) *wr = wr0;
    if (ex != nullptr) *ex = ex0;
    bool held = false;
    for (int fd = 0; fd < nfds && !held; fd++) {
      held = receivesFiltered() && FD_ISSET(fd, &rd0) && isUdpSocket(fd) && copyWaiting(fd);
    }
    int64_t left = held ? 0 : shortened(leftUntil(deadline));
    struct timespec ts = asTimespec(left);
    int r = realWaits().pselect(nfds, rd, wr, ex, left == kForever ? nullptr : &ts, mask);
    if (r < 0) return r;
    int ready = 0;
    for (int fd = 0; fd < nfds; fd++) {
      if (receivesFiltered() && FD_ISSET(fd, &rd0) && isUdpSocket(fd)) {
        bool readable = copyWaiting(fd);
        if (!readable && FD_ISSET(fd, rd)) {
          // A pending error is reported as readable: the receive returns it.
          struct pollfd p = {fd, POLLIN, 0};
          readable = realWaits().poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
          if (!readable) readable = readableAfterDrops(fd);
        }
        if (readable) {
          FD_SET(fd, rd);
        } else {
          FD_CLR(fd, rd);
        }
      }
      ready += FD_ISSET(fd, rd) ? 1 : 0;
      if (wr != nullptr) ready += FD_ISSET(fd, wr) ? 1 : 0;
      if (ex != nullptr) ready += FD_ISSET(fd, ex) ? 1 : 0;
    }
    int64_t remaining = leftUntil(deadline);
    if (ready > 0 || remaining == 0) {
      if (tvOut != nullptr && remaining >= 0) {
        tvOut->tv_sec = static_cast<time_t>(remaining / 1000000000LL);
        tvOut->tv_usec = static_cast<suseconds_t>((remaining % 1000000000LL) / 1000);
      }
      return ready;
    }
  }
}

bool anyWatchedSelectFd(int nfds, const fd_set *rd) {
  if (!receivesFiltered() || rd == nullptr || nfds <= 0 || nfds > FD_SETSIZE) return false;
  for (int fd = 0; fd < nfds; fd++) {
    if (FD_ISSET(fd, rd) && isUdpSocket(fd)) return true;
  }
  return false;
}

// ---- epoll ------------------------------------------------------------------

// One UDP socket registered with an epoll instance.
struct Registration {
  int epfd;  // -1: free
  int fd;
  uint32_t events;
  uint64_t data;
};
const int kRegistrations = 256;
Registration g_regs[kRegistrations];
int g_regCount = 0;  // slots in use; read without the lock for a quick "none"
bool g_regsReady = false;
// Taken before the engine's lock, never after it.
pthread_mutex_t g_regLock = PTHREAD_MUTEX_INITIALIZER;

// Holds g_regLock for a scope.
class RegHold {
 public:
  RegHold() {
    pthread_mutex_lock(&g_regLock);
    if (!g_regsReady) {
      for (Registration &r : g_regs) r.epfd = -1;
      g_regsReady = true;
    }
  }
  ~RegHold() { pthread_mutex_unlock(&g_regLock); }
  RegHold(const RegHold &) = delete;
  RegHold &operator=(const RegHold &) = delete;
};

Registration *findRegistration(int epfd, int fd) {
  for (Registration &r : g_regs) {
    if (r.epfd == epfd && r.fd == fd) return &r;
  }
  return nullptr;
}

void removeRegistration(Registration *r) {
  r->epfd = -1;
  __atomic_sub_fetch(&g_regCount, 1, __ATOMIC_RELAXED);
}

void noteRegistration(int epfd, int op, int fd, const struct epoll_event *ev) {
  RegHold hold;
  Registration *r = findRegistration(epfd, fd);
  if (op == EPOLL_CTL_DEL) {
    if (r != nullptr) removeRegistration(r);
    return;
  }
  if (ev == nullptr) return;
  if (r == nullptr) {
    for (Registration &slot : g_regs) {
      if (slot.epfd < 0) {
        r = &slot;
        r->epfd = epfd;
        r->fd = fd;
        __atomic_add_fetch(&g_regCount, 1, __ATOMIC_RELAXED);
        break;
      }
    }
    if (r == nullptr) return;  // past the table: reported as the system does
  }
  r->events = ev->events;
  r->data = ev->data.u64;
}

// The one UDP socket registered on epfd with `data`; -1 when none or more
// than one.
int registeredFd(int epfd, uint64_t data, uint32_t *events) {
  RegHold hold;
  int fd = -1;
  for (const Registration &r : g_regs) {
    if (r.epfd != epfd || r.data != data) continue;
    if (fd >= 0) return -1;
    fd = r.fd;
    *events = r.events;
  }
  return fd;
}

bool anyRegistration(int epfd) {
  if (!receivesFiltered() || __atomic_load_n(&g_regCount, __ATOMIC_RELAXED) == 0) return false;
  RegHold hold;
  for (const Registration &r : g_regs) {
    if (r.epfd == epfd) return true;
  }
  return false;
}

// Adds an input event for each socket registered on epfd that has a held
// copy and is not yet among the `n` events; returns the new count.
int addHeldEvents(int epfd, struct epoll_event *ev, int n, int max) {
  if (__atomic_load_n(&g_regCount, __ATOMIC_RELAXED) == 0) return n;
  RegHold hold;
  for (const Registration &r : g_regs) {
    if (n >= max) break;
    if (r.epfd != epfd || (r.events & EPOLLIN) == 0 || !copyWaiting(r.fd)) continue;
    bool listed = false;
    for (int i = 0; i < n && !listed; i++) listed = ev[i].data.u64 == r.data;
    if (listed) continue;
    ev[n].events = EPOLLIN;
    ev[n].data.u64 = r.data;
    n++;
  }
  return n;
}

bool anyHeldOn(int epfd) {
  if (__atomic_load_n(&g_regCount, __ATOMIC_RELAXED) == 0) return false;
  RegHold hold;
  for (const Registration &r : g_regs) {
    if (r.epfd == epfd && copyWaiting(r.fd)) return true;
  }
  return false;
}

// The epoll waits on an instance with UDP sockets registered.
int epollFiltered(int epfd, struct epoll_event *ev, int max, int64_t timeout,
                  const sigset_t *mask) {
  const int64_t deadline = deadlineAfter(timeout);
  // Bounded as in pollFiltered.
  for (;;) {
    int64_t left = anyHeldOn(epfd) ? 0 : shortened(leftUntil(deadline));
    int r;
    if (realWaits().epoll_pwait2 != nullptr) {
      struct timespec ts = asTimespec(left);
      r = realWaits().epoll_pwait2(epfd, ev, max, left == kForever ? nullptr : &ts, mask);
      if (r < 0 && errno == ENOSYS) r = realWaits().epoll_pwait(epfd, ev, max, asMs(left), mask);
    } else {
      r = realWaits().epoll_pwait(epfd, ev, max, asMs(left), mask);
    }
    if (r < 0) return r;
    int kept = 0;
    for (int i = 0; i < r; i++) {
      struct epoll_event e = ev[i];
      uint32_t registered = 0;
      int fd = (e.events & EPOLLIN) != 0 && receivesFiltered()
                   ? registeredFd(epfd, e.data.u64, &registered)
                   : -1;
      if (fd >= 0 && !copyWaiting(fd) && (e.events & EPOLLERR) == 0 && !readableAfterDrops(fd)) {
        e.events &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDNORM);
        if (e.events == 0 && (registered & EPOLLONESHOT) != 0) {
          // Disarmed by an event the program never sees: armed again.
          struct epoll_event again;
          again.events = registered;
          again.data.u64 = e.data.u64;
          realWaits().epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &again);
        }
      }
      if (e.events != 0) ev[kept++] = e;
    }
    kept = addHeldEvents(epfd, ev, kept, max);
    if (kept > 0 || leftUntil(deadline) == 0) return kept;
  }
}

}  // namespace

namespace vornex {
namespace preload {

void forgetWaits(int fd) {
  if (fd < 0 || __atomic_load_n(&g_regCount, __ATOMIC_RELAXED) == 0) return;
  RegHold hold;
  for (Registration &r : g_regs) {
    if (r.epfd >= 0 && (r.fd == fd || r.epfd == fd)) removeRegistration(&r);
  }
}

}  // namespace preload
}  // namespace vornex

extern "C" {

// The C library declares the set as written only (its fortified checks); a
// wait reads the events asked for, so the compiler's guess is set aside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  if (!anyWatchedPollFd(fds, n) && !sendsHeld()) return realWaits().poll(fds, n, timeout);
  return pollFiltered(fds, n, timeout < 0 ? kForever : static_cast<int64_t>(timeout) * 1000000,
                      nullptr);
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
  if (!anyWatchedPollFd(fds, n) && !sendsHeld()) return realWaits().ppoll(fds, n, timeout, mask);
  return pollFiltered(fds, n, timespecNs(timeout), mask);
}

// The fortified forms that programs built with _FORTIFY_SOURCE call instead.
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fdsLen) {
  if (fdsLen / sizeof(*fds) < n && realWaits().poll_chk != nullptr) {
    return realWaits().poll_chk(fds, n, timeout, fdsLen);
  }
  return poll(fds, n, timeout);
}

int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask,
                size_t fdsLen) {
  if (fdsLen / sizeof(*fds) < n && realWaits().ppoll_chk != nullptr) {
    return realWaits().ppoll_chk(fds, n, timeout, mask, fdsLen);
  }
  return ppoll(fds, n, timeout, mask);
}

#pragma GCC diagnostic pop

int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *timeout) {
  if (!anyWatchedSelectFd(nfds, rd) &&
      !(sendsHeld() && rd != nullptr && nfds >= 0 && nfds <= FD_SETSIZE))
    return realWaits().select(nfds, rd, wr, ex, timeout);
  int64_t ns = timeout == nullptr ? kForever
                                  : static_cast<int64_t>(timeout->tv_sec) * 1000000000LL +
                                        static_cast<int64_t>(timeout->tv_usec) * 1000;
  return selectFiltered(nfds, rd, wr, ex, ns, nullptr, timeout);
}

int pselect(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, const struct timespec *timeout,
            const sigset_t *mask) {
  if (!anyWatchedSelectFd(nfds, rd) &&
      !(sendsHeld() && rd != nullptr && nfds >= 0 && nfds <= FD_SETSIZE))
    return realWaits().pselect(nfds, rd, wr, ex, timeout, mask);
  return selectFiltered(nfds, rd, wr, ex, timespecNs(timeout), mask, nullptr);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev) {
  int r = realWaits().epoll_ctl(epfd, op, fd, ev);
  if (r == 0 && (op == EPOLL_CTL_DEL || isUdpSocket(fd))) {
    int err = errno;
    noteRegistration(epfd, op, fd, ev);
    errno = err;
  }
  return r;
}

int epoll_wait(int epfd, struct epoll_event *ev, int max, int timeout) {
  if (max <= 0 || ev == nullptr || (!anyRegistration(epfd) && !sendsHeld())) {
    return realWaits().epoll_wait(epfd, ev, max, timeout);
  }
  return epollFiltered(epfd, ev, max,
                       timeout < 0 ? kForever : static_cast<int64_t>(timeout) * 1000000, nullptr);
}

int epoll_pwait(int epfd, struct epoll_event *ev, int max, int timeout, const sigset_t *mask) {
  if (max <= 0 || ev == nullptr || (!anyRegistration(epfd) && !sendsHeld())) {
    return realWaits().epoll_pwait(epfd, ev, max, timeout, mask);
  }
  return epollFiltered(epfd, ev, max,
                       timeout < 0 ? kForever : static_cast<int64_t>(timeout) * 1000000, mask);
}

int epoll_pwait2(int epfd, struct epoll_event *ev, int max, const struct timespec *timeout,
                 const sigset_t *mask) {
  if (realWaits().epoll_pwait2 == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (max <= 0 || ev == nullptr || (!anyRegistration(epfd) && !sendsHeld())) {
    return realWaits().epoll_pwait2(epfd, ev, max, timeout, mask);
  }
  return epollFiltered(epfd, ev, max, timespecNs(timeout), mask);
}

}  // extern "C"
