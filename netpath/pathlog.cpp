#include "netpath/pathlog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksum.h"
#include "libvornex/dbg_print.h"
#include "netpath/control.h"
#include "netpath/livepath.h"
#include "pdu.h"

using vornex::dbg_print;

// Both names are four characters wide, so the trace columns line up.
static const char *kDirName[2] = {"UP  ", "DOWN"};

void pathTrace(vornex::FaultEngine &labels, int dir, const Fate &f, const uint8_t *head,
               size_t headLen, size_t len, uint64_t nowNs) {
  uint32_t seq = DecodeFixed32BEBounded(head, headLen, kSeqOffset);
  int flag = headLen > static_cast<size_t>(kFlagOffset) ? head[kFlagOffset] : 0;
  dbg_print(1, "%s MSG# %3u SEQ# %3u LEN %4u FLAGS %2d ", kDirName[dir], f.msgNum, seq,
            static_cast<unsigned>(len), flag);
  labels.printType(flag, head, headLen);
  static const char *kWhy[] = {"", "LIST", "LOSS", "BURST", "QUEUE FULL", "LINK DOWN"};
  if (f.dropped != eDrop_None) {
    dbg_print(1, " - DROPPED %s\n", kWhy[f.dropped]);
    return;
  }
  if (f.corrupted) dbg_print(1, " - FLIPPED BITS %zu", f.corruptIndex);
  if (f.undetected) dbg_print(1, " KEEPING THE CHECKSUM");
  if (f.redrawn) dbg_print(1, " - REDRAWN");
  if (f.duplicated) dbg_print(1, " - DUPLICATED");
  if (f.reordered) dbg_print(1, " - REORDERED");
  if (f.sendAtNs > nowNs) {
    dbg_print(1, " - DELAYED %.3f ms", static_cast<double>(f.sendAtNs - nowNs) / 1e6);
  }
  dbg_print(1, "\n");
}

// Room a datagram's line may take past kEventLineMax for the path's own
// members.
static const size_t kPathMembersMax = 48;

// Adds the path's members to the line eventlog_add just ended with "}\n".
static void pathAddMembers(eventLog *log, const Fate &f, bool badSum) {
  if (log->fd < 0 || log->failed || log->used < 2 || log->buf[log->used - 2] != '}') return;
  // One datagram is corrupted one way at most.
  char members[kPathMembersMax];
  snprintf(members, sizeof(members), "%s%s}\n", badSum ? ",\"sum\":\"bad\"" : "",
           f.undetected ? ",\"undetected\":true"
           : f.redrawn  ? ",\"redrawn\":true"
                        : "");
  size_t n = strlen(members);
  if (log->used - 2 + n > kEventLogBufferBytes) return;
  memcpy(log->buf + log->used - 2, members, n);
  log->used += n - 2;
}

void pathLogEvent(eventLog *log, int dir, const Fate &f, const uint8_t *head, size_t len,
                  uint64_t nowNs, bool badSum) {
  static const char *kDropWhy[] = {nullptr, "list", "loss", "burst", "queue", "down"};
  const char *fate = f.dropped != eDrop_None ? "dropped"
                     : f.corrupted           ? "corrupted"
                     : f.duplicated          ? "duplicated"
                     : f.sendAtNs > nowNs    ? "delayed"
                                             : "sent";
  uint64_t delayUs =
      f.dropped == eDrop_None && f.sendAtNs > nowNs ? (f.sendAtNs - nowNs) / 1000 : 0;
  eventRecord rec = {nowNs / 1000,
                     dir == eDir_Up ? eDir_ToServer : eDir_ToClient,
                     f.msgNum,
                     head,
                     len,
                     fate,
                     nullptr,
                     0,
                     delayUs,
                     f.corrupted ? static_cast<long>(f.corruptIndex) : -1,
                     kDropWhy[f.dropped],
                     0};
  bool members = f.undetected || f.redrawn || badSum;
  // The line and the members after it stay in one buffer.
  if (members && log->fd >= 0 &&
      log->used + kEventLineMax + kPathMembersMax > kEventLogBufferBytes && !eventlog_flush(log)) {
    return;
  }
  eventlog_add(log, &rec);
  if (members) pathAddMembers(log, f, badSum);
}

bool pathArrivedFailingSum(const uint8_t *data, size_t len) {
  return len >= static_cast<size_t>(kHeaderLen) && in_cksum(data, static_cast<int32_t>(len)) != 0;
}

void pathLogControl(eventLog *log, const char *from, const std::string &command, uint64_t nowNs) {
  if (log->failed) return;
  // Only the command is escaped; `from` goes in as it is and must be plain text such as "socket".
  std::string line = "{\"t\":" + std::to_string(nowNs / 1000) + ",\"control\":\"" +
                     JsonEscape(command) + "\",\"from\":\"" + from + "\"}\n";
  // A line larger than the whole buffer could not fit even after a flush, so it is left out
  // without marking the log failed.
  if (line.size() > kEventLogBufferBytes) return;
  // Makes room by flushing first. Sharing the log's buffer keeps this line in order with the
  // datagram records.
  if (log->used + line.size() > kEventLogBufferBytes && !eventlog_flush(log)) return;
  memcpy(log->buf + log->used, line.data(), line.size());
  log->used += line.size();
}

