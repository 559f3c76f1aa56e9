#include "client/cc.h"

#include <algorithm>
#include <cstring>

static const uint64_t kUsPerSecond = 1000000;
static const uint64_t kNsPerUs = 1000;
static const uint64_t kPct = 100;
// The probe cycle's pacing gains, percent: probe for more rate, give the
// queue that made back, then cruise.
static const uint64_t kCycleGainPct[kCcCycleLength] = {125, 75, 100, 100, 100, 100, 100, 100};
// The cycle begins cruising: a probe comes only once the estimate settled.
static const int kCycleFirstIndex = 2;

const char *cc_name(eCcAlgo_t algo) {
  switch (algo) {
    case eCc_Fixed:
      return "fixed";
    case eCc_Bbr:
      return "bbr";
    case eCc_Reno:
      return "reno";
  }
  return "fixed";
}

bool cc_parse(const char *name, eCcAlgo_t *algo) {
  for (eCcAlgo_t a : {eCc_Fixed, eCc_Bbr, eCc_Reno}) {
    if (strcmp(name, cc_name(a)) == 0) {
      *algo = a;
      return true;
    }
  }
  return false;
}

static uint32_t clampCwnd(const ccState *c, uint64_t cwnd) {
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(c->window, cwnd)));
}

void cc_init(ccState *c, eCcAlgo_t algo, uint32_t window, const rttEstimator *rtt, uint64_t nowUs) {
  c->algo = algo;
  c->window = window < 1 ? 1 : window;
  c->deliveredAt.assign(c->window, 0);
  c->deliveredTimeAt.assign(c->window, nowUs);
  c->firstSentAt.assign(c->window, nowUs);
  c->sentAt.assign(c->window, nowUs);
  c->sentHow.assign(c->window, eCcSent_Clean);
  c->sentInFlight.assign(c->window, 0);
  c->delivered = 0;
  c->deliveredUs = nowUs;
  c->firstSentUs = nowUs;
  std::fill(c->bwRound, c->bwRound + kCcBwRounds, 0);
  c->bwRounds = 0;
  c->roundSampled = false;
  c->btlBw = 0;
  c->lastRttUs = 0;
  c->sampledRound = 0;
  c->roundMinRttUs = 0;
  c->minRttUs = rtt->samples > 0 ? rtt->srttUs : 0;
  c->minRttAtUs = nowUs;
  c->rounds = 0;
  c->nextRoundDelivered = 0;
  c->fullBw = 0;
  c->fullBwRounds = 0;
  c->fullPipe = false;
  c->calm = true;
  c->cycleIndex = kCycleFirstIndex;
  c->cycleStartUs = nowUs;
  c->lastRateSample = 0;
  c->priorCwnd = 0;
  c->inflightHi = 0;
  c->ssthresh = c->window;
  c->ackCredit = 0;
  c->recoverUntil = 0;
  c->losses = 0;
  c->cuts = 0;
  c->srttUs = rtt->srttUs;
  switch (algo) {
    case eCc_Fixed:
      c->phase = eCcPhase_Open;
      c->cwnd = c->window;
      break;
    case eCc_Bbr:
      c->phase = eCcPhase_Startup;
      c->cwnd = clampCwnd(c, kCcInitialCwnd);
      break;
    case eCc_Reno:
      c->phase = eCcPhase_Slow;
      c->cwnd = clampCwnd(c, kCcRenoInitialCwnd);
      break;
  }
}

void cc_onSent(ccState *c, uint32_t seq, uint32_t inFlight, eCcSent_t how, uint64_t nowUs) {
  if (inFlight == 0) {
    // After a quiet spell, rates are measured from this sending on.
    c->firstSentUs = nowUs;
    c->deliveredUs = nowUs;
  }
  uint32_t slot = seq % c->window;
  c->deliveredAt[slot] = c->delivered;
  c->deliveredTimeAt[slot] = c->deliveredUs;
  c->firstSentAt[slot] = c->firstSentUs;
  c->sentAt[slot] = nowUs;
  c->sentHow[slot] = static_cast<uint8_t>(how);
  c->sentInFlight[slot] = inFlight;
}

// The path's capacity in PDUs: the bottleneck rate times the least round
// trip; 0 before either is known.
static uint64_t bdpPdus(const ccState *c) {
  return c->btlBw * c->minRttUs / (kUsPerSecond * kCcRateScale);
}

static uint64_t bbrPacingGainPct(const ccState *c) {
  switch (c->phase) {
    case eCcPhase_Startup:
      return c->calm ? kCcCalmStartupGainPct : kCcStartupGainPct;
    case eCcPhase_Drain:
      return kCcDrainGainPct;
    default:
      return kCycleGainPct[c->cycleIndex];
  }
}

