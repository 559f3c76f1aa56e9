/*
 * Formats datagram records as JSON lines in a memory buffer and writes them to a file in large
 * batches. Opening allocates the buffer and places the describing line in it, so nothing reaches
 * the file until a flush. Adding a line flushes first when room runs short, and closing flushes
 * the rest. The descriptor and the failure flag, kept in the log, gate the later calls: after one
 * failed write, new lines are discarded until the log is opened again.
 */
#include "client/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdu.h"
#include "util/monoclock.h"

// Paired flags share a name, so only the numeric flag logged beside it tells them apart.
const char *eventlog_flagName(int flag) {
  switch (flag) {
    case FLAG_SETUP:
      return "SETUP";
    case FLAG_SETUP_RESP:
      return "SETUP_RESP";
    case FLAG_DATA:
    case FLAG_DATA2:
      return "DATA";
    case FLAG_RESENT:
    case FLAG_RESENT2:
      return "RESENT";
    case FLAG_RR:
      return "RR";
    case FLAG_SREJ:
      return "SREJ";
    case FLAG_TIMEOUT_RESENT:
    case FLAG_TIMEOUT_RESENT2:
      return "TIMEOUT_RESENT";
    case FLAG_FNAME:
      return "FNAME";
    case FLAG_FNAME_RESP:
      return "FNAME_RESP";
    case FLAG_EOF:
      return "EOF";
    case FLAG_EOF_ACK:
      return "EOF_ACK";
    default:
      return "FLAG";
  }
}

// Writes all of [p, p+n); false on a failed write.
static bool writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure; retrying it could loop forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool eventlog_open(eventLog *log, const char *path, const char *program, const char *detailsJson) {
  return eventlog_openAs(log, path, program, static_cast<int>(getpid()), "monotonic", MonoUs(),
                         detailsJson);
}

bool eventlog_openAs(eventLog *log, const char *path, const char *program, int pid,
                     const char *clock, uint64_t nowUs, const char *detailsJson) {
  // Set before anything can fail, so a failed open leaves a log that add, flush and close accept
  // as closed.
  log->fd = -1;
  log->buf = nullptr;
  log->used = 0;
  log->failed = false;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  log->buf = static_cast<char *>(malloc(kEventLogBufferBytes));
  if (log->buf == nullptr) {
    close(fd);
    // Assigned after close(), which may itself change errno.
    errno = ENOMEM;
    return false;
  }
  // Stored only once the buffer exists, so a descriptor of 0 or more implies a usable buffer.
  log->fd = fd;
  int n = snprintf(log->buf, kEventLineMax,
                   "{\"vornex_events\":%d,\"program\":\"%s\",\"pid\":%d,\"clock\":\"%s\","
                   "\"unit\":\"us\",\"t\":%" PRIu64 "%s%s}\n",
                   kEventLogVersion, program, pid, clock, nowUs, detailsJson[0] != '\0' ? "," : "",
                   detailsJson);
  // snprintf returns the length it wanted, so 512 or more means the line was cut; it is then left
  // out whole and the open still succeeds.
  if (n < 0 || static_cast<size_t>(n) >= kEventLineMax) n = 0;
  log->used = static_cast<size_t>(n);
  return true;
}

void eventlog_add(eventLog *log, const eventRecord *rec) {
  if (log->fd < 0 || log->failed) return;
  // Reserves a full line in advance: once used passes 261632 (262144 - 512), the buffer is emptied
  // first.
  if (log->used + kEventLineMax > kEventLogBufferBytes && !eventlog_flush(log)) return;
  const uint8_t *p = rec->pdu;
  size_t len = rec->len;
  uint32_t seq = DecodeFixed32BEBounded(p, len, kSeqOffset);
  // A datagram too short to hold a flag is logged as -1, named "FLAG".
  int flag = len > static_cast<size_t>(kFlagOffset) ? p[kFlagOffset] : -1;
  char *out = log->buf + log->used;
  size_t room = kEventLineMax;
  size_t at = 0;
  // Each piece is bounded; a piece that does not fit is cut and the line
  // still ends in "}\n" below, inside the room reserved for it.
  auto put = [&](int n) {
    if (n > 0) at += static_cast<size_t>(n);
    // Three bytes stay back for '}', '\n' and snprintf's terminator, so at never passes 509.
    if (at > room - 3) at = room - 3;
  };
  put(snprintf(out + at, room - at, "{\"t\":%" PRIu64 ",\"dir\":\"%s\"", rec->tUs,
               rec->dir == eDir_ToServer ? "c2s" : "s2c"));
  if (rec->msg != 0) put(snprintf(out + at, room - at, ",\"msg\":%" PRIu32, rec->msg));
  put(snprintf(out + at, room - at, ",\"seq\":%" PRIu32 ",\"flag\":%d,\"name\":\"%s\",\"len\":%zu",
               seq, flag, eventlog_flagName(flag), len));
  // The number ends at byte 11 (7 + 4); shorter datagrams get no "n".
  if ((flag == FLAG_RR || flag == FLAG_SREJ) &&
      len >= static_cast<size_t>(kEventNumberOffset) + 4) {
    put(snprintf(out + at, room - at, ",\"n\":%" PRIu32, DecodeFixed32BE(p + kEventNumberOffset)));
  }
  put(snprintf(out + at, room - at, ",\"fate\":\"%s\"", rec->fate != nullptr ? rec->fate : "sent"));
  if (rec->why != nullptr) put(snprintf(out + at, room - at, ",\"why\":\"%s\"", rec->why));
  if (rec->copy != 0) put(snprintf(out + at, room - at, ",\"copy\":%" PRIu32, rec->copy));
  if (rec->delayUs != 0) {
    put(snprintf(out + at, room - at, ",\"delay_us\":%" PRIu64, rec->delayUs));
  }
  if (rec->byteAt >= 0) put(snprintf(out + at, room - at, ",\"byte\":%ld", rec->byteAt));
  if (rec->drop != nullptr) put(snprintf(out + at, room - at, ",\"drop\":\"%s\"", rec->drop));
  if (rec->cwnd != 0) put(snprintf(out + at, room - at, ",\"cwnd\":%" PRIu32, rec->cwnd));
  out[at++] = '}';
  out[at++] = '\n';
  log->used += at;
}

bool eventlog_flush(eventLog *log) {
  if (log->fd < 0) return !log->failed;
  if (log->used > 0 && !log->failed) {
    if (!writeAll(log->fd, log->buf, log->used)) log->failed = true;
  }
  // Emptied even after a failure, dropping the unwritten lines.
  log->used = 0;
  return !log->failed;
}

bool eventlog_close(eventLog *log) {
  bool ok = eventlog_flush(log);
  // An error from close() also makes the result false, even if the flush succeeded.
  if (log->fd >= 0 && close(log->fd) != 0) ok = false;
  log->fd = -1;
  free(log->buf);
  log->buf = nullptr;
  return ok;
}
