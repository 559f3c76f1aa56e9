// libvornex call interface.
//
// Call these in place of the plain socket calls: every datagram sent through
// sendtoErr/sendErr is numbered (MSG#), traced and run through the fault
// engine, which may drop it or invert one byte of it at the error rate set by
// sendErr_init. Received datagrams are traced and marked when their checksum
// fails. The environment variables VORNEX_OVERRIDE_* override the caller's
// settings; they are read once, before main runs.

#ifndef VORNEX_VORNEX_H_
#define VORNEX_VORNEX_H_

#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>

// Marks the library's call interface: the only names libvornex.so exports.
#ifndef VORNEX_API
#define VORNEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Initialises the library: puts the statistics event on the standard chain and
// applies the caller's error rate, drop and flip switches, seeding (random
// nonzero: from the clock; 0: the fixed seed 10) and debug level, each unless
// the environment pinned it. Always returns 0.
VORNEX_API int sendErr_init(double errorRate, int drop, int flip, int debug, int random);

// Datagram send through the fault engine. Returns `len` when the datagram was
// sent in full or swallowed by a fault, else what sendto returned. A null
// buffer, zero length or null destination ends the process with status 1; a
// negative length returns -1 with errno EINVAL.
VORNEX_API int sendtoErr(int socket, void *buf, int len, int flags, const struct sockaddr *dest,
                         uint32_t destLen);

// Stream send through the fault engine; as sendtoErr without a destination.
VORNEX_API int sendErr(int socket, void *buf, int len, int flags);

// Datagram receive: recvfrom, traced; the data is never changed.
VORNEX_API int recvfromErr(int socket, void *buf, unsigned long capacity, int flags,
                           struct sockaddr *src, unsigned int *srcLen);

// Stream receive: recv, traced; the data is never changed.
VORNEX_API int recvErr(int socket, void *buf, unsigned long capacity, int flags);

// fork(); the child is reseeded with the next seed unless the environment
// pinned the seed. Returns what fork returned.
VORNEX_API int forkMod(void);

// socket(); remembers the family for bindMod.
VORNEX_API int socketMod(int family, int type, int protocol);

// bind(), with VORNEX_OVERRIDE_PORT applied to the first bind of the process.
VORNEX_API int bindMod(int socket, struct sockaddr *addr, uint32_t addrLen);

// select(), with diagnostics for missing or unusual timeouts.
VORNEX_API int selectMod(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                         struct timeval *timeout);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VORNEX_VORNEX_H_
