#include "client/sender.h"

#include <algorithm>

static uint32_t slotOf(const sender_t *s, uint32_t seq) { return seq % s->window; }

// Time within which a reply may still answer something sent before the
// last sending of a PDU: one round trip and some of its deviation.
static uint64_t guardUs(const sender_t *s) {
  return std::max(kSenderMinGuardUs, s->srttUs + 2 * s->rttvarUs);
}

// How long the server may stay silent before a probe asks where it is: a
// round trip, or while a resend is out the time a gap usually takes to
// close, if shorter. (Shorter still is no good: a server slowed down by
// its writes would find its queue filling with probes, and drop data.)
static uint64_t quietBaseUs(const sender_t *s) {
  uint64_t rtt =
      std::min(kSenderTimeoutUs / 10, std::max(kSenderMinQuietUs, s->srttUs + 2 * s->rttvarUs));
  if (s->resendMark == 0) return rtt;
  return std::min(rtt, std::max(kSenderMinQuietUs, s->resolveUs + 4 * s->resolveVarUs));
}

static void sampleRtt(sender_t *s, uint64_t sampleUs) {
  uint64_t dev = sampleUs > s->srttUs ? sampleUs - s->srttUs : s->srttUs - sampleUs;
  s->rttvarUs = (3 * s->rttvarUs + dev) / 4;
  s->srttUs = (7 * s->srttUs + sampleUs) / 8;
}

static void heard(sender_t *s, uint64_t nowUs) {
  s->lastHeardUs = nowUs;
  s->timeoutsInRow = 0;
  s->timeoutAtUs = nowUs + kSenderTimeoutUs;
}

// Rearms the quiet timer at its base length when the server is known to
// be past the last probe: it answered about a gap (`gapReply`), or it wrote
// every PDU sent before the probe. A slow server that still has the probe
// queued keeps the timer backed off, or more probes would only lengthen
// its queue.
static void rearmQuiet(sender_t *s, bool gapReply) {
  if (gapReply || s->base >= s->probeNext) s->quietUs = quietBaseUs(s);
}

static void sendData(sender_t *s, eSendKind_t kind, uint32_t seq, uint64_t nowUs,
                     const senderIO *io) {
  uint32_t slot = slotOf(s, seq);
  if (kind == eSend_New) {
    s->sendCount[slot] = 0;
  } else {
    s->resent++;
    s->copies++;
    // A timeout proves no loss (the replies may be what was lost), so only
    // a resend on the server's word sets the mark.
    if (kind == eSend_Resent && seq == s->base && s->resendMark == 0) {
      s->resendMark = s->next;
      s->gapOpenedUs = nowUs;
      s->gaps++;
    }
  }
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
  s->quietProbeOut = false;
  s->quietUs = quietBaseUs(s);  // the copies start afresh what the server should answer
}

// Moves base up to n, closing the gap that was open at the old base.
static void slideTo(sender_t *s, uint32_t n, uint64_t nowUs) {
  if (s->resendMark != 0) {
    uint64_t took = nowUs - s->gapOpenedUs;
    s->gapUs += took;
    uint64_t dev = took > s->resolveUs ? took - s->resolveUs : s->resolveUs - took;
    s->resolveVarUs = (3 * s->resolveVarUs + dev) / 4;
    s->resolveUs = (7 * s->resolveUs + took) / 8;
    s->resendMark = 0;
  }
  s->quietProbeOut = false;
  s->guardScale = 1;
  s->base = n;
  s->lastProgressUs = nowUs;
}

static void fillWindow(sender_t *s, uint64_t nowUs, const senderIO *io) {
  while (s->next < s->total && s->next - s->base < s->window) {
    sendData(s, eSend_New, s->next, nowUs, io);
    s->next++;
    s->newSinceResend++;
  }
}

// Sends the probes asked for, unless enough new PDUs went out behind the
// resend to wake the server as well.
static void flushProbe(sender_t *s, uint64_t nowUs, const senderIO *io) {
  if (!s->probePending) return;
  s->probePending = false;
  if (!s->stallAvoidance || s->newSinceResend >= kSenderProbeCopies) return;
  s->lastProbeUs = nowUs;
  s->probeNext = s->next;
  for (int i = 0; i < kSenderProbeCopies; i++) {
    s->probes++;
    io->send(io->ctx, eSend_Probe, s->base - 1);
  }
}

