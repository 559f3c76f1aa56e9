#include "client/sender.h"

#include <algorithm>

static uint32_t slotOf(const sender_t *s, uint32_t seq) { return seq % s->window; }

// True while the server waits on a resend of base.
static bool gapOpen(const sender_t *s) {
  return s->base < s->next && s->sendCount[slotOf(s, s->base)] > 1;
}

uint64_t sender_evidenceGuardUs(const sender_t *s) {
  uint64_t srtt = s->rtt.srttUs;
  return std::max(kSenderMinGuardUs, srtt + std::max(srtt / 2, 2 * s->rtt.rttvarUs));
}

// True when a reply arriving at `nowUs` left the server after the sending
// at `sentUs` could have reached it.
static bool answersSending(const sender_t *s, uint64_t sentUs, uint64_t nowUs) {
  return nowUs >= sentUs + sender_evidenceGuardUs(s);
}

static void heard(sender_t *s, uint64_t nowUs) {
  s->lastHeardUs = nowUs;
  s->timerFromUs = nowUs;
  s->silentExpiries = 0;
}

static void sendData(sender_t *s, eSendKind_t kind, uint32_t seq, uint64_t nowUs,
                     const senderIO *io) {
  uint32_t slot = slotOf(s, seq);
  if (kind == eSend_New) {
    s->sendCount[slot] = 0;
    s->firstSentAt[slot] = nowUs;
  } else {
    s->resent++;
    s->copies++;
    s->lastResendUs = nowUs;
    s->lastRecoveryUs = nowUs;
    // A timeout proves no loss (the replies may be what was lost), so only
    // a resend on the server's word sets the mark.
    if (kind == eSend_Resent && seq == s->base && s->resendMark == 0) {
      s->resendMark = s->next;
      s->gapOpenedUs = nowUs;
      s->gaps++;
    }
  }
  eCcSent_t how = kind != eSend_New ? eCcSent_Again : gapOpen(s) ? eCcSent_InGap : eCcSent_Clean;
  cc_onSent(&s->cc, seq, s->next - s->base, how, nowUs);
  s->sentAt[slot] = nowUs;
  s->sendCount[slot]++;
  io->send(io->ctx, kind, seq);
}

// Resends base because the server is waiting for it, in several copies so
// that one lost copy does not cost a round trip; a copy that arrives after
// the first one also wakes the server to write what it buffered. Probes
// follow once the caller has sent what else is due.
static void resendBase(sender_t *s, uint64_t nowUs, const senderIO *io) {
  sendData(s, eSend_Resent, s->base, nowUs, io);
  for (int i = 1; i < kSenderResendCopies; i++) {
    s->copies++;
    s->sendCount[slotOf(s, s->base)]++;
    io->send(io->ctx, eSend_Resent, s->base);
  }
  s->probePending = true;
  s->newSinceResend = 0;
}

// The pacing interval the congestion control sets now.
static void updatePace(sender_t *s) { s->paceNs = cc_paceNs(&s->cc); }

// Moves base up to n, closing the gap that was open at the old base, and
// tells the congestion control what was delivered: `rttUs` is a round-trip
// sample taken from this answer, 0 for none.
static void slideTo(sender_t *s, uint32_t n, uint64_t rttUs, uint64_t nowUs) {
  if (s->resendMark != 0) {
    s->gapUs += nowUs - s->gapOpenedUs;
    s->resendMark = 0;
  }
  // The delivery rate is measured from the last PDU acknowledged, the one
  // of them first sent last (new PDUs go in order).
  uint32_t latest = n - 1;
  uint32_t acked = n - s->base;
  s->base = n;
  s->lastProgressUs = nowUs;
  rtt_resetBackoff(&s->rtt);
  cc_onAck(&s->cc, acked, latest, rttUs, s->rtt.srttUs, sender_inFlight(s, nowUs),
           s->next >= s->total, nowUs);
  updatePace(s);
}

// The server showed `seq` lost: the congestion control hears of it.
static void lost(sender_t *s, uint32_t seq, uint64_t nowUs) {
  cc_onLoss(&s->cc, seq, s->next, nowUs);
  updatePace(s);
}

