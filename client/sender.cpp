#include "client/sender.h"

#include <algorithm>
#include <iterator>

#include "client/wire.h"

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

// Puts one datagram on the wire.
static void emit(sender_t *s, eSendKind_t kind, uint32_t seq, const senderIO *io) {
  s->spanSent++;
  io->send(io->ctx, kind, seq);
}

static void sendData(sender_t *s, eSendKind_t kind, uint32_t seq, uint64_t nowUs,
                     const senderIO *io) {
  uint32_t slot = slotOf(s, seq);
  if (kind == eSend_New) {
    s->sendCount[slot] = 0;
    s->firstSentAt[slot] = nowUs;
    s->copied[slot] = static_cast<uint8_t>(s->copiesNew);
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
  emit(s, kind, seq, io);
  // Further copies are the same sending: their answers are as good
  // round-trip samples, so they are not counted as more.
  for (uint32_t i = 1; kind == eSend_New && i < s->copiesNew; i++) {
    s->newCopies++;
    emit(s, kind, seq, io);
  }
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
    emit(s, eSend_Resent, s->base, io);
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
  s->spanAcked += acked;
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
    s->episodeRecent[1 % (kSenderDenseHoles - 1)] = n;
    s->episodeSentUs = s->firstSentAt[slotOf(s, n)];
    s->episodeClean = n >= kCcInitialCwnd && s->cc.sentHow[slotOf(s, n)] == eCcSent_Clean;
    return false;
  }
  s->episodeHoles++;
  // How many PDUs the last kSenderDenseHoles holes, this one among them, span.
  uint32_t &recent = s->episodeRecent[s->episodeHoles % (kSenderDenseHoles - 1)];
  s->episodeRunSpan = s->episodeHoles >= kSenderDenseHoles ? n - recent + 1 : UINT32_MAX;
  recent = n;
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
  s->rangeCause = eCause_Dense;
  s->episodeEnd = 0;
  return true;
}

// Each new PDU goes out `copies` times from now on.
static void setCopies(sender_t *s, uint32_t copies) {
  s->copiesRestarted = cc_onCopies(&s->cc, s->copiesNew, copies) || s->copiesRestarted;
  s->copiesNew = copies;
}

// Copies stop and stay off: the loss comes from a queue. A startup the
// copies began ends: it measured the queue they fed.
static void banCopies(sender_t *s) {
  if (s->copiesNew > 1 && s->copiesRestarted) cc_leaveStartup(&s->cc);
  setCopies(s, 1);
  s->copyBanned = true;
}

// Copies fill the path or the server: one fewer, and never as many again;
// from two, none for good.
static void fewerCopies(sender_t *s) {
  if (s->copiesNew <= 2) {
    banCopies(s);
    return;
  }
  s->copiesCap = s->copiesNew - 1;
  setCopies(s, s->copiesCap);
}

// True when the round trips sampled in the span were, on average, as much
// above the least one as the model's startup reads as a queue: the path,
// not random loss, is what to work with.
static bool queueShows(const sender_t *s) {
  const uint64_t least = s->cc.minRttUs;
  if (least == 0 || s->spanRttSamples == 0) return false;
  return s->spanRttSumUs / s->spanRttSamples > least + least / 4 + kCcQueueSlackUs;
}

