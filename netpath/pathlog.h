// What the path writes about each datagram it decides: one trace line in the
// library's format (at debug level 1) and one event-log record, and the
// event log's record of a change made while running. The proxy, the link
// and the simulator all write through these, so their outputs read alike.

#ifndef VORNEX_NETPATH_PATHLOG_H_
#define VORNEX_NETPATH_PATHLOG_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/eventlog.h"
#include "libvornex/FaultEngine.h"
#include "netpath/control.h"
#include "netpath/impair.h"
#include "netpath/outqueue.h"

// Header bytes a trace line reads.
static const size_t kPathTraceHead = 16;

// Prints the trace line of a datagram of direction `dir` (0 up, 1 down) whose
// first `headLen` bytes, as it arrived, are at `head`; `labels` names its
// flag. Nothing is printed below debug level 1.
void pathTrace(vornex::FaultEngine &labels, int dir, const Fate &f, const uint8_t *head,
               size_t headLen, size_t len, uint64_t nowNs);

// Adds the event-log line of the same datagram to `log`. A datagram both
// corrupted and duplicated, say, is logged as corrupted; its delay is given
// whatever its fate; one corrupted keeping the checksum adds
// "undetected":true, one whose drawn byte was refused "redrawn":true, one
// that arrived failing its checksum (`badSum`) "sum":"bad". Check
// log->failed afterwards.
void pathLogEvent(eventLog *log, int dir, const Fate &f, const uint8_t *head, size_t len,
                  uint64_t nowNs, bool badSum = false);

// True when the `len` bytes at `data`, as they arrived, hold a whole PDU
// header and fail the Internet checksum: the "sum":"bad" of the event log.
bool pathArrivedFailingSum(const uint8_t *data, size_t len);

// Adds {"t":...,"control":"...","from":"..."} for a change of the settings,
// in order with the datagrams' lines. Check log->failed afterwards.
void pathLogControl(eventLog *log, const char *from, const std::string &command, uint64_t nowNs);

class LivePath;

// Decides through `path` the fate of a datagram of direction `dir`, `len`
// bytes at `data`, arriving at `nowNs`; writes its trace line (labelled by
// `labels`) and, when `log` is open, its event-log record, both of the
// header as it arrived. Check log->failed afterwards: errno tells why.
Fate pathDecide(LivePath *path, vornex::FaultEngine &labels, eventLog *log, int dir, uint8_t *data,
                size_t len, uint64_t nowNs);

// Prints the "** CONTROL **" trace line of a change made by `from` at `nowNs`
// into a run started at `startNs`, and adds its record to `log` when open.
// Check log->failed afterwards: errno tells why.
void pathNoteControl(eventLog *log, const char *from, const std::string &command, uint64_t nowNs,
                     uint64_t startNs);

// What a program does with a change of its path's settings made by `from`
// ("socket" or "scenario") at `nowNs`: note(ctx, from, command, nowNs).
typedef void (*pathNoteFn)(void *ctx, const char *from, const std::string &command, uint64_t nowNs);

// Answers control command `line` at `nowNs` through `path`, in one line of
// JSON. A change goes to `note`; a refusal is traced with its reason.
std::string pathControl(LivePath *path, const std::string &line, uint64_t nowNs, pathNoteFn note,
                        void *ctx);

// Puts in force the scenario steps due by `nowNs`, each through `note`. A
// step that fails is reported as "PROGRAM: SCENARIO:LINE: reason".
void pathRunScenario(LivePath *path, const char *program, const std::string &scenarioPath,
                     uint64_t nowNs, pathNoteFn note, void *ctx);

// Prints the summary line of one direction named `name`: what it received,
// forwarded, dropped (by reason), corrupted, duplicated and reordered, the
// average delay and the `held` packets still waiting; then a line of the
// corruptions that kept the checksum and of those redrawn.
void pathSummaryLine(const char *name, const DirCounters &s, uint32_t held);

// The event log of a running path (proxy, link), written without ever
// waiting: lines are built in log()'s buffer as everywhere, and handed to an
// OutputQueue before the buffer could fill, so eventlog_add never writes
// itself. A reader that falls behind loses whole buffers of lines, counted.
class LiveEventLog {
 public:
  LiveEventLog() = default;
  ~LiveEventLog() { Close(0); }
  LiveEventLog(const LiveEventLog &) = delete;
  LiveEventLog &operator=(const LiveEventLog &) = delete;

  // Opens the log as eventlog_open does. Returns false with errno set.
  bool Open(const char *path, const char *program, const char *detailsJson);

  bool open() const { return log_.fd >= 0; }
  eventLog *log() { return &log_; }

  // To be called before each line is added (pathDecide, pathNoteControl):
  // makes room in the buffer. Returns false when writing failed (errno set).
  bool Spill();

  // Writes what the file takes now; false when writing failed.
  bool Pump();

  // Hands every line on, writes them waiting at most until `deadlineNs`
  // (CLOCK_MONOTONIC), and closes the log. Returns false with errno set when
  // a write or the close failed.
  bool Close(uint64_t deadlineNs);

  // Lines lost whole to a reader that was behind, and their bytes; bytes
  // given up on at the close.
  uint64_t droppedLines() const { return droppedLines_; }
  uint64_t droppedBytes() const { return out_.droppedBytes(); }
  uint64_t cutBytes() const { return out_.cutBytes(); }

 private:
  bool Move();

  eventLog log_ = {-1, nullptr, 0, false};
  OutputQueue out_;
  uint64_t droppedLines_ = 0;
};

#endif  // VORNEX_NETPATH_PATHLOG_H_
