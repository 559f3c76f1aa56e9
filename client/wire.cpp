#include "client/wire.h"

flag_t wire_sendFlag(eSendKind_t kind) {
  switch (kind) {
    case eSend_New:
      return FLAG_DATA;
    case eSend_Timeout:
      return FLAG_TIMEOUT_RESENT;
    case eSend_Resent:
    case eSend_Probe:
      break;
  }
  return FLAG_RESENT;
}

const char *wire_causeName(eSendCause_t cause) {
  static const char *const kWhy[] = {"window", "srej",  "rr",     "rr_gap", "timeout",
                                     "quiet",  "dense", "copies", "tail"};
  unsigned i = static_cast<unsigned>(cause);
  return i < sizeof(kWhy) / sizeof(kWhy[0]) ? kWhy[i] : "window";
}

uint32_t wire_copyNumber(wireCopies *c, eSendKind_t kind, uint32_t seq) {
  if (kind != eSend_Timeout && c->count > 0 && c->seq == seq && c->kind == kind) {
    return ++c->count;
  }
  c->seq = seq;
  c->kind = kind;
  c->count = 1;
  return 0;
}

uint64_t wire_eofFirstWaitMs(const rttEstimator *rtt) {
  rttEstimator base = *rtt;
  rtt_resetBackoff(&base);
  uint64_t ms = (rtt_rtoUs(&base) + 999) / 1000;
  return ms < kEofMinWaitMs ? kEofMinWaitMs : ms;
}

uint64_t wire_eofNextWaitMs(uint64_t waitMs, uint64_t firstWaitMs) {
  uint64_t maxWaitMs = kEofMaxWaitFactor * firstWaitMs;
  return waitMs * 2 < maxWaitMs ? waitMs * 2 : maxWaitMs;
}
