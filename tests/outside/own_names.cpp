// A program with names of its own that the library uses inside: globals,
// free functions, classes and in_cksum. It must link against libvornex.a and
// libvornex.so without a clash, and the library must keep using its own
// versions: the datagram it sends to itself must come back traced without a
// "Corrupted" mark although this program's in_cksum says every datagram is
// bad, and this program's globals keep their values. Exits 0 when all holds.

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libvornex/checksum.h"
#include "libvornex/vornex.h"
#include "libvornex/vornex_pdu.h"

// The library's internal globals, defined here with other types and values.
int nextSeed = 1234;
int childProcess = 77;
double g_FaultEngine = 2.5;
const char *g_SetsMgr = "mine";
int g_dbg_print_level = 9;

// Its internal free functions, with the same signatures.
static int s_ownPrints = 0;
void dbg_print(int, const char *, ...) { s_ownPrints++; }
void dbg_setlevel(int) { s_ownPrints++; }
int dbg_getlevel() { return -5; }
void dbg_flush() { s_ownPrints++; }

// Its classes, by name.
class FaultEngine {
 public:
  FaultEngine();
  int sends;
};
FaultEngine::FaultEngine() : sends(41) {}

class statTally {
 public:
  int run();
};
int statTally::run() { return 3; }

// An in_cksum that calls every datagram bad; the library must not use it.
static int s_ownSums = 0;
extern "C" uint16_t in_cksum(const void *, int32_t) {
  s_ownSums++;
  return 0xBAD;
}

// The real sum, for the PDU this program sends.
static uint16_t realSum(const uint8_t *p, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) {
    uint16_t w;
    memcpy(&w, p + i, 2);
    sum += w;
  }
  if (len % 2 == 1) {
    uint8_t pad[2] = {p[len - 1], 0};
    uint16_t w;
    memcpy(&w, pad, 2);
    sum += w;
  }
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16_t>(~sum);
}

int main() {
  sendErr_init(0.0, 0, 0, 1, 0);

  int sock = socketMod(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof(addr);
  if (sock < 0 || bindMod(sock, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &addrLen) != 0) {
    perror("own_names: socket");
    return 1;
  }

  uint8_t pdu[VORNEX_HEADER_LEN + 4] = {0, 0, 0, 1};
  pdu[VORNEX_FLAG_OFFSET] = VORNEX_FLAG_RR;
  pdu[VORNEX_HEADER_LEN + 3] = 3;
  uint16_t sum = realSum(pdu, sizeof(pdu));
  memcpy(pdu + VORNEX_CHECKSUM_OFFSET, &sum, sizeof(sum));
  if (sendtoErr(sock, pdu, sizeof(pdu), 0, reinterpret_cast<sockaddr *>(&addr), addrLen) !=
      static_cast<int>(sizeof(pdu))) {
    perror("own_names: sendtoErr");
    return 1;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock, &readable);
  struct timeval wait = {1, 0};
  uint8_t back[64];
  unsigned int fromLen = sizeof(addr);
  if (selectMod(sock + 1, &readable, nullptr, nullptr, &wait) != 1 ||
      recvfromErr(sock, back, sizeof(back), 0, reinterpret_cast<sockaddr *>(&addr), &fromLen) !=
          static_cast<int>(sizeof(pdu))) {
    fprintf(stderr, "own_names: nothing came back\n");
    return 1;
  }
  FaultEngine mine;
  statTally tally;
  bool ok = nextSeed == 1234 && childProcess == 77 && g_FaultEngine == 2.5 &&
            strcmp(g_SetsMgr, "mine") == 0 && g_dbg_print_level == 9 && s_ownPrints == 0 &&
            s_ownSums == 0 && mine.sends == 41 && tally.run() == 3 && dbg_getlevel() == -5 &&
            in_cksum(pdu, 1) == 0xBAD && s_ownSums == 1;
  if (!ok) {
    fprintf(stderr, "own_names: the library used or changed this program's names\n");
    return 1;
  }
  return 0;
}
