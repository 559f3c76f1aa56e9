// server error-rate [port]
//
// The parent binds the server port and forks a child for every file-name
// request it admits; the child answers from a socket of its own, receives
// the file with the selective-reject receiver and ends with the EOF
// handshake. The parent keeps a table of its live children: who asked, for
// which name, and how much reorder buffer each was granted, so that one
// sender cannot take every child and the children together stay within a
// memory budget.

#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "finished.h"
#include "libvornex/callshims.h"
#include "libvornex/jsonline.h"
#include "libvornex/probability.h"
#include "libvornex/vornex.h"
#include "networks.h"
#include "queue.h"
#include "receiver.h"
#include "transferjson.h"
#include "util/monoclock.h"
#include "util/numtext.h"
#include "vornex_version.h"
#include "waitset.h"

// The library's debug levels for the switches: a trace line per datagram
// (-v, the default), and errors only (-q).
static const int kDefaultDebug = 1;
static const int kQuietDebug = -1;

pid_t p = -1;
int mainSocket = -1;
int file = -1;
queue_t buffer;

// ---- The parent's table of children ----

// One live child, as the parent admitted it.
struct childSlot {
  pid_t pid;             // 0: the slot is free
  struct in6_addr addr;  // the client's address
  in_port_t port;        // and port, network byte order
  uint64_t grant;        // reorder buffer bytes granted (queue_bytes)
  int pingFd;            // write end of the child's pipe: a byte asks it to resend its response
  char name[kMaxNameLen + 1];
};

// Written by the parent's loop only while SIGCHLD is blocked, and by the
// SIGCHLD handler, which frees the slots of the children it reaps.
static childSlot g_children[kMaxChildren];
static uint64_t g_granted = 0;  // sum of the grants of live children

// One byte per slot, shared with the children: set by a child once its file
// is stored and its EOF about to be acknowledged. The parent clears it
// before each fork. The byte after them is g_jsonStalled.
static volatile uint8_t *g_stored = nullptr;
// Transfers that ended well, whose clients' late repeats are not served
// again (written by the SIGCHLD handler, read with SIGCHLD blocked). A new
// child is admitted only while the table has room for it and for every
// live child, so no stored transfer goes unremembered.
static finishedTable g_finished;
// When a stored transfer could not be remembered all the same (monotonic
// ms, 0: never): no request is served for kFinishedKeepMs after it.
static volatile int64_t g_unrememberedMs = 0;
// When the server last said that the table is full (0: never).
static int64_t g_saidFullMs = 0;

static int g_perAddress = kMaxChildrenPerAddress;
static uint64_t g_budgetBytes = 0;
static int64_t g_stallMs = kStallSeconds * 1000;  // read by the parent, kept by its children
static uint32_t g_finishedEntries = kFinishedEntries;

// ---- The child's own state ----

static int g_pingFd = -1;           // read end of the pipe from the parent
static int g_slot = -1;             // this child's slot in the parent's table
static uint32_t g_responseErr = 0;  // the error number of our file-name response
static int g_writeErr = 0;          // errno of the write that failed
static char g_name[kShownNameLen];  // the file's name as messages show it (textName)
static bool g_incomplete = false;   // the EOF came with PDUs missing
// The payload of the request that started this child, as it came.
static uint8_t g_request[kReqNameOffset + kMaxNameLen + 1];
static int g_requestLen = 0;

// --json: where each child writes the line of its transfer (-1: nowhere),
// and what the line will say.
static int g_jsonFd = -1;
static transferSummary g_summary;
static int64_t g_startMs = 0;

static void usage(FILE *out, const char *prog) {
  fprintf(out, "Usage %s error-rate [optional port number]\n", prog);
}