// True in startup when gaps at the receiver left the last round trips
// without a rate sample: the window then grows with what is acknowledged,
// and the pace with the window, as in slow start.
static bool startupBlind(const ccState *c) {
  return c->phase == eCcPhase_Startup && c->rounds > c->sampledRound + 1;
}

// Moves through startup, drain and the probe cycle.
static void bbrAdvancePhase(ccState *c, uint32_t inFlight, uint64_t nowUs) {
  const uint64_t bdp = bdpPdus(c);
  if (c->phase == eCcPhase_Startup && c->fullPipe) c->phase = eCcPhase_Drain;
  if (c->phase == eCcPhase_Drain && inFlight <= bdp) {
    c->phase = eCcPhase_Probe;
    c->cycleIndex = kCycleFirstIndex;
    c->cycleStartUs = nowUs;
  }
  if (c->phase != eCcPhase_Probe) return;
  bool longEnough = nowUs - c->cycleStartUs > c->minRttUs;
  // The phase that gives the queue back ends as soon as it is gone.
  bool drained = kCycleGainPct[c->cycleIndex] < kPct && inFlight <= bdp;
  if (longEnough || drained) {
    c->cycleIndex = (c->cycleIndex + 1) % kCcCycleLength;
    c->cycleStartUs = nowUs;
  }
}

static void bbrOnAck(ccState *c, uint32_t acked, uint32_t latest, bool roundStart,
                     uint32_t inFlight, bool appLimited, uint64_t nowUs) {
  // The delivery rate since `latest` was sent: what was acknowledged since,
  // over the longer of the time its sending took and the time the
  // acknowledgements took. A sample over less than the least round trip
  // comes from replies bunched up on the way (or read late) and is dropped.
  //
  // A PDU resent, or first sent while the receiver waited on a resend,
  // gives none: the receiver acknowledges nothing behind a gap, so when one
  // closes, PDUs that arrived over many round trips are acknowledged at once.
  uint32_t slot = latest % c->window;
  uint64_t sendElapsed = c->sentAt[slot] - c->firstSentAt[slot];
  uint64_t ackElapsed = nowUs - c->deliveredTimeAt[slot];
  uint64_t interval = std::max(sendElapsed, ackElapsed);
  uint64_t count = c->delivered - c->deliveredAt[slot];
  c->firstSentUs = c->sentAt[slot];
  if (roundStart && c->roundSampled) {
    // The round that ended measured the path: did the rate still grow by a
    // quarter? Then a new round in the estimate's memory; the oldest is
    // forgotten.
    if (!c->fullPipe && !appLimited) {
      if (c->btlBw >= c->fullBw * 5 / 4) {
        c->fullBw = c->btlBw;
        c->fullBwRounds = 0;
      } else if (++c->fullBwRounds >= kCcFullRounds) {
        c->fullPipe = true;
      }
    }
    c->bwRounds++;
    c->bwRound[c->bwRounds % kCcBwRounds] = 0;
    c->roundSampled = false;
  }
  if (interval > 0 && interval >= c->minRttUs && c->sentHow[slot] == eCcSent_Clean) {
    uint64_t rate = count * kUsPerSecond * kCcRateScale / interval;
    c->lastRateSample = rate;
    // While the file has nothing more to send, a low rate says nothing of
    // the path: only a higher one counts.
    if (!appLimited || rate >= c->btlBw) {
      uint64_t &best = c->bwRound[c->bwRounds % kCcBwRounds];
      best = std::max(best, rate);
      c->roundSampled = true;
      c->sampledRound = c->rounds;
    }
  }
  c->btlBw = *std::max_element(c->bwRound, c->bwRound + kCcBwRounds);

  bbrAdvancePhase(c, inFlight, nowUs);

  uint64_t cwnd = c->cwnd;
  uint64_t bdp = bdpPdus(c);
  if (bdp > 0) {
    uint64_t gain = c->phase == eCcPhase_Probe ? kCcCwndGainPct
                    : c->calm                  ? kCcCalmStartupGainPct
                                               : kCcStartupGainPct;
    uint64_t target = bdp * gain / kPct + kCcQuantum;
    if (c->fullPipe) {
      cwnd = std::min(cwnd + acked, target);
    } else if (cwnd < target || startupBlind(c)) {
      cwnd += acked;
    }
  } else {
    cwnd += acked;
  }
  if (c->priorCwnd > 0) {
    cwnd = std::max<uint64_t>(cwnd, c->priorCwnd);
    c->priorCwnd = 0;
  }
  if (c->inflightHi > 0) {
    // The bound follows the model's capacity as it learns it, and creeps
    // up a PDU a round trip to find out whether the path now holds more.
    uint64_t byModel = bdp * kCcOverflowBetaPct / kPct;
    if (byModel > c->inflightHi) c->inflightHi = static_cast<uint32_t>(byModel);
    if (roundStart && c->inflightHi < c->window) c->inflightHi++;
  }
  if (c->inflightHi > 0) cwnd = std::min<uint64_t>(cwnd, c->inflightHi);
  c->cwnd = clampCwnd(c, std::max<uint64_t>(cwnd, kCcMinCwnd));
}

