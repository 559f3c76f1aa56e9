/*
 * Gathers outgoing datagrams for one send call and hands out incoming ones from one receive call.
 * In both batches, index i of the data, address, iovec and header vectors describes the same
 * datagram, and the headers point into the other vectors. Those must therefore keep their size
 * after init, which has to run first. The send side fills slots until a flush empties them; the
 * receive side refills only once every held datagram is handed out.
 */
#include "client/batch.h"

#include <cerrno>
#include <cstring>

// Calls of the send function one flush may take: each call sends at least
// one datagram or is interrupted; a function that keeps sending nothing
// cannot hold the caller for long.
static const int kFlushCallsPerDatagram = 4;

void sendbatch_init(sendBatch *b, uint32_t capacity, size_t slotBytes) {
  if (capacity == 0) capacity = 1;
  b->capacity = capacity;
  b->slotBytes = slotBytes;
  b->count = 0;
  b->fd = -1;
  b->flags = 0;
  b->data.assign(static_cast<size_t>(capacity) * slotBytes, 0);
  b->dest.assign(capacity, sockaddr_storage());
  b->iov.assign(capacity, iovec());
  b->msgs.assign(capacity, mmsghdr());
}

bool sendbatch_add(sendBatch *b, int fd, const void *buf, size_t len, int flags,
                   const struct sockaddr *to, socklen_t toLen) {
  if (b->count == b->capacity || len > b->slotBytes || to == nullptr ||
      toLen > sizeof(struct sockaddr_storage)) {
    return false;
  }
  // One send call takes a single socket and one set of flags for the whole batch. An empty batch
  // accepts any.
  if (b->count > 0 && (fd != b->fd || flags != b->flags)) return false;
  b->fd = fd;
  b->flags = flags;
  uint32_t i = b->count;
  uint8_t *slot = b->data.data() + static_cast<size_t>(i) * b->slotBytes;
  if (len > 0) memcpy(slot, buf, len);
  memcpy(&b->dest[i], to, toLen);
  b->iov[i].iov_base = slot;
  b->iov[i].iov_len = len;
  struct msghdr *h = &b->msgs[i].msg_hdr;
  memset(h, 0, sizeof(*h));
  h->msg_name = &b->dest[i];
  h->msg_namelen = toLen;
  h->msg_iov = &b->iov[i];
  h->msg_iovlen = 1;
  b->msgs[i].msg_len = 0;
  b->count++;
  return true;
}

int sendbatch_flush(sendBatch *b, batchSendFn fn) {
  uint32_t sent = 0;
  int calls = 0;
  // Three datagrams allow 12 calls; needing a 13th drops the rest and fails with EIO.
  int limit = kFlushCallsPerDatagram * static_cast<int>(b->count);
  while (sent < b->count) {
    if (calls++ == limit) {
      b->count = 0;
      errno = EIO;
      return -1;
    }
    // Starts behind what already went out: after 2 of 5 were sent, the next call offers the 3 from
    // index 2.
    int r = fn(b->fd, &b->msgs[sent], b->count - sent, b->flags);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      b->count = 0;
      return -1;
    }
    sent += static_cast<uint32_t>(r);
  }
  b->count = 0;
  return 0;
}

ssize_t sendbatch_queue(sendBatch *b, int fd, const void *buf, size_t len, int flags,
                        const struct sockaddr *to, socklen_t toLen, batchSendFn fn,
                        batchSendtoFn direct) {
  if (sendbatch_add(b, fd, buf, len, flags, to, toLen)) return static_cast<ssize_t>(len);
  if (b->count > 0 && sendbatch_flush(b, fn) != 0) return -1;
  // The batch is empty now, so a full batch or another socket can no longer be the reason for a
  // refusal. What fails again has no usable slot, and since the flush came first, sending it
  // directly keeps the order.
  if (sendbatch_add(b, fd, buf, len, flags, to, toLen)) return static_cast<ssize_t>(len);
  return direct(fd, buf, len, flags, to, toLen);
}

void recvbatch_init(recvBatch *b, uint32_t capacity, size_t slotBytes) {
  if (capacity == 0) capacity = 1;
  b->capacity = capacity;
  b->slotBytes = slotBytes;
  b->count = 0;
  b->next = 0;
  b->data.assign(static_cast<size_t>(capacity) * slotBytes, 0);
  b->from.assign(capacity, sockaddr_storage());
  b->iov.assign(capacity, iovec());
  b->msgs.assign(capacity, mmsghdr());
}

bool recvbatch_pending(const recvBatch *b) { return b->next < b->count; }

// Takes what waits on the socket, up to the batch's capacity, without
// waiting. Returns false with errno set when nothing came.
static bool fill(recvBatch *b, int fd, batchRecvFn fn) {
  // Cleared before the call, so that a failed fill leaves nothing pending.
  b->count = 0;
  b->next = 0;
  // Headers are rebuilt for each fill because recvmmsg writes its results into them: msg_namelen
  // would otherwise stay at the length of the last address.
  for (uint32_t i = 0; i < b->capacity; i++) {
    b->iov[i].iov_base = b->data.data() + static_cast<size_t>(i) * b->slotBytes;
    b->iov[i].iov_len = b->slotBytes;
    struct msghdr *h = &b->msgs[i].msg_hdr;
    memset(h, 0, sizeof(*h));
    h->msg_name = &b->from[i];
    h->msg_namelen = sizeof(b->from[i]);
    h->msg_iov = &b->iov[i];
    h->msg_iovlen = 1;
    b->msgs[i].msg_len = 0;
  }
  int r = fn(fd, b->msgs.data(), b->capacity, MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (r <= 0) {
    // A call that took nothing may leave errno unset, and callers read EAGAIN as nothing waiting.
    if (r == 0) errno = EAGAIN;
    return false;
  }
  b->count = static_cast<uint32_t>(r) < b->capacity ? static_cast<uint32_t>(r) : b->capacity;
  return true;
}

ssize_t recvbatch_take(recvBatch *b, int fd, void *buf, size_t cap, int flags,
                       struct sockaddr *from, socklen_t *fromLen, batchRecvFn fn) {
  // Datagrams already held no longer make the socket readable, so ask recvbatch_pending before
  // waiting on it.
  if (!recvbatch_pending(b) && !fill(b, fd, fn)) return -1;
  uint32_t i = b->next++;
  size_t len = b->msgs[i].msg_len;  // the true length: filled with MSG_TRUNC
  // For a datagram of 1500 bytes, a slot of 1407 and a cap of 1000, held is 1407 and copied 1000.
  // The result is 1500 with MSG_TRUNC, else 1000.
  size_t held = len < b->slotBytes ? len : b->slotBytes;
  size_t copied = held < cap ? held : cap;
  if (copied > 0) memcpy(buf, b->iov[i].iov_base, copied);
  if (from != nullptr && fromLen != nullptr) {
    socklen_t have = b->msgs[i].msg_hdr.msg_namelen;
    if (have > sizeof(struct sockaddr_storage)) have = sizeof(struct sockaddr_storage);
    memcpy(from, &b->from[i], have < *fromLen ? have : *fromLen);
    *fromLen = have;
  }
  return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? len : copied);
}