// Counts the hole at `n`, sent once, in its loss episode, or starts one.
// When that makes the episode dense, the rest of it is queued for
// resending, and the result is true.
static bool noteHole(sender_t *s, uint32_t n) {
  if (s->episodeEnd == 0 || n < s->episodeFrom || n >= s->episodeEnd) {
    s->episodeFrom = n;
    s->episodeEnd = s->next;
    s->episodeHoles = 1;
    s->episodeSentUs = s->firstSentAt[slotOf(s, n)];
    s->episodeClean = n >= kCcInitialCwnd && s->cc.sentHow[slotOf(s, n)] == eCcSent_Clean;
    return false;
  }
  s->episodeHoles++;
  if (s->episodeHoles < kSenderDenseHoles ||
      s->episodeHoles * kSenderDenseSpan < n - s->episodeFrom + 1) {
    return false;
  }
  // The queue overflowed for about a round trip, until the first hole
  // showed: what was sent later is as likely to have arrived as ever.
  uint64_t until = s->episodeSentUs + s->rtt.srttUs;
  uint32_t end = n + 1;
  while (end < s->episodeEnd && s->firstSentAt[slotOf(s, end)] <= until) end++;
  s->rangeNext = n + 1;
  s->rangeEnd = end;
  s->episodeEnd = 0;
  return true;
}

// A PDU is shown lost: the first time, it is a hole of a loss episode;
// one that makes the episode dense tells the congestion control a queue
// overflowed.
static void firstLoss(sender_t *s, uint32_t seq, uint64_t nowUs) {
  if (s->sendCount[slotOf(s, seq)] <= 1 && noteHole(s, seq) && s->episodeClean) {
    cc_onOverflow(&s->cc, nowUs);
  }
}

uint32_t sender_cwnd(const sender_t *s) { return std::min(s->window, s->cc.cwnd); }

// How long after its sending a PDU has surely reached the server, if it was not lost.
static uint64_t arrivedAfterUs(const sender_t *s) { return s->rtt.srttUs + s->rtt.srttUs / 4; }

// Moves recentFrom past the PDUs sent more than arrivedAfterUs ago.
static void ageSent(sender_t *s, uint64_t nowUs) {
  if (s->recentFrom < s->base) s->recentFrom = s->base;
  const uint64_t horizon = arrivedAfterUs(s);
  while (s->recentFrom < s->next && s->firstSentAt[slotOf(s, s->recentFrom)] + horizon < nowUs) {
    s->recentFrom++;
  }
}

uint32_t sender_inFlight(const sender_t *s, uint64_t /*nowUs*/) {
  if (!gapOpen(s)) return s->next - s->base;
  return s->next - std::max(s->base, s->recentFrom);
}

static bool windowOpen(const sender_t *s, uint64_t nowUs) {
  return s->next < s->total && s->next - s->base < s->window &&
         sender_inFlight(s, nowUs) < s->cc.cwnd;
}

// Sends what is due of a dense episode's rest, paced as new PDUs are,
// passing over PDUs acknowledged or resent since.
static void resendRange(sender_t *s, uint64_t nowNs, uint64_t burstNs, const senderIO *io) {
  const eSendCause_t cause = s->cause;
  s->cause = eCause_Dense;
  while (s->rangeNext < s->rangeEnd && (!s->pacing || s->paceAtNs <= nowNs)) {
    uint32_t seq = s->rangeNext++;
    if (seq < s->base || s->sendCount[slotOf(s, seq)] > 1) continue;
    s->denseResent++;
    sendData(s, eSend_Resent, seq, nowNs / 1000, io);
    s->paceAtNs = std::max(s->paceAtNs, nowNs > burstNs ? nowNs - burstNs : 0) + s->paceNs;
  }
  s->cause = cause;
}

static void fillWindow(sender_t *s, uint64_t nowUs, const senderIO *io) {
  const uint64_t nowNs = nowUs * 1000;
  // Time not used for sending is credit for a burst, up to kSenderPaceBurst.
  const uint64_t burstNs = (kSenderPaceBurst - 1) * s->paceNs;
  ageSent(s, nowUs);
  resendRange(s, nowNs, burstNs, io);
  while (s->rangeNext >= s->rangeEnd && windowOpen(s, nowUs) &&
         (!s->pacing || s->paceAtNs <= nowNs)) {
    sendData(s, eSend_New, s->next, nowUs, io);
    s->next++;
    s->newSinceResend++;
    s->paceAtNs = std::max(s->paceAtNs, nowNs > burstNs ? nowNs - burstNs : 0) + s->paceNs;
  }
}