static void renoOnAck(ccState *c, uint32_t acked) {
  uint64_t cwnd = c->cwnd;
  if (cwnd < c->ssthresh) {
    cwnd += acked;
    c->phase = cwnd < c->ssthresh ? eCcPhase_Slow : eCcPhase_Open;
  } else {
    c->ackCredit += acked;
    while (c->ackCredit >= cwnd) {
      c->ackCredit -= static_cast<uint32_t>(cwnd);
      cwnd++;
    }
  }
  c->cwnd = clampCwnd(c, cwnd);
}

void cc_onAck(ccState *c, uint32_t acked, uint32_t latest, uint64_t rttUs, uint64_t srttUs,
              uint32_t inFlight, bool appLimited, uint64_t nowUs) {
  c->srttUs = srttUs;
  if (acked == 0) return;
  uint32_t slot = latest % c->window;
  c->delivered += acked;
  c->deliveredUs = nowUs;
  // A round trip ends when a PDU sent after its start is acknowledged.
  bool roundStart = c->deliveredAt[slot] >= c->nextRoundDelivered;
  if (roundStart) {
    c->nextRoundDelivered = c->delivered;
    c->rounds++;
    if (c->roundMinRttUs > 0 && c->minRttUs > 0 &&
        c->roundMinRttUs > c->minRttUs + c->minRttUs / 8 + kCcQueueSlackUs) {
      c->calm = false;
    }
    // Every sample of the round that ended was late: a queue.
    if (c->algo == eCc_Bbr && !c->fullPipe && c->roundMinRttUs > 0 && c->btlBw > 0 &&
        c->roundMinRttUs > c->minRttUs + c->minRttUs / 4 + kCcQueueSlackUs) {
      c->fullPipe = true;
    }
    c->roundMinRttUs = 0;
  }
  if (rttUs > 0 && (c->roundMinRttUs == 0 || rttUs < c->roundMinRttUs)) c->roundMinRttUs = rttUs;
  if (rttUs > 0) c->lastRttUs = rttUs;
  if (rttUs > 0 &&
      (c->minRttUs == 0 || rttUs <= c->minRttUs || nowUs - c->minRttAtUs > kCcMinRttWindowUs)) {
    c->minRttUs = rttUs;
    c->minRttAtUs = nowUs;
  }
  switch (c->algo) {
    case eCc_Fixed:
      c->cwnd = c->window;
      break;
    case eCc_Bbr:
      bbrOnAck(c, acked, latest, roundStart, inFlight, appLimited, nowUs);
      break;
    case eCc_Reno:
      renoOnAck(c, acked);
      break;
  }
}

void cc_onLoss(ccState *c, uint32_t seq, uint32_t next, uint64_t nowUs) {
  c->losses++;
  c->calm = false;
  if (c->algo == eCc_Bbr) {
    // A loss while the round trip has grown by a quarter is a queue that
    // overflowed, not chance: startup has found the pipe full. In the
    // probe cycle it ends the phase that pushes for more.
    bool queued = c->minRttUs > 0 && c->lastRttUs > c->minRttUs * 5 / 4;
    if (c->phase == eCcPhase_Startup && queued && c->btlBw > 0) c->fullPipe = true;
    if (c->phase == eCcPhase_Probe && kCycleGainPct[c->cycleIndex] > kPct) {
      c->cycleIndex = (c->cycleIndex + 1) % kCcCycleLength;
      c->cycleStartUs = nowUs;
    }
    return;
  }
  if (c->algo != eCc_Reno || seq < c->recoverUntil) return;
  c->ssthresh = std::max<uint32_t>(c->cwnd / 2, 2);
  c->cwnd = clampCwnd(c, c->ssthresh);
  c->ackCredit = 0;
  c->recoverUntil = next;
  c->phase = eCcPhase_Open;
  c->cuts++;
}

void cc_leaveStartup(ccState *c) {
  c->calm = false;
  if (c->algo == eCc_Bbr && c->phase == eCcPhase_Startup && c->btlBw > 0) c->fullPipe = true;
}

