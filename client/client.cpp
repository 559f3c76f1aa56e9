// client [-w WINDOW] [-b BUFFER-SIZE] [-e ERROR-RATE] [-t SECONDS] [-v | -q | -d LEVEL]
//        [--json[=FILE]] [--events FILE] [--cc bbr|reno|fixed] FILE HOST PORT [REMOTE-NAME]
//
// Sends one local file to a server: a file-name request naming the file,
// then the data over a selective-repeat window (client/sender.h), then the
// EOF exchange. Every datagram goes through the fault-injection library, so
// faults can be injected on this side too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application.h"
#include "checksum.h"
#include "client/batch.h"
#include "client/cc.h"
#include "client/eventlog.h"
#include "client/handshake.h"
#include "client/sender.h"
#include "client/wire.h"
#include "libvornex/callshims.h"
#include "libvornex/dbg_print.h"
#include "libvornex/jsonline.h"
#include "libvornex/probability.h"
#include "libvornex/vornex.h"
#include "pdu.h"
#include "queue.h"
#include "receiver.h"
#include "util/monoclock.h"
#include "util/numtext.h"
#include "vornex_version.h"
#include "waitset.h"

// Exit statuses.
static const int kExitOk = 0;
static const int kExitTransfer = 1;  // the server stopped answering during the transfer
static const int kExitUsage = 2;     // bad command line: window, buffer size, rate, port, name
static const int kExitFile = 3;      // the local file is missing, unreadable or too large
static const int kExitHost = 4;      // the host name does not resolve
static const int kExitNoAnswer = 5;  // no answer to the file-name request
static const int kExitRefused = 6;   // the server could not open the file
static const int kExitStore = 7;     // the server could not write the file

// Defaults, measured on loopback.
static const uint32_t kDefaultWindow = 64;
static const int kDefaultBufferSize = kMaxPayload;
static const uint32_t kMaxWindow = 1u << 20;

static const int kDefaultNoAnswerSec = 10;  // -t: silence that ends a request or transfer
static const int kMaxNoAnswerSec = 3600;

static const uint64_t kProgressEveryUs = 100000;
static const int kReplyBufferBytes = 1 << 20;  // asked for the socket's receive queue
// Replies come within tens of microseconds on a fast link, and waking from
// a sleep costs about as much again (more in a virtual machine): the data
// phase checks for a reply without sleeping this long before it sleeps.
// A loss then costs a shorter round trip; the price is CPU time.
static const uint64_t kSpinUs = 50;

struct options {
  uint32_t window = kDefaultWindow;
  int bufferSize = kDefaultBufferSize;
  double errorRate = 0;
  bool verbose = false;
  bool quiet = false;              // -q: errors only
  int debug = -2;                  // -d: the library's debug level; -2 when not given
  bool json = false;               // --json: the result as one JSON object on standard output
  const char *jsonPath = nullptr;  // --json=FILE: appended to FILE instead
  int noAnswerSec = kDefaultNoAnswerSec;
  bool stallAvoidance = true;
  eCcAlgo_t cc = eCc_Bbr;  // --cc
  const char *eventsPath = nullptr;
  const char *file = nullptr;
  const char *host = nullptr;
  int port = 0;
  std::string remoteName;
};

static void usage(FILE *out, const char *prog) {
  fprintf(out,
          "Usage: %s [-w WINDOW] [-b BUFFER-SIZE] [-e ERROR-RATE] [-t SECONDS]\n"
          "          [-v | -q | -d LEVEL] [--json[=FILE]] [--events FILE]\n"
          "          [--cc bbr|reno|fixed] [--] FILE HOST PORT [REMOTE-NAME]\n"
          "\n"
          "Sends FILE to the server at HOST (a name, an IPv4 or an IPv6 address) and PORT,\n"
          "which stores it as REMOTE-NAME (default: the last component of FILE).\n"
          "\n"
          "  -w WINDOW       PDUs on the wire at once, 1 to %u (default %u)\n"
          "  -b BUFFER-SIZE  file bytes per PDU, 1 to %d (default %d)\n"
          "  -e ERROR-RATE   share of this side's datagrams dropped or garbled,\n"
          "                  0 to below 1 (0.05) or 0%% to below 100%% (5%%) (default 0)\n"
          "  -t SECONDS      give up after SECONDS without an answer to the request (sent\n"
          "                  again at 0.3 s, then at doubling intervals up to 2 s), or\n"
          "                  without a new PDU acknowledged, 1 to %d (default %d)\n"
          "  -v              trace every datagram on standard error (debug level 1)\n"
          "  -q              quiet: print errors only\n"
          "  -d LEVEL        the library's debug level: -1 errors only, 0 settings\n"
          "                  (the default), 1 a trace line per datagram, 2 and 3 more\n"
          "  --json          print the result as one JSON object on standard output\n"
          "  --json=FILE     append that line to FILE instead (docs/json.md)\n"
          "  --events FILE   write every datagram sent and received, with its fate,\n"
          "                  to FILE as JSON lines (docs/events.md)\n"
          "  --cc ALGORITHM  congestion control, at most WINDOW PDUs on the wire and new\n"
          "                  ones paced over the round trip:\n"
          "                  bbr    (default) a model of the path: measures its rate and\n"
          "                         round trip, keeps about twice their product on the\n"
          "                         wire; random loss does not slow it\n"
          "                  reno   halves its window on a loss, grows one PDU a round\n"
          "                         trip (slow start: doubles each round trip)\n"
          "                  fixed  always WINDOW PDUs\n"
          "  --no-stall-avoidance\n"
          "                  resend only on SREJ and timeouts (for measurement)\n"
          "  -h, --help      show this help\n"
          "  --version       show the version\n"
          "\n"
          "On a terminal a progress line is shown; a summary line is always printed\n"
          "on standard error.\n"
          "\n"
          "Exit status:\n"
          "  0  the file was sent and acknowledged\n"
          "  1  the server stopped answering or acknowledged nothing new for SECONDS\n"
          "     during the transfer\n"
          "  2  bad command line (window, buffer size, error rate, port or name)\n"
          "  3  FILE is missing, unreadable, not a regular file, too large, or holds\n"
          "     more than its size says (files in /proc), or it shrank or changed while\n"
          "     it was sent (the server then holds an incomplete copy); or the --events\n"
          "     or --json output could not be written\n"
          "  4  HOST is unknown\n"
          "  5  no answer from the server to the file-name request\n"
          "  6  the server refused REMOTE-NAME: it could not open it, it cannot grant\n"
          "     the memory the window needs (ENOMEM), it holds a transfer of this name\n"
          "     from this address and port for up to 30 s (EALREADY), or it stayed busy\n"
          "     (EAGAIN)\n"
          "  7  the server could not write REMOTE-NAME (for instance its disk is full),\n"
          "     also when it answers the EOF so (the file lost its name there); what it\n"
          "     acknowledged before a failed write is stored\n",
          prog, kMaxWindow, kDefaultWindow, kMaxPayload, kDefaultBufferSize, kMaxNoAnswerSec,
          kDefaultNoAnswerSec);
}

