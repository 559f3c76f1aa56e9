// The event log: one JSON object per line for every datagram a program
// sends or receives, for vornex-plot and for people (docs/events.md).
//
// The first line names the format and its version and describes the run;
// each later line is one datagram, with its time on the monotonic clock in
// microseconds, so the logs of programs on one machine line up. Lines are
// built in a buffer allocated once when the log is opened and written out
// when the buffer fills and when the log is closed: logging a datagram
// never allocates and costs no system call of its own.

#ifndef VORNEX_CLIENT_EVENTLOG_H_
#define VORNEX_CLIENT_EVENTLOG_H_

#include <cstddef>
#include <cstdint>

// Version of the format, on the first line as "vornex_events".
static const int kEventLogVersion = 1;
// Buffer of lines kept before a write; one line takes at most kEventLineMax.
static const size_t kEventLogBufferBytes = 262144;  // 256 KiB
static const size_t kEventLineMax = 512;
// The 32-bit number RR, SREJ, EOF and file-name answers carry after the header.
static const int kEventNumberOffset = 7;

// Direction of a datagram: toward the server, or toward the client.
enum eEventDir_t { eDir_ToServer = 0, eDir_ToClient = 1 };

// One datagram. Strings are static texts ("sent", "srej", ...); a null
// string, or a zero for msg, copy, delayUs, cwnd, and -1 for byteAt leaves
// the field out. Of `pdu`, the header and the 4 bytes after it are read (fewer
// when `len` is shorter).
struct eventRecord {
  uint64_t tUs;  // monotonic time
  eEventDir_t dir;
  uint32_t msg;        // the library's MSG# of a datagram sent through it
  const uint8_t *pdu;  // the datagram as built (its header and number are read from it)
  size_t len;
  const char *fate;  // sent, received, dropped, corrupted, duplicated, delayed
  const char *why;   // a resend or probe's reason: srej, rr, rr_gap, timeout, probe
  uint32_t copy;     // 2, 3, ... for back-to-back copies of one resend
  uint64_t delayUs;  // how long a delayed datagram was held
  long byteAt;       // offset of the byte a corruption changed
  const char *drop;  // why a dropped one was: list, loss, burst, queue
  uint32_t cwnd;     // the sender's congestion window when it sent this
};

struct eventLog {
  int fd;  // -1 when closed
  char *buf;
  size_t used;
  bool failed;  // a write failed; later lines are dropped
};

// Opens (creates or truncates) `path` and writes the first line: the format
// version, `program` and `detailsJson` (further members, "" for none, e.g.
// "\"window\":5"). Returns false with errno set when the file cannot be
// opened; the log then stays closed.
bool eventlog_open(eventLog *log, const char *path, const char *program, const char *detailsJson);

// Appends one datagram's line; does nothing when the log is closed.
void eventlog_add(eventLog *log, const eventRecord *rec);

// Writes out what is buffered. Returns false when a write failed (now or
// before).
bool eventlog_flush(eventLog *log);

// Flushes, closes the file and frees the buffer. Returns eventlog_flush's result.
bool eventlog_close(eventLog *log);

// The name the trace gives a flag ("DATA", "RR", "SREJ", ...), "FLAG" when unknown.
const char *eventlog_flagName(int flag);

#endif  // VORNEX_CLIENT_EVENTLOG_H_