// A PDU is shown lost: the first time, it is a hole of a loss episode;
// one that makes the episode dense tells the congestion control a queue
// overflowed. Holes of PDUs sent the way new ones go now count toward the
// span's loss.
static void firstLoss(sender_t *s, uint32_t seq, uint64_t nowUs) {
  uint32_t slot = slotOf(s, seq);
  if (s->sendCount[slot] > 1) return;
  if (s->copied[slot] == s->copiesNew) s->spanHoles++;
  if (!noteHole(s, seq)) return;
  // Random loss of every copy is too rare to come close together. Of PDUs
  // sent once, a few percent of it often puts three holes one in eight
  // apart; an overflow loses nearly every PDU for a while.
  const bool copied = s->copied[slot] > 1;
  if (copied) fewerCopies(s);
  if (s->episodeClean && (copied || s->episodeRunSpan <= kSenderDenseHoles * kSenderOverflowSpan)) {
    banCopies(s);
    cc_onOverflow(&s->cc, s->episodeFrom, nowUs);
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
  s->cause = s->rangeCause;
  while (s->rangeNext < s->rangeEnd && (!s->pacing || s->paceAtNs <= nowNs)) {
    uint32_t seq = s->rangeNext++;
    uint32_t slot = slotOf(s, seq);
    if (seq < s->base || s->sendCount[slot] > 1) continue;
    if (s->rangeCause == eCause_Copies) {
      if (s->copied[slot] >= s->copiesNew) continue;
      s->copiesResent++;
    } else {
      s->denseResent++;
    }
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
  // The file is all out and the server waits on a resend: the rest of the
  // holes would be found one a round trip while the path stands idle. What
  // is out behind the gap goes again, once, paced.
  if (s->next >= s->total && gapOpen(s) && s->rangeNext >= s->rangeEnd && !s->tailResent &&
      s->stallAvoidance && s->cc.algo == eCc_Bbr && s->next - s->base > 1) {
    s->tailResent = true;
    s->rangeNext = s->base + 1;
    s->rangeEnd = s->next;
    s->rangeCause = eCause_Tail;
    resendRange(s, nowNs, burstNs, io);
  }
}

// Sends the probes asked for, unless enough new PDUs went out behind the
// resend to wake the server as well.
static void flushProbe(sender_t *s, uint64_t nowUs, const senderIO *io) {
  if (!s->probePending) return;
  s->probePending = false;
  if (!s->stallAvoidance || s->newSinceResend >= kSenderProbeCopies) return;
  uint32_t seq = 0;
  if (!wire_probeSeq(s->base, s->next, s->window, &seq)) return;
  s->lastRecoveryUs = nowUs;
  for (int i = 0; i < kSenderProbeCopies; i++) {
    s->probes++;
    emit(s, eSend_Probe, seq, io);
  }
}

// Adds the time since the last event to blockedUs when a gap held the
// sender at a full window, and notes whether one does now.
static void trackBlocked(sender_t *s, uint64_t nowUs) {
  if (s->blocked) s->blockedUs += nowUs - s->blockedFromUs;
  // Held by the granted window, or by the model's own where its startup has
  // stopped growing it: gaps hide the path's rate from it. Past startup the
  // model's window is the path's, which copies would only halve.
  const bool stalled = s->cc.phase == eCcPhase_Startup && sender_cwnd(s) <= s->spanCwnd;
  const uint32_t held = stalled ? sender_cwnd(s) : s->window;
  s->blocked = gapOpen(s) && s->next < s->total && s->next - s->base >= held;
  s->blockedFromUs = nowUs;
}

static void startSpan(sender_t *s, uint64_t nowUs) {
  s->spanFromUs = nowUs;
  s->spanCwnd = sender_cwnd(s);
  s->blockedUs = 0;
  s->spanHoles = 0;
  s->spanAcked = 0;
  s->spanSent = 0;
  s->spanReplies = 0;
  s->spanRttSumUs = 0;
  s->spanRttSamples = 0;
}

// Copies went up: the PDUs out with fewer are resent once, ahead of new
// ones, unless a dense episode's rest is being resent already.
static void moreCopies(sender_t *s, uint32_t copies) {
  setCopies(s, copies);
  if (s->rangeNext < s->rangeEnd || s->base >= s->next) return;
  s->rangeNext = s->base + 1;  // base is resent on the server's word
  s->rangeEnd = s->next;
  s->rangeCause = eCause_Copies;
}

// At the end of a span, decides how many copies of each new PDU go out in
// the next.
static void reviewCopies(sender_t *s, uint64_t nowUs) {
  const uint64_t elapsed = nowUs - s->spanFromUs;
  if (elapsed < kSenderCopySpanRtts * s->rtt.srttUs || s->spanAcked == 0) return;
  // Without copies, a span goes on until it has seen enough holes to judge
  // by, or for so long that the loss it saw is too rare to matter.
  if (s->copiesNew == 1 && s->spanHoles < kSenderCopyMinHoles &&
      elapsed < kSenderCopyLongSpanRtts * s->rtt.srttUs) {
    return;
  }
  const uint64_t holesPerMega = s->spanHoles * 1000000ull / std::max<uint32_t>(1, s->spanAcked);
  const uint32_t copiesBefore = s->copiesNew;
  const bool eligible =
      s->stallAvoidance && s->cc.algo == eCc_Bbr && !s->copyBanned && !queueShows(s);
  const bool costly =
      s->spanHoles >= kSenderCopyMinHoles && s->blockedUs * 100 >= elapsed * kSenderCopyOnPct;
  if (s->copiesNew > 1) {
    uint64_t lost = s->spanSent > s->spanReplies ? s->spanSent - s->spanReplies : 0;
    if (s->spanHoles >= kSenderCopyBanHoles && holesPerMega * 2 > s->holesPerMegaPdu) {
      // More datagrams did not even halve the holes, where random loss
      // would have raised their share to a power: the loss grows with
      // what is sent.
      banCopies(s);
    } else if (!s->copiesSettling && queueShows(s)) {
      // The copies fill the path: one fewer, and never as many again.
      s->copiesCap = s->copiesNew - 1;
      setCopies(s, s->copiesCap);
      if (s->copiesCap == 1) s->copyBanned = true;
    } else if (lost * sender_cwnd(s) * 100 < kSenderCopyOffPct * s->spanSent) {
      setCopies(s, 1);
    } else if (costly && s->copiesNew < s->copiesCap) {
      moreCopies(s, s->copiesNew + 1);
    }
  } else if (eligible && costly) {
    s->holesPerMegaPdu = holesPerMega;
    moreCopies(s, 2);
  }
  // A queue the earlier level built takes a span to drain.
  s->copiesSettling = s->copiesNew != copiesBefore;
  startSpan(s, nowUs);
}

// Bookkeeping at the end of every event.
static void account(sender_t *s, uint64_t nowUs) {
  trackBlocked(s, nowUs);
  reviewCopies(s, nowUs);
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
  std::fill(std::begin(s->episodeRecent), std::end(s->episodeRecent), 0);
  s->episodeRunSpan = UINT32_MAX;
  s->episodeSentUs = 0;
  s->episodeClean = false;
  s->rangeNext = 0;
  s->rangeEnd = 0;
  s->rangeCause = eCause_Dense;
  s->tailResent = false;
  s->denseResent = 0;
  s->copiesResent = 0;
  s->copiesNew = 1;
  s->copied.assign(s->window, 0);
  s->copyBanned = false;
  s->copiesCap = kSenderMaxCopies;
  s->copiesSettling = false;
  s->copiesRestarted = false;
  s->blocked = false;
  s->blockedFromUs = nowUs;
  s->holesPerMegaPdu = 0;
  startSpan(s, nowUs);
  s->newCopies = 0;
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
  startSpan(s, nowUs);
  fillWindow(s, nowUs, io);
  account(s, nowUs);
}

void sender_onRR(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io) {
  if (n > s->next) return;
  heard(s, nowUs);
  s->spanReplies++;
  s->cause = eCause_Window;
  if (n > s->base) {
    // The RR answers PDU n-1 when that arrived in order: a round trip,
    // unless n-1 went more than once (Karn's rule) or before the last
    // resend or probe (it may have waited in the server's buffer).
    uint32_t last = slotOf(s, n - 1);
    uint64_t rttUs = 0;
    if (s->sendCount[last] == 1 && s->sentAt[last] > s->lastRecoveryUs) {
      rtt_sample(&s->rtt, nowUs - s->sentAt[last]);
      s->spanRttSumUs += nowUs - s->sentAt[last];
      s->spanRttSamples++;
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
  account(s, nowUs);
}

void sender_onSREJ(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io) {
  if (n >= s->next) return;
  heard(s, nowUs);
  s->spanReplies++;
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
  account(s, nowUs);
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
  if (nowUs < retransmitDueUs(s)) {
    account(s, nowUs);
    return 0;
  }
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
  account(s, nowUs);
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
