// Sends one RR PDU to itself over loopback through the library's hooks and
// receives it back, so that both show up in the library's trace on standard
// error. Exits 0 when the datagram came back unchanged within a second.

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libvornex/checksum.h"
#include "libvornex/vornex.h"

int main() {
  // No faults, the trace on, the fixed seed.
  sendErr_init(0.0, 0, 0, 1, 0);

  int sock = socketMod(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof(addr);
  if (sock < 0 || bindMod(sock, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &addrLen) != 0) {
    perror("outside: socket");
    return 1;
  }

  // RR with sequence number 1 asking for data PDU 3; checksum over the PDU
  // with the field zero, stored in memory order.
  uint8_t pdu[11] = {0, 0, 0, 1, 0, 0, 5, 0, 0, 0, 3};
  uint16_t sum = in_cksum(pdu, sizeof(pdu));
  memcpy(pdu + 4, &sum, sizeof(sum));
  if (sendtoErr(sock, pdu, sizeof(pdu), 0, reinterpret_cast<sockaddr *>(&addr), addrLen) !=
      static_cast<int>(sizeof(pdu))) {
    perror("outside: sendtoErr");
    return 1;
  }

  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock, &readable);
  struct timeval wait = {1, 0};
  if (selectMod(sock + 1, &readable, nullptr, nullptr, &wait) != 1) {
    fprintf(stderr, "outside: nothing came back\n");
    return 1;
  }
  uint8_t back[64];
  unsigned int fromLen = sizeof(addr);
  int n = recvfromErr(sock, back, sizeof(back), 0, reinterpret_cast<sockaddr *>(&addr), &fromLen);
  if (n != static_cast<int>(sizeof(pdu)) || memcmp(back, pdu, sizeof(pdu)) != 0) {
    fprintf(stderr, "outside: the datagram came back changed\n");
    return 1;
  }
  return 0;
}