// Sends the probes asked for, unless enough new PDUs went out behind the
// resend to wake the server as well.
static void flushProbe(sender_t *s, uint64_t nowUs, const senderIO *io) {
  if (!s->probePending) return;
  s->probePending = false;
  if (!s->stallAvoidance || s->newSinceResend >= kSenderProbeCopies) return;
  s->lastRecoveryUs = nowUs;
  for (int i = 0; i < kSenderProbeCopies; i++) {
    s->probes++;
    io->send(io->ctx, eSend_Probe, s->base - 1);
  }
}

void sender_init(sender_t *s, uint32_t window, uint32_t total, bool stallAvoidance,
                 const rttEstimator *rtt, uint64_t nowUs) {
  s->window = window < 1 ? 1 : window;
  s->total = total;
  s->base = 0;
  s->next = 0;
  s->stallAvoidance = stallAvoidance;
  s->cause = eCause_Window;
  s->sentAt.assign(s->window, 0);
  s->firstSentAt.assign(s->window, 0);
  s->sendCount.assign(s->window, 0);
  s->recentFrom = 0;
  if (rtt != nullptr) {
    s->rtt = *rtt;
  } else {
    rtt_init(&s->rtt);
  }
  rtt_resetBackoff(&s->rtt);
  cc_init(&s->cc, eCc_Fixed, s->window, &s->rtt, nowUs);
  s->pacing = true;
  s->paceAtNs = 0;
  updatePace(s);
  s->lastResendUs = 0;
  s->lastRecoveryUs = 0;
  s->lastProgressUs = nowUs;
  s->progressLimitUs = kSenderDefaultProgressLimitUs;
  s->probePending = false;
  s->resendMark = 0;
  s->gapOpenedUs = 0;
  s->newSinceResend = 0;
  s->episodeFrom = 0;
  s->episodeEnd = 0;
  s->episodeHoles = 0;
  s->episodeSentUs = 0;
  s->episodeClean = false;
  s->rangeNext = 0;
  s->rangeEnd = 0;
  s->denseResent = 0;
  s->resent = 0;
  s->copies = 0;
  s->probes = 0;
  s->timeouts = 0;
  s->quietProbes = 0;
  s->gaps = 0;
  s->gapUs = 0;
  heard(s, nowUs);
}

void sender_setCongestionControl(sender_t *s, eCcAlgo_t algo, uint64_t nowUs) {
  cc_init(&s->cc, algo, s->window, &s->rtt, nowUs);
  updatePace(s);
}

void sender_start(sender_t *s, uint64_t nowUs, const senderIO *io) {
  s->cause = eCause_Window;
  heard(s, nowUs);
  s->lastProgressUs = nowUs;
  fillWindow(s, nowUs, io);
}

void sender_onRR(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io) {
  if (n > s->next) return;
  heard(s, nowUs);
  s->cause = eCause_Window;
  if (n > s->base) {
    // The RR answers PDU n-1 when that arrived in order: a round trip,
    // unless n-1 went more than once (Karn's rule) or before the last
    // resend or probe (it may have waited in the server's buffer).
    uint32_t last = slotOf(s, n - 1);
    uint64_t rttUs = 0;
    if (s->sendCount[last] == 1 && s->sentAt[last] > s->lastRecoveryUs) {
      rtt_sample(&s->rtt, nowUs - s->sentAt[last]);
      rttUs = std::max<uint64_t>(1, nowUs - s->sentAt[last]);
    }
    uint32_t mark = s->resendMark;
    uint64_t resentUs = s->sentAt[slotOf(s, s->base)];
    slideTo(s, n, rttUs, nowUs);
    // The server read every PDU below the mark before the resend that let
    // it move on to n; n is one of them, so it was lost (the SREJ that
    // named it was lost, or is behind this RR). Only an RR that left after
    // the resend arrived shows it, and only one that left after the latest
    // resend: RRs read in a row after this process was not scheduled for a
    // while then bring one resend, not one each.
    if (s->stallAvoidance && n < mark && answersSending(s, resentUs, nowUs) &&
        answersSending(s, s->lastResendUs, nowUs)) {
      s->cause = eCause_RRGap;
      firstLoss(s, s->base, nowUs);
      lost(s, s->base, nowUs);
      resendBase(s, nowUs, io);
    }
    fillWindow(s, nowUs, io);
  } else if (n == s->base && s->base < s->next && s->stallAvoidance) {
    // The server still expects base although it was sent: if this answer
    // left the server after base's last sending could have reached it,
    // that sending was lost.
    if (answersSending(s, s->sentAt[slotOf(s, s->base)], nowUs)) {
      s->cause = eCause_RR;
      firstLoss(s, s->base, nowUs);
      lost(s, s->base, nowUs);
      resendBase(s, nowUs, io);
    }
  }
  flushProbe(s, nowUs, io);
}

