#include "client/wire.h"

#include <cstring>

#include "checksum.h"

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

int wire_buildProbe(uint8_t *out, uint32_t seq) {
  EncodeFixed32BE(out + kSeqOffset, seq);
  out[kChecksumOffset] = 0;
  out[kChecksumOffset + 1] = 0;
  out[kFlagOffset] = wire_sendFlag(eSend_Probe);
  uint16_t sum = in_cksum(out, kHeaderLen);
  memcpy(out + kChecksumOffset, &sum, 2);
  return kHeaderLen;
}

// True when no damage of the probe numbered `seq` that the checksum cannot
// see names a number from `lo` to `hi` below 2^31. Only pairs need trying:
// one inverted byte b changes its 16-bit word by 0xFF - 2b, odd, which the
// checksum always shows.
static bool probeSafe(uint32_t seq, uint64_t lo, uint64_t hi) {
  uint8_t pdu[kHeaderLen];
  wire_buildProbe(pdu, seq);
  for (int i = 0; i < kHeaderLen; i++) {
    for (int j = i + 1; j < kHeaderLen; j++) {
      pdu[i] = static_cast<uint8_t>(~pdu[i]);
      pdu[j] = static_cast<uint8_t>(~pdu[j]);
      const bool passes = in_cksum(pdu, kHeaderLen) == 0;
      const uint32_t named = DecodeFixed32BE(pdu + kSeqOffset);
      pdu[i] = static_cast<uint8_t>(~pdu[i]);
      pdu[j] = static_cast<uint8_t>(~pdu[j]);
      if (passes && named < 0x80000000u && named >= lo && named <= hi) return false;
    }
  }
  return true;
}

// The largest number at most x whose `bytes` lowest bytes each have their
// top bit set, so that inverting any of them lowers it; false for none.
static bool topBitsAtMost(uint32_t x, int bytes, uint32_t *out) {
  uint64_t r = x;
  for (int step = 0; step < 2 * bytes + 2; step++) {
    int low = -1;  // the highest of those bytes with its top bit clear
    for (int k = bytes - 1; k >= 0 && low < 0; k--) {
      if (((r >> (8 * k)) & 0x80) == 0) low = k;
    }
    if (low < 0) {
      *out = static_cast<uint32_t>(r);
      return true;
    }
    // Below r, the nearest candidate has every byte up to `low` at 0xFF
    // and one less in the bytes above.
    const uint64_t span = 1ull << (8 * (low + 1));
    if (r < span) return false;
    r = (r | (span - 1)) - span;
  }
  return false;
}

bool wire_probeSeq(uint32_t base, uint32_t next, uint32_t window, uint32_t *seq) {
  // The server stores whatever a PDU names from its `expected` (base up to
  // next) to a window past it.
  const uint64_t lo = base;
  const uint64_t hi = static_cast<uint64_t>(next) + window;
  // Nearest first: the numbers just below base, then those whose low
  // bytes all lower the number when inverted.
  static const uint32_t kNearest = 256;
  for (uint32_t d = 1; d <= kNearest && d <= base; d++) {
    if (probeSafe(base - d, lo, hi)) {
      *seq = base - d;
      return true;
    }
  }
  for (int bytes = 1; bytes <= 3 && base > 0; bytes++) {
    uint32_t s = 0;
    if (topBitsAtMost(base - 1, bytes, &s) && probeSafe(s, lo, hi)) {
      *seq = s;
      return true;
    }
  }
  // Numbers the server drops: damage brings them below 2^31 only by
  // inverting the top byte, far above any window near the start.
  for (uint32_t s : {0xFFFFFFFFu, 0x80808080u}) {
    if (probeSafe(s, lo, hi)) {
      *seq = s;
      return true;
    }
  }
  return false;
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
  // A copy, so the caller's backoff count survives.
  rttEstimator base = *rtt;
  rtt_resetBackoff(&base);
  // Rounds up: 1001 us waits 2 ms, never less than the timeout.
  uint64_t ms = (rtt_rtoUs(&base) + 999) / 1000;
  return ms < kEofMinWaitMs ? kEofMinWaitMs : ms;
}

uint64_t wire_eofNextWaitMs(uint64_t waitMs, uint64_t firstWaitMs) {
  uint64_t maxWaitMs = kEofMaxWaitFactor * firstWaitMs;
  return waitMs * 2 < maxWaitMs ? waitMs * 2 : maxWaitMs;
}
