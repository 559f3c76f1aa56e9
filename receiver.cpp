#include "receiver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

void receiver_init(receiver_t *r, queue_t *buffer) {
  r->state = eRecv_InOrder;
  r->expected = 0;
  r->highest = 0;
  r->buffer = buffer;
}

bool receiver_wantsPDU(const receiver_t *r) { return r->state != eRecv_Flushing; }

static int passInOrder(receiver_t *r, uint32_t seq, uint8_t *data, int len, const receiverIO *io) {
  flag_t reply = FLAG_RR;
  if (seq == r->expected) {
    if (!io->writeData(io->ctx, data, len)) return eRecvPass_WriteFailed;
    r->highest = seq;
    r->expected++;
  } else if (seq > r->expected) {
    buffer_start(r->buffer, r->expected);
    buffer_put(r->buffer, seq, data, len);
    r->highest = seq;
    reply = FLAG_SREJ;
    r->state = eRecv_Buffering;
  }
  io->sendReply(io->ctx, reply, r->expected);
  return eRecvPass_Next;
}

static int passBuffering(receiver_t *r, uint32_t seq, uint8_t *data, int len,
                         const receiverIO *io) {
  if (seq == r->expected) {
    if (!io->writeData(io->ctx, data, len)) return eRecvPass_WriteFailed;
    if (circular_peek(r->buffer, -1, nullptr, nullptr) != -1 &&
        static_cast<uint32_t>(circular_peek(r->buffer, -1, nullptr, nullptr)) == seq) {
      circular_dequeue(r->buffer, nullptr, nullptr);
    }
    r->expected++;
    r->state = eRecv_Flushing;
  } else if (seq < r->expected) {
    io->sendReply(io->ctx, FLAG_RR, r->expected);
  } else {
    buffer_put(r->buffer, seq, data, len);
    r->highest = seq;
  }
  return eRecvPass_Next;
}

static int passFlushing(receiver_t *r, const receiverIO *io) {
  uint8_t *slotData = nullptr;
  int slotLen = 0;
  bool stoppedAtGap = false;
  for (;;) {
    int position = circular_dequeue(r->buffer, &slotData, &slotLen);
    if (position == -1) break;
    if (static_cast<uint32_t>(position) != r->expected || slotLen == -1) {
      stoppedAtGap = slotLen == -1;
      break;
    }
    if (!io->writeData(io->ctx, slotData, slotLen)) return eRecvPass_WriteFailed;
    r->expected++;
  }
  if (r->expected < r->highest && stoppedAtGap) {
    io->sendReply(io->ctx, FLAG_SREJ, r->expected);
    io->sendReply(io->ctx, FLAG_RR, r->expected);
    r->state = eRecv_Buffering;
  } else {
    io->sendReply(io->ctx, FLAG_RR, r->expected);
    r->state = eRecv_InOrder;
  }
  return eRecvPass_Next;
}

int receiver_pass(receiver_t *r, int seq, flag_t flag, uint8_t *data, int len,
                  const receiverIO *io) {
  if (r->state == eRecv_Flushing) return passFlushing(r, io);
  if (seq < 0) return eRecvPass_Next;
  if (flag == FLAG_EOF) return eRecvPass_EOF;
  if (r->state == eRecv_InOrder) return passInOrder(r, static_cast<uint32_t>(seq), data, len, io);
  return passBuffering(r, static_cast<uint32_t>(seq), data, len, io);
}

void receiver_unwritten(const receiver_t *r, uint32_t *missing, uint32_t *buffered) {
  *missing = 0;
  *buffered = 0;
  if (r->state != eRecv_Buffering) return;
  queue_t *q = r->buffer;
  // A PDU too far ahead to be held still set `highest`.
  uint32_t top = r->highest;
  if (q->tail > q->head && q->tail - 1 > top) top = q->tail - 1;
  if (top < r->expected) return;
  uint32_t from = q->head > r->expected ? q->head : r->expected;
  for (uint32_t at = from; at < q->tail && at <= top; at++) {
    int len = -1;
    circular_peek(q, static_cast<int>(at), nullptr, &len);
    if (len != -1) (*buffered)++;
  }
  *missing = top - r->expected + 1 - *buffered;
}

