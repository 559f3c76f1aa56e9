#include "libvornex/MsgEvents/statTally.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "libvornex/dbg_print.h"
#include "libvornex/errline.h"
#include "pdu.h"

namespace vornex {

static const char *__classname = "statTally";
static const char *kUnit = "libvornex/MsgEvents/statTally";

statTally::statTally() : seqTotal(0), seqUnique(0) { seqRuns.reserve(64); }

statTally::~statTally() { statTally::report(); }

int statTally::run(void **msgData, unsigned long *msgLen, unsigned int /*msgNum*/,
                   bool /*runFlag*/) {
  if (msgData == nullptr || *msgData == nullptr || msgLen == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "NULL Pointer\n", static_cast<unsigned>(getpid()), kUnit,
              static_cast<unsigned>(__LINE__), "run");
    return -1;
  }
  // A datagram shorter than four bytes: the missing bytes count as zero.
  uint32_t seq = DecodeFixed32BEBounded(static_cast<const uint8_t *>(*msgData), *msgLen, 0);
  seqTotal++;
  if (addSeq(seq)) seqUnique++;
  return eMsgEvent_Unchanged;
}

bool statTally::addSeq(uint32_t seq) {
  // The common case: the number right after the newest run.
  if (!seqRuns.empty() && seqRuns.back().second != UINT32_MAX && seqRuns.back().second + 1 == seq) {
    seqRuns.back().second = seq;
    return true;
  }
  // First run starting above seq; the one before it may hold seq.
  auto next = std::upper_bound(
      seqRuns.begin(), seqRuns.end(), seq,
      [](uint32_t v, const std::pair<uint32_t, uint32_t> &run) { return v < run.first; });
  bool joinsPrev = false;
  if (next != seqRuns.begin()) {
    auto prev = next - 1;
    if (seq <= prev->second) return false;
    joinsPrev = prev->second + 1 == seq;
  }
  bool joinsNext = next != seqRuns.end() && seq != UINT32_MAX && seq + 1 == next->first;
  if (joinsPrev && joinsNext) {
    (next - 1)->second = next->second;
    seqRuns.erase(next);
  } else if (joinsPrev) {
    (next - 1)->second = seq;
  } else if (joinsNext) {
    next->first = seq;
  } else {
    seqRuns.insert(next, std::make_pair(seq, seq));
  }
  return true;
}

int statTally::report() {
  // Printed whatever the level, on the library's output.
  dbg_flush();
  dbg_print(-1,
            "======== SeqNo Report ========\n"
            "  Msgs (Total)       : %5lu\n"
            "  Msgs (Unique SeqNo): %5lu\n"
            "==============================\n",
            static_cast<unsigned long>(seqTotal), static_cast<unsigned long>(seqUnique));
  return 0;
}

const char *statTally::getName() { return __classname; }

}  // namespace vornex
