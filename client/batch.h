// Datagrams moved several to a system call. A send batch gathers the
// datagrams one burst of the sender produces, each already through the
// fault engine, and hands them to the kernel in one sendmmsg; a receive
// batch takes every reply waiting on the socket with one recvmmsg and hands
// them out one at a time, in the order they came. Both own buffers set
// aside once, at init; the system calls are passed in, so tests can stand
// in for them.

#ifndef VORNEX_CLIENT_BATCH_H_
#define VORNEX_CLIENT_BATCH_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// sendmmsg and recvmmsg, or stand-ins with their contracts.
typedef int (*batchSendFn)(int fd, struct mmsghdr *msgs, unsigned int count, int flags);
typedef ssize_t (*batchSendtoFn)(int fd, const void *buf, size_t len, int flags,
                                 const struct sockaddr *to, socklen_t toLen);
typedef int (*batchRecvFn)(int fd, struct mmsghdr *msgs, unsigned int count, int flags,
                           struct timespec *timeout);

struct sendBatch {
  uint32_t capacity;  // datagrams held at most
  size_t slotBytes;   // bytes of one datagram at most
  uint32_t count;     // datagrams held now
  int fd;             // where they go, and with which send flags
  int flags;
  std::vector<uint8_t> data;  // capacity slots of slotBytes
  std::vector<struct sockaddr_storage> dest;
  std::vector<struct iovec> iov;
  std::vector<struct mmsghdr> msgs;
};

// Sets aside room for `capacity` datagrams (at least 1) of up to
// `slotBytes` bytes each. Nothing is held.
void sendbatch_init(sendBatch *b, uint32_t capacity, size_t slotBytes);

// Holds a copy of a datagram of `len` bytes for `to`. Returns false, and
// holds nothing, when it does not fit: the batch is full, the datagram or
// address is too long, or it goes out through another socket or with other
// flags than those held. Flush, then try again.
bool sendbatch_add(sendBatch *b, int fd, const void *buf, size_t len, int flags,
                   const struct sockaddr *to, socklen_t toLen);

// Hands every datagram held to `fn`, in the order added, calling it again
// for the rest after a partial send or an interruption. Returns 0 with the
// batch empty, or -1 with errno set when a send failed; what was not sent
// then is dropped.
int sendbatch_flush(sendBatch *b, batchSendFn fn);

// Holds a datagram for the next flush as sendbatch_add does, flushing
// through `fn` first when the batch cannot take it; one that fits no slot
// goes out alone through `direct`, after those held. Returns `len`, or -1
// with errno set when a send failed.
ssize_t sendbatch_queue(sendBatch *b, int fd, const void *buf, size_t len, int flags,
                        const struct sockaddr *to, socklen_t toLen, batchSendFn fn,
                        batchSendtoFn direct);

struct recvBatch {
  uint32_t capacity;
  size_t slotBytes;
  uint32_t count;  // datagrams the last fill took
  uint32_t next;   // the next one to hand out
  std::vector<uint8_t> data;
  std::vector<struct sockaddr_storage> from;
  std::vector<struct iovec> iov;
  std::vector<struct mmsghdr> msgs;
};

// Sets aside room for `capacity` datagrams (at least 1) of `slotBytes`
// bytes; longer datagrams are kept cut to that, with their true length.
void recvbatch_init(recvBatch *b, uint32_t capacity, size_t slotBytes);

// True while datagrams taken off the socket wait to be handed out.
bool recvbatch_pending(const recvBatch *b);

// Hands out the next datagram held, first filling the batch with one call
// of `fn` on `fd` that does not wait when none is held. Copies up to `cap`
// bytes into buf and the sender's address into *from (up to *fromLen bytes;
// *fromLen is set to its length). Returns the datagram's length: its true
// length with MSG_TRUNC in `flags`, else what was copied. Returns -1 with
// errno set (EAGAIN: nothing was waiting) when none could be had.
ssize_t recvbatch_take(recvBatch *b, int fd, void *buf, size_t cap, int flags,
                       struct sockaddr *from, socklen_t *fromLen, batchRecvFn fn);

#endif  // VORNEX_CLIENT_BATCH_H_
