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
// "undetected":true, one whose drawn byte was refused "redrawn":true. Check
// log->failed afterwards.
void pathLogEvent(eventLog *log, int dir, const Fate &f, const uint8_t *head, size_t len,
                  uint64_t nowNs);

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

#endif  // VORNEX_NETPATH_PATHLOG_H_
