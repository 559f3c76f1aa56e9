#include "netpath/outqueue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/monoclock.h"

OutputQueue::~OutputQueue() { free(buf_); }

bool OutputQueue::Init(int fd) {
  buf_ = static_cast<char *>(malloc(kCapacity));
  if (buf_ == nullptr) {
    errno = ENOMEM;
    return false;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  fd_ = fd;
  return true;
}

bool OutputQueue::Add(const iovec *iov, int n) {
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  if (failed_ || buf_ == nullptr) return false;
  if (len_ + total > kCapacity) {
    // Room is made by writing, never by waiting.
    Pump();
    if (len_ + total > kCapacity) {
      droppedRecords_++;
      droppedBytes_ += total;
      return false;
    }
  }
  if (off_ + len_ + total > kCapacity) {
    memmove(buf_, buf_ + off_, len_);
    off_ = 0;
  }
  char *at = buf_ + off_ + len_;
  for (int i = 0; i < n; i++) {
    memcpy(at, iov[i].iov_base, iov[i].iov_len);
    at += iov[i].iov_len;
  }
  len_ += total;
  if (len_ >= kWriteAt) Pump();
  return !failed_;
}

bool OutputQueue::Add(const void *data, size_t len) {
  iovec v = {const_cast<void *>(data), len};
  return Add(&v, 1);
}

bool OutputQueue::Pump() {
  if (failed_) return false;
  while (len_ > 0) {
    ssize_t w = write(fd_, buf_ + off_, len_);
    if (w > 0) {
      off_ += static_cast<size_t>(w);
      len_ -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failed_ = true;
    err_ = w < 0 ? errno : EIO;
    errno = err_;
    return false;
  }
  if (len_ == 0) off_ = 0;
  return true;
}

bool OutputQueue::Drain(uint64_t deadlineNs) {
  for (;;) {
    if (!Pump()) return false;
    if (len_ == 0) return true;
    uint64_t now = MonoNs();
    if (now >= deadlineNs) break;
    pollfd p = {fd_, POLLOUT, 0};
    int ms = static_cast<int>((deadlineNs - now) / 1000000 + 1);
    if (poll(&p, 1, ms) < 0 && errno != EINTR) break;
  }
  cutBytes_ += len_;
  len_ = 0;
  return false;
}