bool parseFilenameRequest(const uint8_t *payload, int len, fnameRequest_t *out) {
  memset(out, 0, sizeof(*out));
  if (len <= kReqNameOffset) return false;
  out->windowSize = DecodeFixed32BE(payload + kReqWindowOffset);
  out->bufferSize = DecodeFixed16BE(payload + kReqBufferOffset);
  if (out->windowSize == 0) {
    out->err = EINVAL;
    return true;
  }
  if (queue_bytes(out->windowSize, out->bufferSize) > kMaxBufferBytes) {
    out->err = ENOMEM;
    return true;
  }
  int nameLen = len - kReqNameOffset;
  if (payload[len - 1] == '\0') nameLen--;
  if (nameLen > kMaxNameLen) {
    out->err = ENAMETOOLONG;
    return true;
  }
  memcpy(out->name, payload + kReqNameOffset, static_cast<size_t>(nameLen));
  return true;
}

bool isRepeatedRequest(const uint8_t *request, int requestLen, flag_t flag, const uint8_t *data,
                       int len) {
  return flag == FLAG_FNAME && requestLen > 0 && len == requestLen &&
         memcmp(data, request, static_cast<size_t>(len)) == 0;
}

// True when a component of the name is "..".
static bool hasDotDot(const char *name) {
  const char *s = name;
  for (;;) {
    const char *e = strchr(s, '/');
    size_t n = e != nullptr ? static_cast<size_t>(e - s) : strlen(s);
    if (n == 2 && s[0] == '.' && s[1] == '.') return true;
    if (e == nullptr) return false;
    s = e + 1;
  }
}

// How a client's file is opened: created if missing, never truncated before
// it is known to be ours, and without waiting (a FIFO with no reader fails
// at once with ENXIO instead of blocking the child in its open).
static const int kOpenFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Makes a freshly opened descriptor the one writer of its file, or refuses
// it: not a regular file (EINVAL), a file with more than one hard link, whose
// other names may lie anywhere (EMLINK), or one another writer holds
// (EBUSY). Only then is it truncated. Closes fd and returns -1 with errno set
// on refusal, else returns fd.
static int claimFile(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  bool statFailed = fstat(fd, &st) != 0;
  if (statFailed || !S_ISREG(st.st_mode)) {
    err = statFailed ? errno : EINVAL;
  } else if (st.st_nlink > 1) {
    err = EMLINK;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, O_WRONLY) != 0) {
    err = errno;
  }
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}

// Without openat2 (kernels before 5.6, and sandboxes or checkers that do not
// know the call and answer ENOSYS): walks the name one component at a time
// and follows no symbolic link at all, which is stricter than
// RESOLVE_BENEATH and so never leaves `dirfd` either.
static int openBeneathByWalk(int dirfd, const char *name) {
  int dir = dirfd;
  int fd = -1;
  for (const char *s = name;;) {
    const char *slash = strchr(s, '/');
    size_t n = slash != nullptr ? static_cast<size_t>(slash - s) : strlen(s);
    char part[NAME_MAX + 1];
    if (n > NAME_MAX) {
      errno = ENAMETOOLONG;
      fd = -1;
      break;
    }
    memcpy(part, s, n);
    part[n] = '\0';
    if (slash == nullptr) {
      fd = openat(dir, part, kOpenFlags | O_NOFOLLOW, 0700);
      break;
    }
    s = slash + 1;
    if (n == 0 || strcmp(part, ".") == 0) continue;
    fd = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno == ENOTDIR && fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      errno = ELOOP;  // a link where a folder was named
    }
    if (fd < 0) break;
    if (dir != dirfd) close(dir);
    dir = fd;
  }
  int saved = errno;
  if (dir != dirfd) close(dir);
  errno = saved == ELOOP ? EACCES : saved;
  return fd;
}

int openBeneath(int dirfd, const char *name) {
  if (name[0] == '/' || hasDotDot(name)) {
    errno = EACCES;
    return -1;
  }
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = kOpenFlags;
  how.mode = 0700;
  how.resolve = RESOLVE_BENEATH;
  long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof(how));
  if (fd < 0 && errno == ENOSYS) return claimFile(openBeneathByWalk(dirfd, name));
  if (fd < 0 && errno == EXDEV) errno = EACCES;
  return claimFile(static_cast<int>(fd));
}