void sender_init(sender_t *s, uint32_t window, uint32_t total, bool stallAvoidance,
                 uint64_t nowUs) {
  s->window = window < 1 ? 1 : window;
  s->total = total;
  s->maxTimeouts = kSenderMaxTimeouts;
  s->base = 0;
  s->next = 0;
  s->stallAvoidance = stallAvoidance;
  s->cause = eCause_Window;
  s->sentAt.assign(s->window, 0);
  s->sendCount.assign(s->window, 0);
  s->srttUs = 500;
  s->rttvarUs = 250;
  s->lastProbeUs = 0;
  s->probeNext = 0;
  s->guardScale = 1;
  s->probePending = false;
  s->resendMark = 0;
  s->gapOpenedUs = 0;
  s->newSinceResend = 0;
  s->quietProbeOut = false;
  s->resolveUs = 500;
  s->resolveVarUs = 250;
  s->resent = 0;
  s->copies = 0;
  s->probes = 0;
  s->timeouts = 0;
  s->quietProbes = 0;
  s->gaps = 0;
  s->gapUs = 0;
  s->lastProgressUs = nowUs;
  s->progressLimitUs = 0;
  heard(s, nowUs);
  s->quietUs = quietBaseUs(s);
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
  bool gapReply = n > s->base && s->resendMark != 0;
  if (n > s->base) {
    uint32_t slot = slotOf(s, s->base);
    // A round trip is measured only on a PDU sent once, acknowledged alone
    // and with no probe sent after it, which the answer could be for.
    if (n == s->base + 1 && s->sendCount[slot] == 1 && s->lastProbeUs < s->sentAt[slot]) {
      sampleRtt(s, nowUs - s->sentAt[slot]);
    }
    uint32_t mark = s->resendMark;
    slideTo(s, n, nowUs);
    // The server read every PDU below the mark before the resend that let
    // it move on to n; n is one of them, so it was lost (the SREJ that
    // named it was lost, or is behind this RR).
    if (s->stallAvoidance && n < mark) {
      s->cause = eCause_RRGap;
      resendBase(s, nowUs, io);
    }
    fillWindow(s, nowUs, io);
  } else if (n == s->base && s->base < s->next && s->stallAvoidance) {
    // The server still expects base although PDUs are out: if this answer
    // left the server after base's last sending reached it, that sending
    // was lost.
    // An answer to a quiet probe shows it at once: the probe went after
    // the resend, and nothing else was heard in between.
    // Each such resend doubles the guard until the window moves: answers
    // to probes from before the resend, late from a busy server, would
    // otherwise each bring more copies and probes, and more such answers.
    if (s->quietProbeOut || nowUs - s->sentAt[slotOf(s, s->base)] > guardUs(s) * s->guardScale) {
      s->cause = eCause_RR;
      resendBase(s, nowUs, io);
      s->guardScale = std::min(2 * s->guardScale, kSenderMaxGuardScale);
    }
  }
  rearmQuiet(s, gapReply);
  flushProbe(s, nowUs, io);
}

void sender_onSREJ(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io) {
  if (n >= s->next) return;
  heard(s, nowUs);
  if (n < s->base) return;
  s->cause = eCause_SREJ;
  if (n > s->base) slideTo(s, n, nowUs);
  uint32_t slot = slotOf(s, n);
  if (s->sendCount[slot] <= 1 || nowUs - s->sentAt[slot] > guardUs(s)) {
    if (s->stallAvoidance) {
      resendBase(s, nowUs, io);
    } else {
      sendData(s, eSend_Resent, n, nowUs, io);
    }
  }
  fillWindow(s, nowUs, io);
  rearmQuiet(s, true);
  flushProbe(s, nowUs, io);
}

static uint64_t quietDueUs(const sender_t *s) {
  return std::max(s->lastHeardUs, s->lastProbeUs) + s->quietUs;
}

static bool quietTimerArmed(const sender_t *s) { return s->stallAvoidance && s->base < s->next; }

// When the transfer ends for want of progress; UINT64_MAX for never.
static uint64_t progressDueUs(const sender_t *s) {
  return s->progressLimitUs == 0 ? UINT64_MAX : s->lastProgressUs + s->progressLimitUs;
}

int sender_onTimer(sender_t *s, uint64_t nowUs, const senderIO *io) {
  // Answers that acknowledge nothing new are not progress: a path that
  // carries probes and replies but loses every data PDU ends here too.
  if (nowUs >= progressDueUs(s)) return -1;
  if (nowUs >= s->timeoutAtUs) {
    s->cause = eCause_Timeout;
    s->timeouts++;
    s->timeoutsInRow++;
    if (s->timeoutsInRow >= s->maxTimeouts) return -1;
    s->timeoutAtUs = nowUs + kSenderTimeoutUs;
    if (s->base < s->next) {
      sendData(s, eSend_Timeout, s->base, nowUs, io);
      s->probePending = true;
      s->newSinceResend = 0;
    }
    flushProbe(s, nowUs, io);
    return 0;
  }
  if (quietTimerArmed(s) && nowUs >= quietDueUs(s)) {
    s->cause = eCause_Quiet;
    s->probePending = true;
    s->quietProbes++;
    s->newSinceResend = 0;
    flushProbe(s, nowUs, io);
    s->quietProbeOut = s->resendMark != 0;
    // Back off while nothing is heard: a server that is not scheduled for a
    // while would otherwise find its queue full of probes, and drop data.
    s->quietUs = std::min(2 * s->quietUs, kSenderTimeoutUs / 10);
  }
  return 0;
}

uint64_t sender_waitUs(const sender_t *s, uint64_t nowUs) {
  uint64_t due = std::min(s->timeoutAtUs, progressDueUs(s));
  if (quietTimerArmed(s)) due = std::min(due, quietDueUs(s));
  return due <= nowUs ? 0 : due - nowUs;
}

bool sender_done(const sender_t *s) { return s->base >= s->total; }