static void help(const char *prog) {
  usage(stdout, prog);
  printf(
      "      %s [-q | -v | -d LEVEL] error-rate [port]\n"
      "      %s --json[=FILE] [-q | -v | -d LEVEL] error-rate [port]\n"
      "\n"
      "Receives files over the reliable transfer protocol on UDP: prints\n"
      "\"Server using Port #: N\" on standard output and forks a child for each\n"
      "file-name request. Every datagram it sends passes through the\n"
      "fault-injection library.\n"
      "\n"
      "Arguments:\n"
      "  error-rate  share of the server's datagrams dropped or garbled:\n"
      "              a number from 0 to 1 (0.05) or a percentage (5%%)\n"
      "  port        the UDP port to bind, 0 to 65535; 0 or none lets the\n"
      "              system choose\n"
      "\n"
      "Switches (before the arguments; the last one given counts):\n"
      "  -q          quiet: errors only, no trace (debug level -1)\n"
      "  -v          trace every datagram on standard error (debug level 1,\n"
      "              the default)\n"
      "  -d LEVEL    the library's debug level: -1 errors only, 0 settings,\n"
      "              1 a trace line per datagram, 2 and 3 more detail\n"
      "  --json      when a transfer ends, its child writes one JSON object\n"
      "              on a line of standard output: client, file, result, bytes,\n"
      "              seconds and the sequence-number counts (docs/json.md);\n"
      "              a line its reader makes no room for in 200 ms is lost.\n"
      "              The port line is JSON too, the first line:\n"
      "              {\"program\":\"server\",\"event\":\"listening\",\"port\":N}\n"
      "  --json=FILE the same lines, appended to FILE (a FIFO may have no\n"
      "              reader yet)\n"
      "  -h, --help  show this help\n"
      "  --version   show the version\n"
      "\n"
      "Environment:\n"
      "  VORNEX_OVERRIDE_DEBUG        the debug level; wins over -q, -v and -d\n"
      "  VORNEX_OVERRIDE_ERR_RATE     the error rate; wins over error-rate\n"
      "  VORNEX_OVERRIDE_ERR_DROP, VORNEX_OVERRIDE_ERR_FLIP\n"
      "                               message numbers to drop or garble (3,7)\n"
      "  VORNEX_OVERRIDE_SEEDRAND     the seed (default 10; children 11, 12, ...)\n"
      "  %-28s children one client address (IPv6: one /64)\n"
      "                               may hold at once (default %d of %d)\n"
      "  %-28s seconds a child may go without writing\n"
      "                               anything new (default %ld)\n"
      "  %-28s MiB all children's reorder buffers may hold\n"
      "                               (default a quarter of memory)\n"
      "\n"
      "Files: each file is written under the name the client sends, beneath\n"
      "the working directory (created or truncated, mode 0700). The trace,\n"
      "errors and each child's sequence-number report go to standard error.\n"
      "\n"
      "Exit status: the server runs until it is stopped.\n"
      "  0    -h, --help, --version; a child, whatever its transfer's outcome\n"
      "  255  a bad command line or environment value; a port that cannot be\n"
      "       bound; a socket or poll failure\n",
      prog, prog, kEnvPerAddress, kMaxChildrenPerAddress, kMaxChildren, kEnvStallSeconds,
      kStallSeconds, kEnvBudget);
}

// A debug level of the library, -1 as written or 0 to 3 in decimal digits.
static bool parseLevel(const char *text, int *out) {
  uint64_t v = 0;
  if (strcmp(text, "-1") == 0) {
    *out = -1;
  } else if (ParseWholeNumber(text, 0, 3, &v)) {
    *out = static_cast<int>(v);
  } else {
    return false;
  }
  return true;
}

// What the command line asks for.
enum eArgs_t {
  eArgs_Run,      // serve: *args is filled
  eArgs_Help,     // -h or --help
  eArgs_Version,  // --version
  eArgs_Usage,    // the wrong number of arguments
  eArgs_Bad,      // a bad switch or value; *why says which and why
};

// The settings of the command line.
struct serverArgs {
  double errorRate = 0;
  int port = 0;
  int debug = kDefaultDebug;
  const char *json = nullptr;  // --json: "-" for standard output, else a file
};

// True for an argument that is a switch: a dash and then not a number, so
// that "-0.1" or "-1" reach the error rate or port and are refused there.
static bool isSwitch(const char *a) {
  if (a[0] != '-' || a[1] == '\0') return false;
  char *end = nullptr;
  strtod(a, &end);
  return end == a;
}

// Reads the command line: switches, then the error rate and the optional
// port. For eArgs_Bad, `why` receives one line (without the newline)
// naming what is at fault and why.
static eArgs_t readCommandLine(int argc, char **argv, serverArgs *args, char *why, size_t whyLen) {
  int i = 1;
  for (; i < argc && isSwitch(argv[i]); i++) {
    const char *a = argv[i];
    if (strcmp(a, "--") == 0) {
      i++;
      break;
    }
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return eArgs_Help;
    if (strcmp(a, "--version") == 0) return eArgs_Version;
    if (strcmp(a, "--json") == 0) {
      args->json = "-";
    } else if (strncmp(a, "--json=", 7) == 0) {
      if (a[7] == '\0') {
        snprintf(why, whyLen, "option --json= needs a file name");
        return eArgs_Bad;
      }
      args->json = a + 7;
    } else if (strcmp(a, "-q") == 0) {
      args->debug = kQuietDebug;
    } else if (strcmp(a, "-v") == 0) {
      args->debug = kDefaultDebug;
    } else if (strncmp(a, "-d", 2) == 0) {
      const char *level = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      if (level == nullptr) {
        snprintf(why, whyLen, "option -d needs a level from -1 to 3");
        return eArgs_Bad;
      }
      if (!parseLevel(level, &args->debug)) {
        snprintf(why, whyLen, "bad debug level '%s': give a whole number from -1 to 3", level);
        return eArgs_Bad;
      }
    } else {
      snprintf(why, whyLen, "unknown option '%s': see '%s -h'", a, argv[0]);
      return eArgs_Bad;
    }
  }
  int rest = argc - i;
  if (rest < 1 || rest > 2) return eArgs_Usage;
  if (!vornex::ParseProbability(argv[i], &args->errorRate)) {
    snprintf(why, whyLen, "bad error rate '%s': give a number from 0 to 1", argv[i]);
    return eArgs_Bad;
  }
  uint64_t port = 0;
  if (rest == 2 && !ParseWholeNumber(argv[i + 1], 0, 65535, &port)) {
    snprintf(why, whyLen, "bad port '%s': give a whole number from 0 to 65535", argv[i + 1]);
    return eArgs_Bad;
  }
  args->port = static_cast<int>(port);
  return eArgs_Run;
}

