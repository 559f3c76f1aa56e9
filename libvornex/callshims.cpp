// The call hooks and the library's globals. g_FaultEngine and g_SetsMgr are
// defined in this order in this one unit, so the engine is built first and
// destroyed last; the settings manager reads the environment while it is
// built, before main runs.

#include "libvornex/callshims.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libvornex/MsgEvents/statTally.h"
#include "libvornex/dbg_print.h"

namespace vornex {

FaultEngine g_FaultEngine;
SettingsManager g_SetsMgr(g_FaultEngine);

// With random seeding off, the first sendErr_init() uses 10 and a child forked next gets 11, which
// makes runs repeatable.
int nextSeed = 10;
int childProcess = 0;

void seqNoCounts(size_t *total, size_t *unique) {
  *total = 0;
  *unique = 0;
  // Events are told apart by name, and the cast below relies on that match. Only the first tally
  // in the chain is read; without one, both counts stay 0.
  for (IMsgEvent *e : g_FaultEngine.standardChain()) {
    if (strcmp(e->getName(), "statTally") != 0) continue;
    const statTally *tally = static_cast<const statTally *>(e);
    *total = tally->totalSeen();
    *unique = tally->uniqueSeen();
    return;
  }
}

}  // namespace vornex

// The hooks keep their plain C names; everything behind them is in the
// library's namespace.
using vornex::childProcess;
using vornex::dbg_flush;
using vornex::dbg_print;
using vornex::g_FaultEngine;
using vornex::g_SetsMgr;
using vornex::nextSeed;
using vornex::statTally;

static int s_lastSocketFamily = 0;

int sendErr_init(double errorRate, int drop, int flip, int debug, int random) {
  dbg_print(3, "\n");
  // Goes into the standard chain because seqNoCounts() searches there. Each call adds a further
  // tally.
  g_FaultEngine.addMsgEvent_Standard(new statTally());
  // The results of these setters are ignored on purpose of precedence: -1 only means that the
  // environment value stays in force.
  g_SetsMgr.setUserMode_ErrRate(static_cast<float>(errorRate));
  g_SetsMgr.setUserMode_ErrDrop(drop != 0);
  g_SetsMgr.setUserMode_ErrFlip(flip != 0);
  if (random != 0) {
    g_SetsMgr.setUserMode_SeedRand(static_cast<long>(time(nullptr)));
    // The counter is moved to the clock as well, so that children forked later also get seeds that
    // differ between runs.
    nextSeed = static_cast<int>(time(nullptr));
  } else {
    g_SetsMgr.setUserMode_SeedRand(nextSeed);
    nextSeed++;
  }
  // Applied before the summary line, so the new level, or the one pinned by the environment,
  // decides whether that line appears.
  g_SetsMgr.setUserMode_Debug(debug);
  dbg_print(1, "Send Err-INIT ErrRate: %.2f Drop: %c Flip: %c Rand: %c Debug: %c\n", errorRate,
            drop ? 'Y' : 'N', flip ? 'Y' : 'N', random ? 'Y' : 'N', debug ? 'Y' : 'N');
  return 0;
}

int sendtoErr(int socket, void *buf, int len, int flags, const struct sockaddr *dest,
              uint32_t destLen) {
  // Checked before the cast, which would turn -1 into the largest unsigned long.
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(
      g_FaultEngine.sendto_Err(socket, buf, static_cast<unsigned long>(len), flags, dest, destLen));
}

int sendErr(int socket, void *buf, int len, int flags) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(
      g_FaultEngine.send_Err(socket, buf, static_cast<unsigned long>(len), flags));
}