void cc_onOverflow(ccState *c, uint32_t seq, uint64_t nowUs) {
  c->calm = false;
  if (c->algo != eCc_Bbr) return;
  // A queue that counts what the path holds in flight overflows with no
  // delay to warn of it: hold what is on the way below the path's
  // capacity as the model has it, or what was out when the first lost
  // PDU went, whichever is less.
  uint64_t held = std::max<uint64_t>(c->sentInFlight[seq % c->window], kCcMinCwnd);
  if (bdpPdus(c) > 0) held = std::min<uint64_t>(held, bdpPdus(c));
  if (c->inflightHi > 0) held = std::min<uint64_t>(held, c->inflightHi);
  c->inflightHi =
      static_cast<uint32_t>(std::max<uint64_t>(kCcMinCwnd, held * kCcOverflowBetaPct / kPct));
  c->cwnd = std::min(c->cwnd, c->inflightHi);
  if (c->phase == eCcPhase_Startup && c->btlBw > 0) c->fullPipe = true;
  if (c->phase == eCcPhase_Probe && kCycleGainPct[c->cycleIndex] > kPct) {
    c->cycleIndex = (c->cycleIndex + 1) % kCcCycleLength;
    c->cycleStartUs = nowUs;
  }
  c->cuts++;
}

bool cc_onCopies(ccState *c, uint32_t before, uint32_t after) {
  if (c->algo != eCc_Bbr || before == after || before == 0 || after == 0) return false;
  auto scale = [before, after](uint64_t v) { return v * before / after; };
  for (uint64_t &best : c->bwRound) best = scale(best);
  c->btlBw = scale(c->btlBw);
  c->fullBw = scale(c->fullBw);
  if (c->inflightHi > 0) {
    c->inflightHi = static_cast<uint32_t>(
        std::min<uint64_t>(c->window, std::max<uint64_t>(kCcMinCwnd, scale(c->inflightHi))));
  }
  c->cwnd = clampCwnd(c, std::max<uint64_t>(kCcMinCwnd, scale(c->cwnd)));
  if (after < before || c->cwnd >= c->window) return false;
  if (c->phase == eCcPhase_Startup) {
    // The rounds the gaps stalled do not count toward the end of startup:
    // the copies' rate is measured afresh.
    c->fullBw = 0;
    c->fullBwRounds = 0;
    return false;
  }
  c->phase = eCcPhase_Startup;
  c->fullPipe = false;
  c->fullBw = 0;
  c->fullBwRounds = 0;
  return true;
}

void cc_onTimeout(ccState *c, uint32_t next, uint64_t /*nowUs*/) {
  switch (c->algo) {
    case eCc_Fixed:
      break;
    case eCc_Bbr:
      c->calm = false;
      // The path may have changed under a silent server: start small, and
      // take the old window back with the first progress.
      c->priorCwnd = std::max(c->priorCwnd, c->cwnd);
      c->cwnd = clampCwnd(c, kCcMinCwnd);
      c->cuts++;
      break;
    case eCc_Reno:
      c->ssthresh = std::max<uint32_t>(c->cwnd / 2, 2);
      c->cwnd = 1;
      c->ackCredit = 0;
      c->recoverUntil = next;
      c->phase = eCcPhase_Slow;
      c->cuts++;
      break;
  }
}

uint64_t cc_paceNs(const ccState *c) {
  const uint64_t srttNs = c->srttUs * kNsPerUs;
  switch (c->algo) {
    case eCc_Fixed:
      return srttNs * kPct / (kCcFixedGainPct * c->window);
    case eCc_Reno: {
      uint64_t gain = c->phase == eCcPhase_Slow ? kCcSlowStartGainPct : kCcFixedGainPct;
      return srttNs * kPct / (gain * c->cwnd);
    }
    case eCc_Bbr:
      break;
  }
  uint64_t gain = bbrPacingGainPct(c);
  // Where the granted window, not the path, bounds what is on the way, the
  // window is spread over the round trip as fixed does: pacing at the
  // measured rate would only leave the window unused at the end of each
  // round trip.
  if (c->cwnd >= c->window && c->phase == eCcPhase_Probe) {
    uint64_t byWindow = srttNs * kPct / (kCcFixedGainPct * c->window);
    if (c->btlBw == 0) return byWindow;
    return std::min(byWindow, kUsPerSecond * kNsPerUs * kCcRateScale * kPct / (gain * c->btlBw));
  }
  if (c->btlBw == 0 || startupBlind(c)) {
    uint64_t byWindow = srttNs * kPct / (gain * c->cwnd);
    if (c->btlBw == 0) return byWindow;
    return std::min(byWindow, kUsPerSecond * kNsPerUs * kCcRateScale * kPct / (gain * c->btlBw));
  }
  return kUsPerSecond * kNsPerUs * kCcRateScale * kPct / (gain * c->btlBw);
}