void sender_onSREJ(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io) {
  if (n >= s->next) return;
  heard(s, nowUs);
  if (n < s->base) return;
  s->cause = eCause_SREJ;
  if (n > s->base) slideTo(s, n, 0, nowUs);
  uint32_t slot = slotOf(s, n);
  if (s->sendCount[slot] <= 1 || answersSending(s, s->sentAt[slot], nowUs)) {
    if (s->stallAvoidance) firstLoss(s, n, nowUs);
    lost(s, n, nowUs);
    if (s->stallAvoidance) {
      resendBase(s, nowUs, io);
    } else {
      sendData(s, eSend_Resent, n, nowUs, io);
    }
  }
  fillWindow(s, nowUs, io);
  flushProbe(s, nowUs, io);
}

// When the transfer ends for want of progress; UINT64_MAX for never.
static uint64_t progressDueUs(const sender_t *s) {
  return s->progressLimitUs == 0 ? UINT64_MAX : s->lastProgressUs + s->progressLimitUs;
}

// When the retransmission timer expires; UINT64_MAX while nothing is out.
static uint64_t retransmitDueUs(const sender_t *s) {
  return s->base < s->next ? s->timerFromUs + rtt_rtoUs(&s->rtt) : UINT64_MAX;
}

int sender_onTimer(sender_t *s, uint64_t nowUs, const senderIO *io) {
  // Answers that acknowledge nothing new are not progress: a path that
  // carries probes and replies but loses every data PDU ends here too.
  if (nowUs >= progressDueUs(s)) return -1;
  s->cause = eCause_Window;
  fillWindow(s, nowUs, io);
  if (nowUs < retransmitDueUs(s)) return 0;
  s->silentExpiries++;
  s->timerFromUs = nowUs;
  rtt_backoff(&s->rtt);
  s->newSinceResend = 0;
  s->probePending = true;
  if (s->stallAvoidance && s->silentExpiries == 1) {
    // Silence may be a slow server, or lost replies: the probes' answers
    // tell, and resend base only if it was lost.
    s->cause = eCause_Quiet;
    s->quietProbes++;
  } else {
    s->cause = eCause_Timeout;
    s->timeouts++;
    cc_onTimeout(&s->cc, s->next, nowUs);
    updatePace(s);
    sendData(s, eSend_Timeout, s->base, nowUs, io);
  }
  flushProbe(s, nowUs, io);
  return 0;
}

uint64_t sender_waitUs(const sender_t *s, uint64_t nowUs) {
  uint64_t due = std::min(retransmitDueUs(s), progressDueUs(s));
  if (s->pacing && (windowOpen(s, nowUs) || s->rangeNext < s->rangeEnd)) {
    due = std::min(due, (s->paceAtNs + 999) / 1000);
  }
  // Held back by the congestion window behind a gap: the window opens as
  // the oldest PDU on the way is taken to have arrived.
  if (gapOpen(s) && s->next < s->total && s->next - s->base < s->window && !windowOpen(s, nowUs)) {
    uint32_t oldest = std::max(s->base, s->recentFrom);
    if (oldest < s->next) {
      due = std::min(due, s->firstSentAt[slotOf(s, oldest)] + arrivedAfterUs(s) + 1);
    }
  }
  return due <= nowUs ? 0 : due - nowUs;
}

bool sender_done(const sender_t *s) { return s->base >= s->total; }