// The shared clock in milliseconds, signed for deadlines that may lie behind.
static int64_t monotonicMs() { return static_cast<int64_t>(MonoMs()); }

// The library's debug level and --json output the command line chose, for main.
static int g_debug = kDefaultDebug;
static const char *g_jsonPath = nullptr;

void parseArgs(int argc, char **argv, struct connection *conn, double *errorRate) {
  serverArgs args;
  char why[512];
  switch (readCommandLine(argc, argv, &args, why, sizeof(why))) {
    case eArgs_Run:
      break;
    case eArgs_Help:
      help(argv[0]);
      exit(0);
    case eArgs_Version:
      printf("vornex-server %s\n", VORNEX_VERSION);
      exit(0);
    case eArgs_Usage:
      usage(stderr, argv[0]);
      exit(-1);
    case eArgs_Bad:
      fprintf(stderr, "server: %s\n", why);
      exit(-1);
  }
  *errorRate = args.errorRate;
  conn->portNumber = args.port;
  g_debug = args.debug;
  g_jsonPath = args.json;
}

// How long a child waits for the reader of its --json line to make room
// before the line is given up: a reader that stalls must not hold the
// child, and with it a slot, for longer.
static const int kJsonWaitMs = 200;

// A description of standard output of the server's own, opened without
// blocking, when standard output is a pipe, a FIFO or a terminal (-1
// otherwise): each child writes through it, so that a reader who stops
// reading costs a lost line, never a child stuck in a write. The flag is
// not set on the descriptor the server was given, which others may share.
static int g_ownStdout = -1;
static bool g_jsonIsSocket = false;  // --json goes to a socket: sent with MSG_DONTWAIT
// Shared by all children: set by one whose line finds no room while it
// waits for some, and left set when it gives up; cleared by one whose line
// went out. While it is set, a child does not wait: its line goes out at
// once or is lost, so that a stalled reader costs one child kJsonWaitMs at
// a time, not every child.
static volatile uint8_t *g_jsonStalled = nullptr;

// Opens g_ownStdout where standard output may block.
static void openOwnStdout() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return;
  // A pipe whose reader has gone cannot be opened (ENXIO); writes to
  // standard output then fail at once with EPIPE, which blocks nothing.
  g_ownStdout = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Opens the --json output: standard output, or FILE for appending, so that
