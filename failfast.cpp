/*
 * Puts the failure check of socket and memory calls in one place, so callers use the results
 * directly. A negative socket result or a null allocation prints a message and calls exit, which
 * still runs exit handlers; other results are returned as they came.
 */
#include "failfast.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "libvornex/vornex.h"

int safeUdpSocket(void) {
  int s = socketMod(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) {
    perror("socket() call: ");
    exit(-1);
  }
  return s;
}

int safeRecvfrom(int socketNum, void *buf, int len, int flags, struct sockaddr *srcAddr,
                 int *addrLen) {
  // The hook takes an unsigned length, so the caller's int is copied in here and copied back after
  // success. With a null addrLen the hook gets null too.
  unsigned int alen = addrLen != nullptr ? static_cast<unsigned int>(*addrLen) : 0;
  int n = recvfromErr(socketNum, buf, static_cast<unsigned long>(static_cast<long>(len)), flags,
                      srcAddr, addrLen != nullptr ? &alen : nullptr);
  if (n < 0) {
    perror("recvfrom: ");
    exit(-1);
  }
  if (addrLen != nullptr) *addrLen = static_cast<int>(alen);
  return n;
}

int safeSendto(int socketNum, void *buf, int len, int flags, struct sockaddr *srcAddr,
               int addrLen) {
  int n = sendtoErr(socketNum, buf, len, flags, srcAddr, static_cast<uint32_t>(addrLen));
  if (n < 0) {
    perror("sendto: ");
    exit(-1);
  }
  return n;
}

int safeRecv(int socketNum, void *buf, int len, int flags) {
  int n = recvErr(socketNum, buf, static_cast<unsigned long>(static_cast<long>(len)), flags);
  if (n < 0) {
    perror("recv: ");
    exit(-1);
  }
  return n;
}

int safeSend(int socketNum, void *buf, int len, int flags) {
  int n = sendErr(socketNum, buf, len, flags);
  if (n < 0) {
    perror("send: ");
    exit(-1);
  }
  return n;
}

// The block may move, so callers must replace their old pointer with the result. A null result for
// size 0 also counts as failure.
void *srealloc(void *ptr, size_t size) {
  void *p = realloc(ptr, size);
  if (p == nullptr) {
    printf("Error on realloc (tried for size: %d\n", static_cast<int>(size));
    exit(-1);
  }
  return p;
}

// The memory comes zeroed, and the caller frees it.
void *sCalloc(size_t nmemb, size_t size) {
  void *p = calloc(nmemb, size);
  if (p == nullptr) {
    perror("calloc");
    exit(-1);
  }
  return p;
}