int recvfromErr(int socket, void *buf, unsigned long capacity, int flags, struct sockaddr *src,
                unsigned int *srcLen) {
  // A negative int length widened by the caller shows up as a huge capacity.
  if (static_cast<long>(capacity) < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(g_FaultEngine.recvfrom_Mod(socket, buf, capacity, flags, src, srcLen));
}

int recvErr(int socket, void *buf, unsigned long capacity, int flags) {
  if (static_cast<long>(capacity) < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(g_FaultEngine.recv_Mod(socket, buf, capacity, flags));
}

int forkMod(void) {
  // Taken and advanced before the fork so that parent and child agree: with nextSeed at 11 the
  // child is seeded with 11 and both go on from 12. A failed fork still uses up its number.
  int s = nextSeed;
  nextSeed++;
  // Nothing half-written may be copied into the child.
  dbg_flush();
  pid_t pid = fork();
  if (pid == 0) {
    g_SetsMgr.setUserMode_SeedRand(s);
    childProcess = 1;
  }
  return static_cast<int>(pid);
}

int socketMod(int family, int type, int protocol) {
  // Remembered for bindMod(), which sizes its address query by the family of the latest socket
  // created here.
  s_lastSocketFamily = family;
  return socket(family, type, protocol);
}

int bindMod(int socket, struct sockaddr *addr, uint32_t addrLen) {
  static int s_hasOverridden = 0;
  const char *env = getenv("VORNEX_OVERRIDE_PORT");
  // The override applies to one bind per process; later sockets keep the port they asked for. A
  // child forked afterwards inherits the flag as already set.
  if (env != nullptr && s_hasOverridden == 0) {
    s_hasOverridden = 1;
    int port = static_cast<int>(atol(env));
    dbg_print(0, "Port Override - %i\n", port);
    // A null address is left to bind to refuse.
    if (addr != nullptr) {
      // Keeps the low 16 bits, so 70000 becomes 4464, and stores them at offset 2, where IPv4 and
      // IPv6 addresses both hold the port. The caller's own structure is changed.
      uint16_t netPort = htons(static_cast<uint16_t>(port & 0xffff));
      memcpy(reinterpret_cast<uint8_t *>(addr) + 2, &netPort, 2);
    }
  }
  int r = bind(socket, addr, addrLen);

  struct sockaddr_storage bound;
  memset(&bound, 0, sizeof(bound));
  socklen_t len =
      s_lastSocketFamily == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  // Asks for the actual port, since binding to port 0 lets the system choose one. If the query
  // fails, the zeroed buffer makes the trace show 0.
  getsockname(socket, reinterpret_cast<struct sockaddr *>(&bound), &len);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&bound);
  // The port is in network order: bytes 0x1F and 0x90 give 8080.
  int port = (b[2] << 8) | b[3];
  dbg_print(2, "Port %i\n", port);
  return r;
}

int selectMod(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
              struct timeval *timeout) {
  long sec = 0;
  long usec = 0;
  if (timeout == nullptr) {
    dbg_print(1, "Selected called with NULL Time value - not allowed in this program.\n");
  } else {
    // Saved before the call because select may overwrite the timeout with the time left, and the
    // messages below need the requested values.
    sec = timeout->tv_sec;
    usec = timeout->tv_usec;
    bool standard = usec == 0 && (sec == 0 || sec == 1 || sec == 10);
    if (!standard) {
      dbg_print(1, "Selected called with non standard value - was sec: %d usec: %d ",
                static_cast<int>(sec), static_cast<int>(usec));
      dbg_print(1, "should be either 0, 1 or 10 seconds\n");
    }
  }
  int r = select(nfds, readfds, writefds, exceptfds, timeout);
  // A zero timeout is a plain poll, so its empty result is not reported as a timeout.
  if (r == 0 && timeout != nullptr && (sec != 0 || usec != 0)) {
    if (childProcess == 1) dbg_print(1, " Child process - ");
    dbg_print(1, "Select Timed Out - pid: %d", static_cast<int>(getpid()));
    dbg_print(1, " sec: %d usec: %d\n", static_cast<int>(sec), static_cast<int>(usec));
  }
  return r;
}