// the lines of every child of every run follow one another. Never blocks:
// a FIFO without a reader yet is held open for reading too, so that its
// lines wait in it (as many as it holds) until a reader comes. Ends the
// process with a message when FILE cannot be opened.
static void openJson() {
  if (g_jsonPath == nullptr) return;
  if (strcmp(g_jsonPath, "-") == 0) {
    struct stat st;
    g_jsonIsSocket = fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
    g_jsonFd = g_ownStdout >= 0 ? g_ownStdout : STDOUT_FILENO;
    return;
  }
  g_jsonFd = open(g_jsonPath, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
  if (g_jsonFd < 0 && errno == ENXIO) {
    g_jsonFd = open(g_jsonPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (g_jsonFd >= 0) {
      fprintf(stderr, "server: --json FIFO '%s' has no reader yet: its lines wait in it\n",
              g_jsonPath);
    }
  }
  if (g_jsonFd < 0) {
    fprintf(stderr, "server: cannot open --json file '%s': %s\n", g_jsonPath, strerror(errno));
    exit(-1);
  }
  struct stat st;
  g_jsonIsSocket = fstat(g_jsonFd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Writes the `len` bytes at `text` to `fd` from *done on, without
// blocking, waiting up to `waitMs` in all for room; *done counts what went
// out. Returns false with errno set (EAGAIN when the time ran out) when not
// all of it was written.
static bool writeWithin(int fd, const char *text, size_t len, size_t *done, int waitMs) {
  int64_t deadline = monotonicMs() + waitMs;
  for (;;) {
    // A descriptor that may block (one we could not open without blocking)
    // is written only once it says it has room.
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (fd != g_ownStdout && fd == STDOUT_FILENO && !g_jsonIsSocket) {
      int64_t left = deadline - monotonicMs();
      int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
      if (ready == 0) {
        errno = EAGAIN;
        return false;
      }
    }
    ssize_t n = g_jsonIsSocket ? send(fd, text + *done, len - *done, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : write(fd, text + *done, len - *done);
    if (n > 0) {
      *done += static_cast<size_t>(n);
      if (*done == len) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    int64_t left = deadline - monotonicMs();
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) == 0) {
      errno = EAGAIN;
      return false;
    }
  }
}

// The child's last word with --json: the line of its transfer, written
// whole or not at all, within kJsonWaitMs. A line that is lost is said on
// standard error.
static void writeTransferJson(uint32_t pdus) {
  if (g_jsonFd < 0) return;
  g_summary.pdus = pdus;
  g_summary.seconds = static_cast<double>(monotonicMs() - g_startMs) / 1000.0;
  g_summary.sent = vornex::g_FaultEngine.getMsgCount();
  vornex::seqNoCounts(&g_summary.seqTotal, &g_summary.seqUnique);
  vornex::JsonLine line;
  transferSummary_json(&g_summary, static_cast<int>(getpid()), &line);
  fflush(stdout);
  size_t len = 0;
  const char *text = line.Finish(&len);
  if (text == nullptr) {
    errno = EOVERFLOW;
  } else {
    // At once if there is room; else the first child to find none waits
    // for it, and the others give their lines up while it does.
    size_t done = 0;
    bool sent = writeWithin(g_jsonFd, text, len, &done, 0);
    if (!sent && errno == EAGAIN && __atomic_exchange_n(g_jsonStalled, 1, __ATOMIC_RELAXED) == 0) {
      sent = writeWithin(g_jsonFd, text, len, &done, kJsonWaitMs);
      if (sent) __atomic_store_n(g_jsonStalled, 0, __ATOMIC_RELAXED);
    } else if (sent) {
      __atomic_store_n(g_jsonStalled, 0, __ATOMIC_RELAXED);
    }
    if (sent) return;
  }
  if (errno == EAGAIN) {
    fprintf(stderr, "server: the --json line of '%s' is lost: its reader made no room for %d ms\n",
            g_name, kJsonWaitMs);
  } else {
    fprintf(stderr, "server: cannot write the --json line of '%s': %s\n", g_name, strerror(errno));
  }
}

// The limits of the child table from the environment, or their defaults.
// Ends the process with a message for a value that is not a whole number in
// range.
static void readLimits() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  g_budgetBytes = pages > 0 && pageSize > 0
                      ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4
                      : kMaxBufferBytes * 16;
  uint64_t v = 0;
  const char *budget = getenv(kEnvBudget);
  if (budget != nullptr) {
    if (!ParseWholeNumber(budget, 1, 1u << 30, &v)) {
      fprintf(stderr, "server: bad %s '%s': give a whole number of MiB from 1\n", kEnvBudget,
              budget);
      exit(-1);
    }
    g_budgetBytes = v << 20;
  }
  const char *share = getenv(kEnvPerAddress);
  if (share != nullptr) {
    if (!ParseWholeNumber(share, 1, kMaxChildren, &v)) {
      fprintf(stderr, "server: bad %s '%s': give a whole number from 1 to %d\n", kEnvPerAddress,
              share, kMaxChildren);
      exit(-1);
    }
    g_perAddress = static_cast<int>(v);
  }
  const char *stall = getenv(kEnvStallSeconds);
  if (stall != nullptr) {
    if (!ParseWholeNumber(stall, 1, kMaxStallSeconds, &v)) {
      fprintf(stderr, "server: bad %s '%s': give a whole number of seconds from 1 to %ld\n",
              kEnvStallSeconds, stall, kMaxStallSeconds);
      exit(-1);
    }
    g_stallMs = static_cast<int64_t>(v) * 1000;
  }
  // For tests only: a table small enough to fill.
  const char *entries = getenv(kEnvFinishedEntries);
  if (entries != nullptr) {
    if (!ParseWholeNumber(entries, 1, 1u << 24, &v)) {
      fprintf(stderr, "server: bad %s '%s': give a whole number from 1 to %ld\n",
              kEnvFinishedEntries, entries, 1L << 24);
      exit(-1);
    }
    g_finishedEntries = static_cast<uint32_t>(v);
  }
}

// Frees the slot of a child that ended; one that stored its file is
// remembered with its client and name.
static void forgetChild(pid_t pid) {
  for (int i = 0; i < kMaxChildren; i++) {
    childSlot &c = g_children[i];
    if (c.pid != pid) continue;
    if (g_stored[i] != 0) {
      int64_t now = monotonicMs();
      if (!finished_add(&g_finished, &c.addr, c.port, c.name, now)) g_unrememberedMs = now;
    }
    close(c.pingFd);
    g_granted -= c.grant;
    c.pid = 0;
    c.pingFd = -1;
    return;
  }
}

void handleZombies(int /*sig*/) {
  int saved = errno;
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) forgetChild(pid);
  errno = saved;
}

static void blockChildSignal(sigset_t *old) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGCHLD);
  sigprocmask(SIG_BLOCK, &s, old);
}

static void sendFilenameResponse(struct connection *conn, uint32_t err) {
  uint8_t errBuf[4];
  EncodeFixed32BE(errBuf, err);
  sendPDU(conn, FLAG_FNAME_RESP, errBuf, 4);
  conn->seq++;
}

