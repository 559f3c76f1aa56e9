// server error-rate [port]
//
// The parent binds the server port and forks a child for every file-name
// request; the child answers from a socket of its own, receives the file
// with the selective-reject receiver and ends with the EOF handshake.

#include "server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libvornex/vornex.h"
#include "networks.h"
#include "queue.h"
#include "receiver.h"
#include "waitset.h"

static const int kRecvTimeoutMs = 10000;

pid_t p = -1;
int mainSocket = -1;
int file = -1;
queue_t buffer;

// Children forked and not yet reaped: counted up before each fork, down by
// the SIGCHLD handler for each child it reaps (so lock-free, to be safe in
// a handler).
static std::atomic<int> g_liveChildren{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGCHLD handler counts children");

static void usage(FILE *out, const char *prog) {
  fprintf(out, "Usage %s error-rate [optional port number]\n", prog);
}

void parseArgs(int argc, char **argv, struct connection *conn, double *errorRate) {
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout, argv[0]);
    exit(0);
  }
  if (argc > 3 || argc < 2) {
    usage(stderr, argv[0]);
    exit(-1);
  }
  *errorRate = atof(argv[1]);
  if (argc == 3) conn->portNumber = atoi(argv[2]);
}

void handleZombies(int /*sig*/) {
  int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) g_liveChildren.fetch_sub(1);
  errno = saved;
}

static void sendFilenameResponse(struct connection *conn, uint32_t err) {
  uint8_t errBuf[4];
  EncodeFixed32BE(errBuf, err);
  sendPDU(conn, FLAG_FNAME_RESP, errBuf, 4);
  conn->seq++;
}

state_t state_filename(struct connection *conn, uint32_t * /*_*/, uint32_t * /*__*/) {
  conn->socketNumber = mainSocket;
  flag_t recvFlag = 0;
  uint8_t *recvBuf = nullptr;
  int recvLen = 0;
  if (recvPDU(conn, &recvFlag, &recvBuf, &recvLen) < 0 || recvFlag != FLAG_FNAME) {
    return state_t{nullptr};
  }

  // A flood of requests must not fill the machine with children: beyond
  // kMaxChildren the request is dropped unanswered, like one whose fork
  // failed (the client retries).
  if (g_liveChildren.fetch_add(1) >= kMaxChildren) {
    g_liveChildren.fetch_sub(1);
    return state_t{nullptr};
  }

  // Nothing half-written may be copied into the child.
  fflush(stdout);
  fflush(stderr);
  p = forkMod();
  if (p < 0) {
    // Out of processes: drop the request (the client retries) and go on.
    g_liveChildren.fetch_sub(1);
    perror("fork");
    return state_t{nullptr};
  }
  if (p > 0) return state_t{nullptr};

  // The child talks only to the client whose request this was.
  conn->peerLocked = 1;
  openSocket(conn);

  fnameRequest_t req;
  if (!parseFilenameRequest(recvBuf, recvLen, &req)) return state_t{nullptr};
  if (req.err != 0) {
    sendFilenameResponse(conn, req.err);
    return state_t{nullptr};
  }
  queue_init(&buffer, req.windowSize, req.bufferSize);

  uint32_t err = 0;
  file = openBeneath(AT_FDCWD, req.name);
  if (file < 0) err = static_cast<uint32_t>(errno);
  sendFilenameResponse(conn, err);
  return state_t{state_recvData};
}

struct replyCtx {
  struct connection *conn;
};

static void writeToFile(void * /*ctx*/, const uint8_t *data, int len) {
  if (len > 0) {
    ssize_t ignored = write(file, data, static_cast<size_t>(len));
    (void)ignored;
  }
}

static void sendReply(void *ctx, flag_t flag, uint32_t value) {
  struct connection *conn = static_cast<replyCtx *>(ctx)->conn;
  uint8_t seqBuf[4];
  EncodeFixed32BE(seqBuf, value);
  sendPDU(conn, flag, seqBuf, 4);
  conn->seq++;
}

state_t state_recvData(struct connection *conn, uint32_t *expected, uint32_t *highest) {
  receiver_t r;
  receiver_init(&r, &buffer);
  r.expected = *expected;
  r.highest = *highest;
  replyCtx ctx = {conn};
  receiverIO io = {writeToFile, sendReply, &ctx};

  for (;;) {
    if (pollCall(kRecvTimeoutMs) == -1) break;
    int seq = 0;
    flag_t recvFlag = 0;
    uint8_t *recvBuf = nullptr;
    int recvLen = 0;
    if (receiver_wantsPDU(&r)) seq = recvPDU(conn, &recvFlag, &recvBuf, &recvLen);
    if (receiver_pass(&r, seq, recvFlag, recvBuf, recvLen, &io) == eRecvPass_EOF) {
      *expected = r.expected;
      *highest = r.highest;
      return state_t{state_ackEOF};
    }
  }
  *expected = r.expected;
  *highest = r.highest;
  return state_t{nullptr};
}

state_t state_ackEOF(struct connection *conn, uint32_t * /*_*/, uint32_t * /*__*/) {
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
  close(conn->socketNumber);
  removeFromPollSet(conn->socketNumber);
  exit(0);
}

int main(int argc, char **argv) {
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
  sendErr_init(errorRate, 1, 1, 1, 0);

  setupPollSet();
  mainSocket = udpServerSetup(conn.portNumber);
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