Fate pathDecide(LivePath *path, vornex::FaultEngine &labels, eventLog *log, int dir, uint8_t *data,
                size_t len, uint64_t nowNs) {
  uint8_t head[kPathTraceHead];
  size_t headLen = len < kPathTraceHead ? len : kPathTraceHead;
  bool tracing = vornex::dbg_getlevel() >= 1;
  if (tracing || log->fd >= 0) memcpy(head, data, headLen);
  // Whether it arrived failing its checksum, told before the path changes it.
  bool badSum = log->fd >= 0 && pathArrivedFailingSum(data, len);
  Fate f = path->Decide(dir, data, len, nowNs);
  if (tracing) pathTrace(labels, dir, f, head, headLen, len, nowNs);
  if (log->fd >= 0) {
    errno = 0;
    pathLogEvent(log, dir, f, head, len, nowNs, badSum);
  }
  return f;
}

void pathNoteControl(eventLog *log, const char *from, const std::string &command, uint64_t nowNs,
                     uint64_t startNs) {
  dbg_print(0, "** CONTROL at %.3f s (%s): %s **\n", static_cast<double>(nowNs - startNs) / 1e9,
            from, JsonEscape(command).c_str());
  if (log->fd >= 0) {
    errno = 0;
    pathLogControl(log, from, command, nowNs);
  }
}

void pathSummaryLine(const char *name, const DirCounters &s, uint32_t held) {
  uint64_t dropped = s.sendErrors;
  for (int w = eDrop_List; w < eDrop_Count; w++) dropped += s.dropped[w];
  double avg = s.forwarded > 0
                   ? static_cast<double>(s.delaySumNs) / static_cast<double>(s.forwarded) / 1e6
                   : 0.0;
  dbg_print(0,
            "  %s: received %llu forwarded %llu dropped %llu (list %llu, loss %llu, burst %llu, "
            "queue full %llu, link down %llu, send failed %llu) corrupted %llu duplicated %llu "
            "reordered %llu delayed on average %.3f ms held at exit %u\n",
            name, static_cast<unsigned long long>(s.received),
            static_cast<unsigned long long>(s.forwarded), static_cast<unsigned long long>(dropped),
            static_cast<unsigned long long>(s.dropped[eDrop_List]),
            static_cast<unsigned long long>(s.dropped[eDrop_Loss]),
            static_cast<unsigned long long>(s.dropped[eDrop_Burst]),
            static_cast<unsigned long long>(s.dropped[eDrop_Queue]),
            static_cast<unsigned long long>(s.dropped[eDrop_Down]),
            static_cast<unsigned long long>(s.sendErrors),
            static_cast<unsigned long long>(s.corrupted),
            static_cast<unsigned long long>(s.duplicated),
            static_cast<unsigned long long>(s.reordered), avg, held);
  dbg_print(0,
            "    checksum: %llu corrupted keeping it, %llu corruptions moved off a byte that "
            "would have made it pass\n",
            static_cast<unsigned long long>(s.undetected),
            static_cast<unsigned long long>(s.redrawn));
}

std::string pathControl(LivePath *path, const std::string &line, uint64_t nowNs, pathNoteFn note,
                        void *ctx) {
  bool changed = false;
  std::string refused;
  std::string answer = path->Control(line, nowNs, &changed, &refused);
  // A command that only shows the status neither changes nor refuses anything, so it leaves no
  // note and no trace.
  if (changed) {
    note(ctx, "socket", line, nowNs);
  } else if (!refused.empty()) {
    dbg_print(1, "** CONTROL refused: %s **\n", JsonEscape(refused).c_str());
  }
  return answer;
}

void pathRunScenario(LivePath *path, const char *program, const std::string &scenarioPath,
                     uint64_t nowNs, pathNoteFn note, void *ctx) {
  std::string command, refused;
  while (path->NextDueStep(nowNs, &command, &refused)) {
    if (refused.empty()) {
      note(ctx, "scenario", command, nowNs);
    } else {
      std::string where = scenarioPath;
      where += ':';
      where += refused;
      dbg_print(-1, "%s: %s\n", program, VisibleText(where).c_str());
    }
  }
}

// Room kept free in the buffer: the longest datagram line, or the longest
// control line (a command of kControlLineMax bytes, each escaped in six).
static const size_t kSpillRoom = 6 * kControlLineMax + 2 * kEventLineMax;
static_assert(kSpillRoom < kEventLogBufferBytes / 2, "the buffer holds many lines");

bool LiveEventLog::Open(const char *path, const char *program, const char *detailsJson) {
  if (!eventlog_open(&log_, path, program, detailsJson)) return false;
  if (!out_.Init(log_.fd)) {
    int e = errno;
    eventlog_close(&log_);
    errno = e;
    return false;
  }
  return true;
}

bool LiveEventLog::Move() {
  if (log_.used == 0) return true;
  if (!out_.Add(log_.buf, log_.used)) {
    if (out_.failed()) {
      errno = out_.error();
      return false;
    }
    droppedLines_ += static_cast<uint64_t>(std::count(log_.buf, log_.buf + log_.used, '\n'));
  }
  log_.used = 0;
  return true;
}

bool LiveEventLog::Spill() {
  if (log_.fd < 0) return true;
  if (log_.used + kSpillRoom > kEventLogBufferBytes) return Move();
  return true;
}

bool LiveEventLog::Pump() {
  if (log_.fd < 0) return true;
  if (!out_.Pump()) return false;
  return true;
}

bool LiveEventLog::Close(uint64_t deadlineNs) {
  if (log_.fd < 0) return true;
  bool ok = Move();
  int e = errno;
  if (ok && !out_.Drain(deadlineNs) && out_.failed()) {
    ok = false;
    e = out_.error();
  }
  // Nothing is left in the buffer: this only closes the file.
  if (!eventlog_close(&log_) && ok) {
    ok = false;
    e = errno;
  }
  errno = ok ? 0 : e;
  return ok;
}