// Prints "client: " and the message on standard error and exits.
__attribute__((format(printf, 2, 3), noreturn)) static void fail(int status, const char *format,
                                                                 ...) {
  va_list ap;
  va_start(ap, format);
  fprintf(stderr, "client: ");
  vfprintf(stderr, format, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  exit(status);
}

static void parseArgs(int argc, char **argv, options *opt) {
  static const struct option longOpts[] = {
      {"help", no_argument, nullptr, 'h'},
      {"no-stall-avoidance", no_argument, nullptr, 'S'},
      {"events", required_argument, nullptr, 'E'},
      {"cc", required_argument, nullptr, 'C'},
      {"json", optional_argument, nullptr, 'J'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  long v = 0;
  int c;
  while ((c = getopt_long(argc, argv, "+w:b:e:t:vqd:h", longOpts, nullptr)) != -1) {
    // The option's value; only --json may come without one.
    const char *value = optarg != nullptr ? optarg : "";
    switch (c) {
      case 'w':
        if (!ParseLong(optarg, 1, kMaxWindow, &v)) {
          fail(kExitUsage, "bad window '%s': give a whole number from 1 to %u", optarg, kMaxWindow);
        }
        opt->window = static_cast<uint32_t>(v);
        break;
      case 'b':
        if (!ParseLong(optarg, 1, kMaxPayload, &v)) {
          fail(kExitUsage, "bad buffer size '%s': give a whole number from 1 to %d", optarg,
               kMaxPayload);
        }
        opt->bufferSize = static_cast<int>(v);
        break;
      case 'e': {
        double rate = 0;
        if (!vornex::ParseProbability(optarg, &rate) || rate >= 1) {
          fail(kExitUsage,
               "bad error rate '%s': give a number from 0 to below 1 (or 0%% to below 100%%)",
               optarg);
        }
        opt->errorRate = rate;
        break;
      }
      case 'd':
        // -1, 0, 1, 2 or 3, as written.
        if (strcmp(value, "-1") == 0) {
          opt->debug = -1;
        } else if (value[0] >= '0' && value[0] <= '3' && value[1] == '\0') {
          opt->debug = value[0] - '0';
        } else {
          fail(kExitUsage, "bad debug level '%s': give a whole number from -1 to 3", value);
        }
        break;
      case 't':
        if (!ParseLong(optarg, 1, kMaxNoAnswerSec, &v)) {
          fail(kExitUsage, "bad time limit '%s': give a whole number of seconds from 1 to %d",
               optarg, kMaxNoAnswerSec);
        }
        opt->noAnswerSec = static_cast<int>(v);
        break;
      case 'v':
        opt->verbose = true;
        break;
      case 'q':
        opt->quiet = true;
        break;
      case 'J':
        if (optarg != nullptr && *optarg == '\0')
          fail(kExitUsage, "option --json= needs a file name");
        opt->json = true;
        opt->jsonPath = optarg;
        break;
      case 'V':
        printf("vornex-client %s\n", VORNEX_VERSION);
        exit(kExitOk);
      case 'S':
        opt->stallAvoidance = false;
        break;
      case 'E':
        opt->eventsPath = optarg;
        break;
      case 'C':
        if (!cc_parse(value, &opt->cc)) {
          fail(kExitUsage, "bad congestion control '%s': give bbr, reno or fixed", value);
        }
        break;
      case 'h':
        usage(stdout, argv[0]);
        exit(kExitOk);
      default:
        usage(stderr, argv[0]);
        exit(kExitUsage);
    }
  }
  int rest = argc - optind;
  if (rest < 3 || rest > 4) {
    usage(stderr, argv[0]);
    exit(kExitUsage);
  }
  opt->file = argv[optind];
  opt->host = argv[optind + 1];
  if (!ParseLong(argv[optind + 2], 1, 65535, &v)) {
    fail(kExitUsage, "bad port '%s': give a number from 1 to 65535", argv[optind + 2]);
  }
  opt->port = static_cast<int>(v);
  if (rest == 4) {
    opt->remoteName = argv[optind + 3];
  } else {
    std::string f = opt->file;
    size_t slash = f.find_last_of('/');
    opt->remoteName = slash == std::string::npos ? f : f.substr(slash + 1);
  }
  if (opt->remoteName.empty() || opt->remoteName.size() > static_cast<size_t>(kMaxNameLen)) {
    fail(kExitUsage, "bad remote name '%s': give 1 to %d bytes", opt->remoteName.c_str(),
         kMaxNameLen);
  }
}

// Looks the host up as IPv6, IPv4 addresses in mapped form, into *addr.
static bool resolveHost(const char *host, int port, struct sockaddr_in6 *addr) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_V4MAPPED | AI_ALL;
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    fprintf(stderr, "client: unknown host '%s': %s\n", host, gai_strerror(rc));
    return false;
  }
  memset(addr, 0, sizeof(*addr));
  memcpy(addr, res->ai_addr, sizeof(*addr));
  addr->sin6_family = AF_INET6;
  addr->sin6_port = htons(static_cast<uint16_t>(port));
  freeaddrinfo(res);
  return true;
}

static std::string addrText(const struct sockaddr_in6 *a) {
  char ip[INET6_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// ---- Batched socket calls ----

// The fault engine transmits and receives through these. During the data
// phase the datagrams the engine lets through are held, each as the engine
// left it, and go out together in one system call before the loop waits;
// replies are taken off the socket as many as wait at once and handed to
// the engine one at a time. Numbering, faults and trace stay per datagram.
static const uint32_t kBatchDatagrams = 64;
static sendBatch s_sends;
static recvBatch s_replies;
static bool s_holdSends = false;

static ssize_t batchedSendto(int fd, const void *buf, size_t len, int flags,
                             const struct sockaddr *to, socklen_t toLen) {
  if (!s_holdSends) return sendto(fd, buf, len, flags, to, toLen);
  return sendbatch_queue(&s_sends, fd, buf, len, flags, to, toLen, sendmmsg, sendto);
}

// Sends what is held; a failure ends the process, as a failed single send
// does.
static void flushSends() {
  if (s_sends.count > 0 && sendbatch_flush(&s_sends, sendmmsg) != 0) {
    perror("sendmmsg: ");
    exit(-1);
  }
}

static ssize_t batchedRecvfrom(int fd, void *buf, size_t cap, int flags, struct sockaddr *from,
                               socklen_t *fromLen) {
  ssize_t n = recvbatch_take(&s_replies, fd, buf, cap, flags, from, fromLen, recvmmsg);
  if (n >= 0 || errno != EAGAIN) return n;
  // Nothing was waiting after all: wait for one as a plain receive does.
  return recvfrom(fd, buf, cap, flags, from, fromLen);
}

// ---- Event log ----

// With --events, every datagram is logged. Sends go through sendLogged,
// which asks the fault engine's transmit call (wireSendto) whether the
// datagram went out and changed; receives are logged as they come off the
// socket (wireRecvfrom), including the ones that fail their checksum.
static eventLog s_events = {-1, nullptr, 0, false};
// During the data phase, the sender whose congestion window each line the
// client sends carries.
static const sender_t *s_logSender = nullptr;

struct wireSend {
  const uint8_t *original;  // the PDU as built, while its send is under way
  size_t originalLen;
  bool wentOut;
  long byteAt;  // first byte the engine changed, -1 for none
};
static wireSend s_wire = {nullptr, 0, false, -1};

static ssize_t wireSendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                          socklen_t toLen) {
  if (s_wire.original != nullptr) {
    s_wire.wentOut = true;
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    size_t common = len < s_wire.originalLen ? len : s_wire.originalLen;
    for (size_t i = 0; i < common && s_wire.byteAt < 0; i++) {
      if (b[i] != s_wire.original[i]) s_wire.byteAt = static_cast<long>(i);
    }
    if (s_wire.byteAt < 0 && len != s_wire.originalLen) s_wire.byteAt = static_cast<long>(common);
  }
  return batchedSendto(fd, buf, len, flags, to, toLen);
}

static ssize_t wireRecvfrom(int fd, void *buf, size_t cap, int flags, struct sockaddr *from,
                            socklen_t *fromLen) {
  ssize_t n = batchedRecvfrom(fd, buf, cap, flags, from, fromLen);
  if (n > 0 && s_events.fd >= 0) {
    size_t got = static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap;
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    bool bad = got < static_cast<size_t>(kHeaderLen) || in_cksum(b, static_cast<int>(got)) != 0;
    eventRecord rec = {
        MonoUs(), eDir_ToClient, 0, b, got, bad ? "corrupted" : "received", nullptr, 0, 0,
        -1,       nullptr,       0};
    eventlog_add(&s_events, &rec);
  }
  return n;
}

// An output (the event log, the --json line) could not be written: a
// transfer that went well then ends with kExitFile all the same.
static bool s_outputFailed = false;
static const char *s_eventsPath = nullptr;

static void closeEvents() {
  if (s_events.fd >= 0 && !eventlog_close(&s_events)) {
    fprintf(stderr, "client: cannot write the event log '%s': %s; it is incomplete\n", s_eventsPath,
            strerror(errno));
    s_outputFailed = true;
  }
}

// on_exit handler, the last to run: the status becomes kExitFile where an
// output failed in a run that would otherwise have ended well.
static void exitStatusOfOutputs(int status, void * /*unused*/) {
  if (status != kExitOk || !s_outputFailed) return;
  fflush(nullptr);
  _exit(kExitFile);
}

// Opens the event log; ends the process when the file cannot be created.
static void openEvents(const options &opt, uint64_t size, uint64_t pdus) {
  char details[160];
  snprintf(details, sizeof(details),
           "\"window\":%u,\"buffer\":%d,\"bytes\":%llu,\"pdus\":%llu,\"rate\":%g,\"cc\":\"%s\"",
           opt.window, opt.bufferSize, static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(pdus), opt.errorRate, cc_name(opt.cc));
  if (!eventlog_open(&s_events, opt.eventsPath, "client", details)) {
    fail(kExitUsage, "cannot write the event log '%s': %s", opt.eventsPath, strerror(errno));
  }
  s_eventsPath = opt.eventsPath;
  atexit(closeEvents);
}

// sendPDUWithSeq, logged with its fate: `why` names the reason of a resend
// or probe, `copy` numbers back-to-back copies (0 for a single one).
static void sendLogged(struct connection *conn, uint32_t seq, flag_t flag, uint8_t *payload,
                       int payloadLen, const char *why, uint32_t copy) {
  if (s_events.fd < 0) {
    sendPDUWithSeq(conn, seq, flag, payload, payloadLen);
    return;
  }
  uint64_t t = MonoUs();
  s_wire.original = conn->sendBuf;
  s_wire.wentOut = false;
  s_wire.byteAt = -1;
  // The engine's copy is compared with sendBuf, which holds the PDU by the
  // time the engine transmits it: a new one, or the last one sent again.
  s_wire.originalLen = flag == 0 && payloadLen < 0
                           ? static_cast<size_t>(conn->sendLen)
                           : static_cast<size_t>(kHeaderLen + (payloadLen > 0 ? payloadLen : 0));
  sendPDUWithSeq(conn, seq, flag, payload, payloadLen);
  s_wire.original = nullptr;
  const char *fate = !s_wire.wentOut ? "dropped" : s_wire.byteAt >= 0 ? "corrupted" : "sent";
  eventRecord rec = {t,
                     eDir_ToServer,
                     vornex::g_FaultEngine.getMsgCount(),
                     conn->sendBuf,
                     s_wire.originalLen,
                     fate,
                     why,
                     copy,
                     0,
                     s_wire.byteAt,
                     nullptr,
                     s_logSender != nullptr ? sender_cwnd(s_logSender) : 0};
  eventlog_add(&s_events, &rec);
}

// ---- File-name request ----

// Waits up to `us` for the socket to become readable, checking it without
// sleeping for the first `spinUs` of that. Returns true when a datagram is
// waiting.
static bool waitReadable(struct connection *conn, uint64_t us, uint64_t spinUs);

// The server answered the request with error number `err` (not EAGAIN):
// names the cause where the number tells more than the system's text, and
// exits with kExitRefused.
[[noreturn]] static void refused(const options &opt, uint32_t err) {
  const char *name = opt.remoteName.c_str();
  const uint64_t need = queue_bytes(opt.window, static_cast<uint16_t>(opt.bufferSize));
  const double mib = static_cast<double>(need) / (1024.0 * 1024.0);
  if (err == ENOMEM && need > kMaxBufferBytes) {
    fprintf(stderr,
            "client: the server refused '%s' for %s: a window of %u PDUs of %d bytes needs "
            "%.1f MiB of its memory, over its limit of %llu MiB a transfer; give a smaller -w "
            "or -b\n",
            name, opt.file, opt.window, opt.bufferSize, mib,
            static_cast<unsigned long long>(kMaxBufferBytes >> 20));
  } else if (err == ENOMEM) {
    fprintf(stderr,
            "client: the server refused '%s' for %s: it cannot grant the %.1f MiB of memory a "
            "window of %u PDUs of %d bytes needs now (other transfers hold its memory); try "
            "again later, or with a smaller -w or -b\n",
            name, opt.file, mib, opt.window, opt.bufferSize);
  } else if (err == EALREADY) {
    fprintf(stderr,
            "client: the server refused '%s' for %s: the server holds a transfer of this name "
            "from this address; try again in up to 30 seconds or from another port\n",
            name, opt.file);
  } else {
    fprintf(stderr, "client: the server could not open '%s' for %s: %s\n", name, opt.file,
            strerror(static_cast<int>(err)));
  }
  exit(kExitRefused);
}

// Sends the request and waits for the answer, sending the request again
// each time the handshake's timer says so; on success the answering child
// becomes the only peer and `hs` holds the first round-trip sample. Ends
// the process when there is no answer or the server refuses the name.
static void requestFile(struct connection *conn, const options &opt, handshake_t *hs) {
  uint8_t payload[kReqNameOffset + kMaxNameLen];
  EncodeFixed32BE(payload + kReqWindowOffset, opt.window);
  EncodeFixed16BE(payload + kReqBufferOffset, static_cast<uint16_t>(opt.bufferSize));
  // The name travels without a terminator.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  memcpy(payload + kReqNameOffset, opt.remoteName.data(), opt.remoteName.size());
  int len = kReqNameOffset + static_cast<int>(opt.remoteName.size());

  const struct sockaddr_in6 serverAddr = conn->srcAddr;
  sendLogged(conn, 0, FLAG_FNAME, payload, len, nullptr, 0);
  handshake_start(hs, static_cast<uint64_t>(opt.noAnswerSec) * 1000000u, MonoUs());
  bool busy = false;  // the server said EAGAIN: it has no child to spare yet
  for (;;) {
    uint64_t wait = handshake_waitUs(hs, MonoUs());
    if (wait == 0 || !waitReadable(conn, wait, 0)) {
      int r = handshake_onTimer(hs, MonoUs());
      if (r < 0) break;
      if (r > 0) {
        // The request again (the last PDU built), to the server's port.
        conn->srcAddr = serverAddr;
        sendLogged(conn, 0, 0, nullptr, -1, "timeout", 0);
      }
      continue;
    }
    flag_t flag = 0;
    uint8_t *buf = nullptr;
    int blen = 0;
    // A stray datagram, or a busy answer: the next request goes to the
    // server's port when the timer says so.
    if (recvPDU(conn, &flag, &buf, &blen) < 0 || flag != FLAG_FNAME_RESP) {
      conn->srcAddr = serverAddr;
      continue;
    }
    uint32_t err = DecodeFixed32BEBounded(buf, static_cast<size_t>(blen), 0);
    if (err == EAGAIN) {
      busy = true;
      conn->srcAddr = serverAddr;
      continue;
    }
    if (err != 0) refused(opt, err);
    handshake_onAnswer(hs, MonoUs());
    conn->peerLocked = 1;
    if (opt.verbose) fprintf(stderr, "client: sending to %s\n", addrText(&conn->srcAddr).c_str());
    return;
  }
  if (busy) {
    fprintf(stderr,
            "client: the server at %s port %d is busy: it had no free transfer slot and stayed "
            "busy for %d requests for '%s' (%s); try again later\n",
            opt.host, opt.port, hs->sends, opt.remoteName.c_str(), strerror(EAGAIN));
    exit(kExitRefused);
  }
  fprintf(stderr, "client: no answer from %s port %d after %d requests in %d seconds for '%s'\n",
          opt.host, opt.port, hs->sends, opt.noAnswerSec, opt.remoteName.c_str());
  exit(kExitNoAnswer);
}

// ---- Data ----

struct transfer {
  struct connection *conn;
  const sender_t *sender;
  wireCopies copies;  // the sending last made, for numbering its copies
  int fd;
  const char *path;  // the file, for messages
  int bufferSize;
  uint64_t size;  // as it was when the transfer began
  uint8_t payload[kMaxPayload];
};

static void clearTransferProgress();

static void sendOne(void *ctx, eSendKind_t kind, uint32_t seq) {
  transfer *t = static_cast<transfer *>(ctx);
  if (kind == eSend_Probe) {
    sendLogged(t->conn, seq, FLAG_RESENT, nullptr, 0, "probe", 0);
    return;
  }
  uint64_t offset = static_cast<uint64_t>(seq) * static_cast<uint64_t>(t->bufferSize);
  uint64_t want = t->size - offset;
  if (want > static_cast<uint64_t>(t->bufferSize)) want = static_cast<uint64_t>(t->bufferSize);
  ssize_t n = pread(t->fd, t->payload, static_cast<size_t>(want), static_cast<off_t>(offset));
  if (n < 0) {
    flushSends();
    clearTransferProgress();
    fail(kExitFile, "cannot read '%s': %s", t->path, strerror(errno));
  }
  // The file is sent at the size it had when the transfer began; one that
  // shrank since cannot be, and what the server stored is not the file.
  if (static_cast<uint64_t>(n) < want) {
    flushSends();
    clearTransferProgress();
    fail(kExitFile,
         "'%s' shrank while it was sent: %llu bytes were to be read at offset %llu, %lld "
         "were there; the server holds an incomplete copy",
         t->path, static_cast<unsigned long long>(want), static_cast<unsigned long long>(offset),
         static_cast<long long>(n));
  }
  flag_t flag = wire_sendFlag(kind);
  const char *why = nullptr;
  if (kind != eSend_New) why = wire_causeName(t->sender->cause);
  uint32_t copy = wire_copyNumber(&t->copies, kind, seq);
  sendLogged(t->conn, seq, flag, t->payload, static_cast<int>(n), why, copy);
}

// Human-readable byte count.
static std::string bytesText(double b) {
  static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    u++;
  }
  char buf[32];
  snprintf(buf, sizeof(buf), u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
  return buf;
}

struct progress {
  bool enabled;
  uint64_t startUs;
  uint64_t lastUs;
  uint64_t size;
};

static void showProgress(progress *p, uint64_t acked, uint64_t now, bool force) {
  if (!p->enabled || (!force && now - p->lastUs < kProgressEveryUs)) return;
  p->lastUs = now;
  double secs = static_cast<double>(now - p->startUs) / 1e6;
  double rate = secs > 0 ? static_cast<double>(acked) / secs : 0;
  double pct =
      p->size == 0 ? 100.0 : 100.0 * static_cast<double>(acked) / static_cast<double>(p->size);
  fprintf(stderr, "\r\033[K%s / %s  %5.1f%%  %s/s", bytesText(static_cast<double>(acked)).c_str(),
          bytesText(static_cast<double>(p->size)).c_str(), pct, bytesText(rate).c_str());
  fflush(stderr);
}

static void clearProgress(progress *p) {
  if (!p->enabled) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
}

// The data phase's progress line, cleared before an error from deep inside it.
static progress *s_progress = nullptr;

static void clearTransferProgress() {
  if (s_progress != nullptr) clearProgress(s_progress);
}

static uint64_t ackedBytes(const sender_t *s, const transfer *t) {
  uint64_t b = static_cast<uint64_t>(s->base) * static_cast<uint64_t>(t->bufferSize);
  return b < t->size ? b : t->size;
}

// ---- The --json result ----

// What the result object reports, filled in as the run goes; printed at
// exit whatever the outcome, once the command line was accepted.
struct jsonResult {
  const options *opt;
  const sender_t *sender;  // set once the data phase begins
  const transfer *xfer;
  uint64_t startUs;  // 0 until the file-name request goes out
  uint64_t size;
  uint64_t resent;  // the sender's count, kept when main returns
  int fd;           // standard output, or the --json=FILE
};
static jsonResult s_result = {nullptr, nullptr, nullptr, 0, 0, 0, STDOUT_FILENO};

// The result word of an exit status.
static const char *resultWord(int status) {
  switch (status) {
    case kExitOk:
      return "sent";
    case kExitTransfer:
      return "gave_up";
    case kExitUsage:
      return "usage";
    case kExitFile:
      return "file_error";
    case kExitHost:
      return "unknown_host";
    case kExitNoAnswer:
      return "no_answer";
    case kExitRefused:
      return "refused";
    case kExitStore:
      return "store_failed";
    default:
      return "error";
  }
}

static uint64_t ackedBytes(const sender_t *s, const transfer *t);

// on_exit handler: one line with the object on standard output, or
// appended to the --json file.
static void printJsonResult(int status, void * /*unused*/) {
  const jsonResult &r = s_result;
  uint64_t bytes = 0;
  if (status == kExitOk) {
    bytes = r.size;
  } else if (r.sender != nullptr) {
    bytes = ackedBytes(r.sender, r.xfer);
  }
  // The event log, closed before this, may have failed.
  if (status == kExitOk && s_outputFailed) status = kExitFile;
  double secs = r.startUs != 0 ? static_cast<double>(MonoUs() - r.startUs) / 1e6 : 0.0;
  vornex::JsonLine line;
  line.Str("program", "client");
  line.Str("file", r.opt->file);
  line.Str("remote", r.opt->remoteName.c_str());
  line.Uint("bytes", bytes);
  line.Num("seconds", secs, 6);
  line.Num("goodput", secs > 0 ? static_cast<double>(bytes) / secs : 0.0, 0);
  line.Uint("pdus_sent", vornex::g_FaultEngine.getMsgCount());
  line.Uint("pdus_resent", r.sender != nullptr ? r.sender->resent : r.resent);
  line.Str("result", resultWord(status));
  line.Int("status", status);
  size_t total = 0;
  size_t unique = 0;
  vornex::seqNoCounts(&total, &unique);
  line.Uint("seqno_total", total);
  line.Uint("seqno_unique", unique);
  fflush(stdout);
  if (!vornex::WriteJsonLine(r.fd, &line)) {
    fprintf(stderr, "client: cannot write the --json line: %s\n", strerror(errno));
    s_outputFailed = true;
  }
}

static void summary(const char *verb, const options &opt, uint64_t bytes, uint64_t startUs,
                    uint64_t resent) {
  if (opt.quiet) return;
  double secs = static_cast<double>(MonoUs() - startUs) / 1e6;
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  fprintf(stderr, "client: %s %s as '%s': %llu bytes in %.2f s, %.2f MiB/s, %llu PDUs resent\n",
          verb, opt.file, opt.remoteName.c_str(), static_cast<unsigned long long>(bytes), secs,
          secs > 0 ? mib / secs : 0.0, static_cast<unsigned long long>(resent));
}

// Waits of a few milliseconds or more go through the poll set; shorter
// ones need a finer clock than its milliseconds.
static bool waitReadable(struct connection *conn, uint64_t us, uint64_t spinUs) {
  if (recvbatch_pending(&s_replies)) return true;
  struct pollfd pfd = {conn->socketNumber, POLLIN, 0};
  if (spinUs > 0) {
    uint64_t until = MonoUs() + (spinUs < us ? spinUs : us);
    do {
      if (poll(&pfd, 1, 0) > 0) return true;
    } while (MonoUs() < until);
  }
  if (us >= 2000) return pollCall(static_cast<int>((us + 999) / 1000)) != -1;
  struct timespec ts = {0, static_cast<long>(us) * 1000};
  return ppoll(&pfd, 1, &ts, nullptr) > 0;
}

// The server answered with a file-name response carrying error number
// `err`: it could not write the file, acknowledges nothing more and has
// ended. Names the file and the reason and exits with kExitStore.
[[noreturn]] static void storeFailed(const options &opt, progress *prog, uint64_t acked,
                                     uint64_t resent, uint32_t err) {
  clearProgress(prog);
  fprintf(stderr, "client: the server could not write '%s' for %s: %s\n", opt.remoteName.c_str(),
          opt.file, strerror(static_cast<int>(err)));
  summary("failed sending", opt, acked, prog->startUs, resent);
  exit(kExitStore);
}

// Runs the data phase to the last acknowledgement. Ends the process when
// the sender gives up (no progress for the -t limit).
static void sendData(struct connection *conn, sender_t *s, transfer *t, progress *prog,
                     const options &opt) {
  senderIO io = {sendOne, t};
  s_holdSends = true;
  sender_start(s, MonoUs(), &io);
  while (!sender_done(s)) {
    t->copies.count = 0;  // copies are sent back to back within one call
    // What the replies taken so far led to goes out before the next wait.
    if (!recvbatch_pending(&s_replies)) flushSends();
    if (!waitReadable(conn, sender_waitUs(s, MonoUs()), kSpinUs)) {
      if (sender_onTimer(s, MonoUs(), &io) < 0) {
        flushSends();
        clearProgress(prog);
        if (s->lastHeardUs > s->lastProgressUs) {
          fprintf(stderr,
                  "client: no progress: the server answers but acknowledged no new PDU for %d "
                  "seconds; gave up\n",
                  opt.noAnswerSec);
        } else {
          fprintf(stderr, "client: the server stopped answering: nothing heard for %d seconds\n",
                  opt.noAnswerSec);
        }
        summary("gave up sending", opt, ackedBytes(s, t), prog->startUs, s->resent);
        exit(kExitTransfer);
      }
      continue;
    }
    flag_t flag = 0;
    uint8_t *buf = nullptr;
    int len = 0;
    if (recvPDU(conn, &flag, &buf, &len) < 0 || len < 4) continue;
    uint32_t n = DecodeFixed32BE(buf);
    if (flag == FLAG_FNAME_RESP && n != 0) {
      // The server could not write a payload: it acknowledges nothing from
      // there on and ends.
      flushSends();
      storeFailed(opt, prog, ackedBytes(s, t), s->resent, n);
    }
    if (flag == FLAG_RR) {
      sender_onRR(s, n, MonoUs(), &io);
    } else if (flag == FLAG_SREJ) {
      sender_onSREJ(s, n, MonoUs(), &io);
    }
    showProgress(prog, ackedBytes(s, t), MonoUs(), false);
  }
  flushSends();
  s_holdSends = false;
}

// ---- EOF exchange ----

// What came while the EOF exchange waited for a reply.
enum eEofReply_t {
  eEofReply_None = 0,  // nothing it waited for, within the time
  eEofReply_Wanted,    // the PDU with the flag it waited for
  eEofReply_Failed,    // a file-name response with an error: the server could not write
};

// Waits up to ms for a PDU with flag `want`, or for the server's word that
// it could not write the file: a file-name response with a nonzero error
// number, which is stored in *err. Only the server's child is heard, the
// peer being fixed since the file-name exchange.
static eEofReply_t waitForReply(struct connection *conn, flag_t want, int ms, uint32_t *err) {
  uint64_t deadline = MonoUs() + static_cast<uint64_t>(ms) * 1000;
  for (;;) {
    uint64_t now = MonoUs();
    if (now >= deadline) return eEofReply_None;
    int left = static_cast<int>((deadline - now + 999) / 1000);
    if (!recvbatch_pending(&s_replies) && pollCall(left) == -1) continue;
    flag_t flag = 0;
    uint8_t *buf = nullptr;
    int len = 0;
    if (recvPDU(conn, &flag, &buf, &len) < 0) continue;
    if (flag == want) return eEofReply_Wanted;
    if (flag == FLAG_FNAME_RESP) {
      // A late copy of the answer to the request carries 0.
      uint32_t n = DecodeFixed32BEBounded(buf, static_cast<size_t>(len), 0);
      if (n != 0) {
        *err = n;
        return eEofReply_Failed;
      }
    }
  }
}

// How the EOF exchange ended.
enum eEofOutcome_t {
  eEof_Acked = 0,   // the server acknowledged the EOF: the file is stored
  eEof_Unanswered,  // no acknowledgement came
  eEof_Failed,      // the server could not write the file
};

// EOF, the server's acknowledgement, ours, and the server's second one.
// Every byte was written before it was acknowledged, so the transfer is
// complete once the first acknowledgement came. Ours only lets the server
// close at once instead of after its 10-second wait; it goes out in
// several copies and is not repeated, since the server answers only the
// first valid PDU after its acknowledgement and then ends. The second
// acknowledgement is awaited briefly, for the trace only. A server that
// could not finish the file (a late write failed, or the file lost its
// name) answers the EOF with a file-name response carrying the error
// number instead, and ends; that error is stored in *err.
static eEofOutcome_t closeTransfer(struct connection *conn, uint32_t eofSeq, uint64_t firstWaitMs,
                                   const options &opt, uint32_t *err) {
  // When both of the server's acknowledgements are lost, it has ended and
  // nothing more will come: the waits stay short rather than back off to
  // seconds.
  uint64_t waitMs = firstWaitMs;
  eEofReply_t reply = eEofReply_None;
  for (int i = 0; i < kEofTries && reply == eEofReply_None; i++) {
    sendLogged(conn, eofSeq, FLAG_EOF, nullptr, 0, i > 0 ? "timeout" : nullptr, 0);
    reply = waitForReply(conn, FLAG_EOF_ACK, static_cast<int>(waitMs), err);
    waitMs = wire_eofNextWaitMs(waitMs, firstWaitMs);
  }
  if (reply == eEofReply_Failed) return eEof_Failed;
  if (reply == eEofReply_None) return eEof_Unanswered;
  for (int i = 0; i < kEofAckCopies; i++) {
    sendLogged(conn, eofSeq + 1, FLAG_EOF_ACK, nullptr, 0, nullptr,
               i > 0 ? static_cast<uint32_t>(i + 1) : 0);
  }
  // After its acknowledgement the server has nothing more to write, so
  // only a second acknowledgement is awaited here.
  uint32_t ignored = 0;
  bool second =
      waitForReply(conn, FLAG_EOF_ACK, static_cast<int>(firstWaitMs), &ignored) == eEofReply_Wanted;
  if (opt.verbose && !second) {
    fprintf(stderr, "client: no second EOF acknowledgement; done anyway\n");
  }
  return eEof_Acked;
}

// ---- The local file ----

// Refuses a file that holds more than its size says (files in /proc and
// many in /sys give 0 or a page), or that grows: it is sent at the size it
// had when the transfer began, and the rest would be lost without a word.
static void checkSize(int fd, const char *path, const struct stat &st) {
  uint8_t beyond = 0;
  ssize_t n = pread(fd, &beyond, 1, st.st_size);
  if (n < 0) fail(kExitFile, "cannot read '%s': %s", path, strerror(errno));
  if (n > 0) {
    fail(kExitFile,
         "cannot send '%s': it holds more than the %lld bytes its size says (a file in /proc "
         "or /sys, or one still growing); copy it to a regular file first",
         path, static_cast<long long>(st.st_size));
  }
}

static bool sameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Every PDU is acknowledged: ends the process, before the EOF, when the
// file changed since `before` was taken (its size, modification or change
// time moved, or it grew): the server's copy may then mix old and new.
static void checkUnchanged(int fd, const char *path, const struct stat &before, progress *prog) {
  struct stat now;
  bool changed = fstat(fd, &now) != 0;
  if (!changed) {
    uint8_t beyond = 0;
    changed = now.st_size != before.st_size || !sameTime(now.st_mtim, before.st_mtim) ||
              !sameTime(now.st_ctim, before.st_ctim) || pread(fd, &beyond, 1, before.st_size) != 0;
  }
  if (!changed) return;
  clearProgress(prog);
  fail(kExitFile,
       "'%s' changed while it was sent (its size, modification or change time moved): the "
       "server holds a copy that may mix old and new content, without its EOF",
       path);
}

int main(int argc, char **argv) {
  // Static: the --json result reads it at exit, also after main returned.
  static options opt;
  parseArgs(argc, argv, &opt);
  // Registered first, so run last, after the outputs were written.
  on_exit(exitStatusOfOutputs, nullptr);
  if (opt.jsonPath != nullptr) {
    s_result.fd = open(opt.jsonPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s_result.fd < 0) {
      fail(kExitUsage, "cannot open --json file '%s': %s", opt.jsonPath, strerror(errno));
    }
  }
  if (opt.json) {
    s_result.opt = &opt;
    on_exit(printJsonResult, nullptr);
  }
  // Errors only: no progress, summary or warnings, and not the library's
  // report at exit either.
  if (opt.quiet) vornex::dbg_setfd(-1);

  // Without O_NONBLOCK, opening a FIFO would wait for a writer forever;
  // whatever is not a regular file is refused once it is open.
  int fd = open(opt.file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail(kExitFile, "cannot open '%s': %s", opt.file, strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) fail(kExitFile, "cannot read '%s': %s", opt.file, strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(kExitFile, "cannot send '%s': not a regular file", opt.file);
  if (fcntl(fd, F_SETFL, 0) != 0)
    fail(kExitFile, "cannot read '%s': %s", opt.file, strerror(errno));
  checkSize(fd, opt.file, st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t pdus =
      (size + static_cast<uint64_t>(opt.bufferSize) - 1) / static_cast<uint64_t>(opt.bufferSize);
  // Sequence numbers of 2^31 and above are dropped by the receiver; the EOF
  // and our EOF acknowledgement take two more.
  if (pdus > 0x7FFFFFFDull) {
    fail(kExitFile, "cannot send '%s': too large for a buffer size of %d bytes", opt.file,
         opt.bufferSize);
  }

  struct sockaddr_in6 server;
  if (!resolveHost(opt.host, opt.port, &server)) exit(kExitHost);
  if (opt.eventsPath != nullptr) openEvents(opt, size, pdus);

  sendErr_init(opt.errorRate, 1, 1, opt.debug != -2 ? opt.debug : (opt.verbose ? 1 : 0), 0);
  sendbatch_init(&s_sends, kBatchDatagrams, kMaxPDU);
  recvbatch_init(&s_replies, kBatchDatagrams, kMaxPDU);
  if (s_events.fd >= 0) {
    vornex::g_FaultEngine.setSysCalls({wireSendto, ::send, wireRecvfrom, ::recv});
  } else {
    vornex::g_FaultEngine.setSysCalls({batchedSendto, ::send, batchedRecvfrom, ::recv});
  }
  setupPollSet();

  static struct connection conn;
  memset(&conn, 0, sizeof(conn));
  conn.kind = kConnServer;  // a plain socket; the peer is filled in below
  conn.socketNumber = -1;
  conn.portNumber = opt.port;
  conn.hostname = const_cast<char *>(opt.host);
  conn.addrLen = static_cast<int>(sizeof(struct sockaddr_in6));
  openSocket(&conn);
  conn.srcAddr = server;
  // Room for the replies to a whole window and the probes' answers even
  // when this process is not scheduled for a while: a reply dropped here
  // costs a round trip. The system may grant less; that only costs speed.
  int rcvbuf = kReplyBufferBytes;
  setsockopt(conn.socketNumber, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

  s_result.startUs = MonoUs();
  s_result.size = size;
  handshake_t hs;
  requestFile(&conn, opt, &hs);

  static transfer t;
  t.conn = &conn;
  t.fd = fd;
  t.path = opt.file;
  t.copies = wireCopies{};
  t.bufferSize = opt.bufferSize;
  t.size = size;
  progress prog = {!opt.quiet && isatty(STDERR_FILENO) == 1, MonoUs(), 0, size};
  s_progress = &prog;
  sender_t s;
  sender_init(&s, opt.window, static_cast<uint32_t>(pdus), opt.stallAvoidance, &hs.rtt,
              prog.startUs);
  sender_setCongestionControl(&s, opt.cc, prog.startUs);
  s.progressLimitUs = static_cast<uint64_t>(opt.noAnswerSec) * 1000000u;
  s_result.sender = &s;
  s_result.xfer = &t;
  t.sender = &s;
  s_logSender = &s;
  sendData(&conn, &s, &t, &prog, opt);
  s_logSender = nullptr;
  // The EOF would tell the server the copy is whole.
  checkUnchanged(fd, opt.file, st, &prog);
  if (opt.verbose) {
    fprintf(stderr,
            "client: %llu probes (%llu on quiet timers), %llu timeouts, %llu resend copies, "
            "round trip %llu us; %llu gaps open %.1f ms in all; %llu more copies of new "
            "PDUs\n",
            static_cast<unsigned long long>(s.probes),
            static_cast<unsigned long long>(s.quietProbes),
            static_cast<unsigned long long>(s.timeouts), static_cast<unsigned long long>(s.copies),
            static_cast<unsigned long long>(s.rtt.srttUs), static_cast<unsigned long long>(s.gaps),
            static_cast<double>(s.gapUs) / 1000.0, static_cast<unsigned long long>(s.newCopies));
    fprintf(stderr,
            "client: congestion control %s: window %u of %u at the end, path rate %.0f PDUs/s, "
            "least round trip %llu us, %llu losses seen, window cut %llu times\n",
            cc_name(s.cc.algo), sender_cwnd(&s), s.window,
            static_cast<double>(s.cc.btlBw) / static_cast<double>(kCcRateScale),
            static_cast<unsigned long long>(s.cc.minRttUs),
            static_cast<unsigned long long>(s.cc.losses),
            static_cast<unsigned long long>(s.cc.cuts));
  }
  showProgress(&prog, size, MonoUs(), true);

  rtt_resetBackoff(&s.rtt);
  uint64_t firstWaitMs = wire_eofFirstWaitMs(&s.rtt);
  uint32_t storeErr = 0;
  eEofOutcome_t eof =
      closeTransfer(&conn, static_cast<uint32_t>(pdus), firstWaitMs, opt, &storeErr);
  if (eof == eEof_Failed) storeFailed(opt, &prog, size, s.resent, storeErr);
  clearProgress(&prog);
  if (eof == eEof_Unanswered && !opt.quiet) {
    // Every byte was written before it was acknowledged; the server closes
    // the file when it ends, with or without our acknowledgement.
    fprintf(stderr,
            "client: warning: no acknowledgement of the EOF came (lost, or the server has "
            "ended); every byte had been acknowledged\n");
  }
  summary("sent", opt, size, prog.startUs, s.resent);
  close(fd);
  // The sender ends with main; the result keeps its count.
  s_result.resent = s.resent;
  s_result.sender = nullptr;
  return kExitOk;
}