// The parent's answer to a request it does not hand to a child, from the
// server's port: a file-name response with the error number.
static void refuseRequest(struct connection *conn, uint32_t err) {
  uint8_t errBuf[4];
  EncodeFixed32BE(errBuf, err);
  sendPDUWithSeq(conn, 0, FLAG_FNAME_RESP, errBuf, 4);
}

// The well-known prefix of NAT64 (64:ff9b::/96): IPv4 hosts seen through a
// translator, one IPv4 address in the last 32 bits.
static bool isNat64(const struct in6_addr *a) {
  static const uint8_t kPrefix[12] = {0x00, 0x64, 0xff, 0x9b};
  return memcmp(a->s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

// True for an address that is a share of its own: IPv4 (mapped, or seen
// through NAT64) and link-local IPv6, whose /64 is the same on every link.
static bool sharesAlone(const struct in6_addr *a) {
  return IN6_IS_ADDR_V4MAPPED(a) || IN6_IS_ADDR_LINKLOCAL(a) || isNat64(a);
}

// True when two clients count against one share: the same address, or
// IPv6 addresses in the same /64, the block one site is usually given.
static bool sameShare(const struct in6_addr *a, const struct in6_addr *b) {
  size_t n = sharesAlone(a) || sharesAlone(b) ? sizeof(*a) : 8;
  return memcmp(a, b, n) == 0;
}

// True when a new child may be started (SIGCHLD blocked): the table of
// stored transfers has room for it beside its entries younger than
// kFinishedKeepMs and the `live` children, any of which may yet store its
// file. Else the table would have to forget a young transfer, whose late
// repeat would then be served and truncate the stored file: the request is
// refused (EAGAIN), and a line says so (one in kFinishedKeepMs at most).
static bool finishedRoom(uint32_t live) {
  int64_t now = monotonicMs();
  int64_t lost = g_unrememberedMs;
  uint32_t held = finished_expire(&g_finished, now);
  bool room = held + live < g_finished.capacity && (lost == 0 || now - lost >= kFinishedKeepMs);
  if (!room && (g_saidFullMs == 0 || now - g_saidFullMs >= kFinishedKeepMs)) {
    g_saidFullMs = now;
    fprintf(stderr,
            "server: the table of stored transfers is full (%u of the last %lld s and %u "
            "running): new requests are refused with EAGAIN until the oldest expire\n",
            held, static_cast<long long>(kFinishedKeepMs / 1000), live);
  }
  return room;
}

// Decides a valid request in the parent (SIGCHLD blocked). Returns a free
// slot of the table for a new child, or -1 when the request was dealt with
// here: repeated by the client of a live child for the same name (that
// child is asked to resend its response), asked for from the address and
// port of a transfer of that name stored less than kFinishedKeepMs ago
// (refused with EALREADY: a late repeat, whose client has finished, or a
// new upload from a client that keeps its port, which learns why; a new
// child would truncate the stored file), or refused with EAGAIN (no slot
// free, the sender's share is taken, or the table of stored transfers has
// no room) or ENOMEM (the budget).
static int admitRequest(struct connection *conn, const fnameRequest_t *req) {
  const struct sockaddr_in6 *from = &conn->srcAddr;
  int freeSlot = -1;
  int fromAddress = 0;
  uint32_t live = 0;
  for (int i = 0; i < kMaxChildren; i++) {
    childSlot *c = &g_children[i];
    if (c->pid == 0) {
      if (freeSlot < 0) freeSlot = i;
      continue;
    }
    live++;
    if (!sameShare(&c->addr, &from->sin6_addr)) continue;
    fromAddress++;
    if (req->err == 0 && memcmp(&c->addr, &from->sin6_addr, sizeof(c->addr)) == 0 &&
        c->port == from->sin6_port && strcmp(c->name, req->name) == 0) {
      char one = 1;
      ssize_t ignored = write(c->pingFd, &one, 1);  // a full pipe already holds the word
      (void)ignored;
      return -1;
    }
  }
  if (req->err == 0 &&
      finished_contains(&g_finished, &from->sin6_addr, from->sin6_port, req->name, monotonicMs())) {
    refuseRequest(conn, EALREADY);
    return -1;
  }
  uint64_t grant = req->err == 0 ? queue_bytes(req->windowSize, req->bufferSize) : 0;
  uint32_t err = 0;
  if (freeSlot < 0 || fromAddress >= g_perAddress || !finishedRoom(live)) {
    err = EAGAIN;
  } else if (g_granted + grant > g_budgetBytes) {
    err = ENOMEM;
  }
  if (err == 0) return freeSlot;
  refuseRequest(conn, err);
  return -1;
}

state_t state_filename(struct connection *conn, uint32_t * /*_*/, uint32_t * /*__*/) {
  conn->socketNumber = mainSocket;
  flag_t recvFlag = 0;
  uint8_t *recvBuf = nullptr;
  int recvLen = 0;
  if (recvPDU(conn, &recvFlag, &recvBuf, &recvLen) < 0 || recvFlag != FLAG_FNAME) {
    return state_t{nullptr};
  }
  fnameRequest_t req;
  if (!parseFilenameRequest(recvBuf, recvLen, &req)) return state_t{nullptr};

  sigset_t oldMask;
  blockChildSignal(&oldMask);
  int slot = admitRequest(conn, &req);
  int pingPipe[2] = {-1, -1};
  if (slot >= 0 && pipe2(pingPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    refuseRequest(conn, EAGAIN);
    slot = -1;
  }
  if (slot < 0) {
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    return state_t{nullptr};
  }

  // Nothing half-written may be copied into the child.
  fflush(stdout);
  fflush(stderr);
  g_stored[slot] = 0;
  p = forkMod();
  if (p < 0) {
    // Out of processes: the client may try again.
    perror("fork");
    close(pingPipe[0]);
    close(pingPipe[1]);
    refuseRequest(conn, EAGAIN);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    return state_t{nullptr};
  }
  if (p > 0) {
    close(pingPipe[0]);
    childSlot *c = &g_children[slot];
    c->pid = p;
    c->addr = conn->srcAddr.sin6_addr;
    c->port = conn->srcAddr.sin6_port;
    c->grant = req.err == 0 ? queue_bytes(req.windowSize, req.bufferSize) : 0;
    c->pingFd = pingPipe[1];
    memcpy(c->name, req.name, sizeof(c->name));
    g_granted += c->grant;
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    return state_t{nullptr};
  }

  // The child: the table and the other children's pipes are not its own.
  // Its standard output never blocks it.
  if (g_ownStdout >= 0) dup2(g_ownStdout, STDOUT_FILENO);
  signal(SIGCHLD, SIG_DFL);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  for (childSlot &c : g_children) {
    if (c.pid != 0) close(c.pingFd);
    c.pid = 0;
  }
  close(pingPipe[1]);
  g_pingFd = pingPipe[0];
  g_slot = slot;
  g_startMs = monotonicMs();
  g_summary.addr = conn->srcAddr.sin6_addr;
  g_summary.port = conn->srcAddr.sin6_port;
  memcpy(g_summary.name, req.name, sizeof(g_summary.name));
  g_summary.end = eTransferEnd_Silent;

  // The child talks only to the client whose request this was.
  conn->peerLocked = 1;
  openSocket(conn);
  addToPollSet(g_pingFd);

  if (req.err != 0) {
    g_summary.end = eTransferEnd_BadRequest;
    g_summary.err = static_cast<int>(req.err);
    sendFilenameResponse(conn, req.err);
    return state_t{nullptr};
  }
  // An accepted request fits: its name takes at most 101 bytes.
  g_requestLen = recvLen <= static_cast<int>(sizeof(g_request)) ? recvLen : 0;
  memcpy(g_request, recvBuf, static_cast<size_t>(g_requestLen));
  // A window the client sends in one burst must not overflow the socket
  // before the first datagram is read.
  udpHoldDatagrams(conn->socketNumber, req.windowSize, kHeaderLen + req.bufferSize);
  queue_init(&buffer, req.windowSize, req.bufferSize);
  textName(req.name, g_name, sizeof(g_name));
  file = openBeneath(AT_FDCWD, req.name);
  g_responseErr = file < 0 ? static_cast<uint32_t>(errno) : 0;
  if (file < 0) {
    g_summary.end = eTransferEnd_CannotOpen;
    g_summary.err = static_cast<int>(g_responseErr);
  }
  sendFilenameResponse(conn, g_responseErr);
  return state_t{state_recvData};
}

struct replyCtx {
  struct connection *conn;
};

// Writes the whole payload, going on after short writes and signals.
// Returns false with g_writeErr set when the file takes no more (no file
// open, a full disk, the file-size limit, an I/O error).
static bool writeToFile(void * /*ctx*/, const uint8_t *data, int len) {
  if (file < 0) {
    g_writeErr = EBADF;
    return false;
  }
  size_t done = 0;
  size_t want = len > 0 ? static_cast<size_t>(len) : 0;
  while (done < want) {
    ssize_t n = write(file, data + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_writeErr = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  g_summary.bytes += want;
  return true;
}

static void sendReply(void *ctx, flag_t flag, uint32_t value) {
  struct connection *conn = static_cast<replyCtx *>(ctx)->conn;
  uint8_t seqBuf[4];
  EncodeFixed32BE(seqBuf, value);
  sendPDU(conn, flag, seqBuf, 4);
  conn->seq++;
}

// The client asked again for the file this child serves: its response goes
// out once more, as it was (server sequence number 0).
static void resendFilenameResponse(struct connection *conn) {
  uint8_t errBuf[4];
  EncodeFixed32BE(errBuf, g_responseErr);
  sendPDUWithSeq(conn, 0, FLAG_FNAME_RESP, errBuf, 4);
}

// Reads the parent's word: each byte asks for the response again, and any
// number of them is answered once. At end of file the parent has gone (it
// was stopped): the pipe is no longer watched and the transfer goes on.
static void readParentWord(struct connection *conn) {
  uint8_t drain[64];
  bool asked = false;
  for (;;) {
    ssize_t n = read(g_pingFd, drain, sizeof(drain));
    if (n > 0) {
      asked = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      removeFromPollSet(g_pingFd);
      close(g_pingFd);
      g_pingFd = -1;
    }
    break;
  }
  if (asked) resendFilenameResponse(conn);
}

// True for a PDU that repeats, byte for byte, the request that started this
// child: its client did not hear the response (it was lost or arrived
// damaged) and asks again at the port that sent it.
static bool isOwnRequest(flag_t flag, const uint8_t *data, int len) {
  return isRepeatedRequest(g_request, g_requestLen, flag, data, len);
}

// Before the EOF is acknowledged: the file must still have a name. One that
// was removed, or had another file renamed over it, or whose folder was
// removed, holds data no one can reach; that is a failed write (ENOENT).
static bool fileStillNamed() {
  struct stat st;
  if (fstat(file, &st) != 0) {
    g_writeErr = errno;
    return false;
  }
  if (st.st_nlink == 0) {
    g_writeErr = ENOENT;
    return false;
  }
  return true;
}

// The file could not be opened or a write failed: one line names the file
// and the error, the client gets a file-name response with the error
// number, and the transfer ends. Nothing at or past the failed payload was
// acknowledged, and the EOF is not.
static state_t failTransfer(struct connection *conn) {
  int err = file < 0 ? static_cast<int>(g_responseErr) : g_writeErr;
  g_summary.end = file < 0 ? eTransferEnd_CannotOpen : eTransferEnd_CannotWrite;
  g_summary.err = err;
  fprintf(stderr, "server: cannot write '%s': %s\n", g_name, strerror(err));
  sendFilenameResponse(conn, static_cast<uint32_t>(err));
  return state_t{nullptr};
}

// Nothing new was written for the stall time: one line says so, the client
// gets a file-name response with ETIMEDOUT, and the transfer ends, which
// frees the file's name and the child's slot.
static state_t endStalledTransfer(struct connection *conn) {
  fprintf(stderr, "server: no progress on '%s' for %lld s: transfer ended\n", g_name,
          static_cast<long long>(g_stallMs / 1000));
  g_summary.end = eTransferEnd_Stalled;
  g_summary.err = ETIMEDOUT;
  sendFilenameResponse(conn, ETIMEDOUT);
  return state_t{nullptr};
}

state_t state_recvData(struct connection *conn, uint32_t *expected, uint32_t *highest) {
  receiver_t r;
  receiver_init(&r, &buffer);
  r.expected = *expected;
  r.highest = *highest;
  replyCtx ctx = {conn};
  receiverIO io = {writeToFile, sendReply, &ctx};

  // Ten seconds without a PDU from the client end the transfer. Datagrams
  // that are not taken (corrupt, too short, from another sender), the
  // client's request again and the parent's word do not restart that time.
  // Apart from that, the stall time without anything new written ends it.
  int64_t deadline = monotonicMs() + kRecvTimeoutMs;
  int64_t stallEnd = monotonicMs() + g_stallMs;
  bool stalled = false;
  int result = eRecvPass_Next;
  for (;;) {
    int64_t now = monotonicMs();
    if (now >= stallEnd && stallEnd <= deadline) stalled = true;
    if (now >= deadline || stalled) break;
    int64_t left = (deadline < stallEnd ? deadline : stallEnd) - now;
    int ready = pollCall(static_cast<int>(left));
    if (ready == -1) continue;  // the time ran out (seen above) or a signal came
    if (ready == g_pingFd) {
      readParentWord(conn);
      continue;
    }
    int seq = 0;
    flag_t recvFlag = 0;
    uint8_t *recvBuf = nullptr;
    int recvLen = 0;
    if (receiver_wantsPDU(&r)) {
      seq = recvPDU(conn, &recvFlag, &recvBuf, &recvLen);
      if (seq >= 0 && isOwnRequest(recvFlag, recvBuf, recvLen)) {
        resendFilenameResponse(conn);
        continue;
      }
      if (seq >= 0) deadline = monotonicMs() + kRecvTimeoutMs;
      if (seq >= 0 && file < 0) {
        result = eRecvPass_WriteFailed;  // nothing can be stored, not even an EOF
        break;
      }
    }
    uint32_t written = r.expected;
    result = receiver_pass(&r, seq, recvFlag, recvBuf, recvLen, &io);
    if (r.expected != written) stallEnd = monotonicMs() + g_stallMs;
    if (result != eRecvPass_Next) break;
  }
  *expected = r.expected;
  *highest = r.highest;
  if (result == eRecvPass_EOF && !fileStillNamed()) result = eRecvPass_WriteFailed;
  if (result == eRecvPass_EOF) {
    receiver_unwritten(&r, &g_summary.missing, &g_summary.buffered);
    g_incomplete = g_summary.missing > 0;
  }
  if (result == eRecvPass_WriteFailed) return failTransfer(conn);
  if (result == eRecvPass_EOF) return state_t{state_ackEOF};
  if (stalled) return endStalledTransfer(conn);
  return state_t{nullptr};
}

state_t state_ackEOF(struct connection *conn, uint32_t * /*_*/, uint32_t * /*__*/) {
  // From here on only the client's socket is waited on.
  if (g_pingFd >= 0) removeFromPollSet(g_pingFd);
  // The EOF is acknowledged either way, as the protocol has it. A file
  // with PDUs missing is not stored: it is not remembered, so the client
  // may send it again at once, from the same port too.
  if (g_incomplete) {
    g_summary.end = eTransferEnd_Incomplete;
    fprintf(stderr,
            "server: '%s' is not stored: the EOF came with PDUs missing (%u missing, %u "
            "received behind them and not written, %llu bytes written)\n",
            g_name, g_summary.missing, g_summary.buffered,
            static_cast<unsigned long long>(g_summary.bytes));
  } else {
    // The file is stored: the parent will not serve this request again.
    g_stored[g_slot] = 1;
    g_summary.end = eTransferEnd_Stored;
  }
  sendPDU(conn, FLAG_EOF_ACK, nullptr, 0);
  conn->seq++;
  flag_t recvFlag = 0;
  uint8_t *recvBuf = nullptr;
  int recvLen = 0;
  if (mustRecv(conn, &recvFlag, &recvBuf, &recvLen, kRecvTimeoutMs, nullptr) >= 0) {
    if (recvFlag != FLAG_EOF_ACK) {
      printf("Expected EOF Ack (%u), got %u\n", static_cast<unsigned>(FLAG_EOF_ACK),
             static_cast<unsigned>(recvFlag));
    }
    sendPDU(conn, FLAG_EOF_ACK, nullptr, 0);
    conn->seq++;
  }
  close(file);
  return state_t{nullptr};
}

void processClient(struct connection *conn) {
  uint32_t expected = 0;
  uint32_t highest = 0;
  state_fn state = state_filename;
  while (state != nullptr) state = state(conn, &expected, &highest).fn;
  if (p != 0) return;
  writeTransferJson(expected);
  close(conn->socketNumber);
  removeFromPollSet(conn->socketNumber);
  exit(0);
}

// With --json on standard output the port line is JSON as well, so that
// standard output holds nothing else.
static void announcePortJson(int s) {
  struct sockaddr_in6 addr;
  memset(&addr, 0, sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<struct sockaddr *>(&addr), &len);
  printf("{\"program\":\"server\",\"event\":\"listening\",\"port\":%d}\n", ntohs(addr.sin6_port));
}

int main(int argc, char **argv) {
  // A trace line to a closed pipe is lost, not fatal; a write past the
  // file-size limit fails with EFBIG and is reported, rather than killing
  // the child.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The port line must reach a harness reading from a pipe at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  static struct connection conn;
  memset(&conn, 0, sizeof(conn));
  conn.kind = kConnServer;
  conn.socketNumber = -1;
  conn.addrLen = static_cast<int>(sizeof(struct sockaddr_in6));
  conn.portNumber = 0;

  double errorRate = 0;
  parseArgs(argc, argv, &conn, &errorRate);
  readLimits();
  openOwnStdout();
  openJson();
  for (childSlot &c : g_children) c.pingFd = -1;
  if (!finished_init(&g_finished, g_finishedEntries)) {
    fprintf(stderr, "server: cannot take memory for %u stored transfers\n", g_finishedEntries);
    fflush(stdout);
    _exit(255);
  }
  void *stored =
      mmap(nullptr, kMaxChildren + 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (stored == MAP_FAILED) {
    fprintf(stderr, "server: cannot map shared memory: %s\n", strerror(errno));
    fflush(stdout);
    _exit(255);
  }
  g_stored = static_cast<volatile uint8_t *>(stored);
  g_jsonStalled = g_stored + kMaxChildren;

  sendErr_init(errorRate, 1, 1, g_debug, 0);
  setupPollSet();
  const char *failedCall = nullptr;
  mainSocket = udpServerOpen(conn.portNumber, &failedCall);
  if (mainSocket < 0) {
    if (strcmp(failedCall, "bind") == 0) {
      fprintf(stderr, "server: cannot bind UDP port %d: %s\n", conn.portNumber, strerror(errno));
    } else {
      fprintf(stderr, "server: cannot open a UDP socket: %s\n", strerror(errno));
    }
    // A server that never started has no sequence numbers to report: end
    // without the library's exit-time report.
    fflush(stdout);
    _exit(255);
  }
  if (g_jsonPath != nullptr && strcmp(g_jsonPath, "-") == 0) {
    announcePortJson(mainSocket);
  } else {
    udpAnnouncePort(mainSocket);
  }
  addToPollSet(mainSocket);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handleZombies;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);

  for (;;) {
    pollCall(-1);
    processClient(&conn);
  }
}
