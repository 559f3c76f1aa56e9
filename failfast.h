// Fail-fast wrappers: each makes one call and, when it fails, prints one line
// and ends the process with status -1 (255). Callers never see a failure.
// The socket calls go through the fault-injection library's hooks.

#ifndef VORNEX_FAILFAST_H_
#define VORNEX_FAILFAST_H_

#include <sys/socket.h>

#include <cstddef>

// A new unbound IPv6 datagram socket.
int safeUdpSocket(void);
// Bytes received (0 is valid). addrLen is in/out.
int safeRecvfrom(int socketNum, void *buf, int len, int flags, struct sockaddr *srcAddr,
                 int *addrLen);
// Bytes reported sent (the full length also for a datagram the library drops).
int safeSendto(int socketNum, void *buf, int len, int flags, struct sockaddr *srcAddr, int addrLen);
int safeRecv(int socketNum, void *buf, int len, int flags);
int safeSend(int socketNum, void *buf, int len, int flags);
// realloc/calloc that never return null.
void *srealloc(void *ptr, size_t size);
void *sCalloc(size_t nmemb, size_t size);

#endif  // VORNEX_FAILFAST_H_
