#include "client/sender.h"

#include <algorithm>

static uint32_t slotOf(const sender_t *s, uint32_t seq) { return seq % s->window; }

// Time within which a reply may still answer something sent before the
// last sending of a PDU: one round trip and some of its deviation.
static uint64_t guardUs(const sender_t *s) {
  return std::max(kSenderMinGuardUs, s->srttUs + 2 * s->rttvarUs);
}

static uint64_t quietBaseUs(const sender_t *s) {
  return std::min(kSenderTimeoutUs / 10,
                  std::max(kSenderMinQuietUs, s->srttUs + 2 * s->rttvarUs));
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
  s->quietUs = quietBaseUs(s);
}

static void sendData(sender_t *s, eSendKind_t kind, uint32_t seq, uint64_t nowUs,
                     const senderIO *io) {
  uint32_t slot = slotOf(s, seq);
  if (kind == eSend_New) {
    s->sendCount[slot] = 0;
  } else {
    s->resent++;
  }
  s->sentAt[slot] = nowUs;
  s->sendCount[slot]++;
  io->send(io->ctx, kind, seq);
}

static void fillWindow(sender_t *s, uint64_t nowUs, const senderIO *io) {
  while (s->next < s->total && s->next - s->base < s->window) {
    sendData(s, eSend_New, s->next, nowUs, io);
    s->next++;
  }
}

static void flushProbe(sender_t *s, uint64_t nowUs, const senderIO *io) {
  if (!s->probePending) return;
  s->probePending = false;
  if (!s->stallAvoidance) return;
  s->lastProbeUs = nowUs;
  for (int i = 0; i < kSenderProbeCopies; i++) {
    s->probes++;
    io->send(io->ctx, eSend_Probe, s->base - 1);
  }
}

void sender_init(sender_t *s, uint32_t window, uint32_t total, bool stallAvoidance,
                 uint64_t nowUs) {
  s->window = window < 1 ? 1 : window;
  s->total = total;
  s->base = 0;
  s->next = 0;
  s->stallAvoidance = stallAvoidance;
  s->sentAt.assign(s->window, 0);
  s->sendCount.assign(s->window, 0);
  s->srttUs = 500;
  s->rttvarUs = 250;
  s->lastProbeUs = 0;
  s->probePending = false;
  s->resent = 0;
  s->probes = 0;
  s->timeouts = 0;
  heard(s, nowUs);
}

void sender_start(sender_t *s, uint64_t nowUs, const senderIO *io) {
  heard(s, nowUs);
  fillWindow(s, nowUs, io);
}

void sender_onRR(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io) {
  if (n > s->next) return;
  heard(s, nowUs);
  if (n > s->base) {
    uint32_t slot = slotOf(s, s->base);
    // A round trip is measured only on a PDU sent once, acknowledged alone
    // and with no probe sent after it, which the answer could be for.
    if (n == s->base + 1 && s->sendCount[slot] == 1 && s->lastProbeUs < s->sentAt[slot]) {
      sampleRtt(s, nowUs - s->sentAt[slot]);
    }
    s->base = n;
    fillWindow(s, nowUs, io);
  } else if (n == s->base && s->base < s->next && s->stallAvoidance) {
    // The server still expects base although PDUs are out: if this answer
    // left the server after base's last sending reached it, that sending
    // was lost.
    if (nowUs - s->sentAt[slotOf(s, s->base)] > guardUs(s)) {
      sendData(s, eSend_Resent, s->base, nowUs, io);
      s->probePending = true;
    }
  }
  flushProbe(s, nowUs, io);
}

void sender_onSREJ(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io) {
  if (n >= s->next) return;
  heard(s, nowUs);
  if (n < s->base) return;
  s->base = n;
  uint32_t slot = slotOf(s, n);
  if (s->sendCount[slot] <= 1 || nowUs - s->sentAt[slot] > guardUs(s)) {
    sendData(s, eSend_Resent, n, nowUs, io);
    s->probePending = true;
  }
  fillWindow(s, nowUs, io);
  flushProbe(s, nowUs, io);
}

static uint64_t quietDueUs(const sender_t *s) {
  return std::max(s->lastHeardUs, s->lastProbeUs) + s->quietUs;
}

static bool quietTimerArmed(const sender_t *s) { return s->stallAvoidance && s->base < s->next; }

int sender_onTimer(sender_t *s, uint64_t nowUs, const senderIO *io) {
  if (nowUs >= s->timeoutAtUs) {
    s->timeouts++;
    s->timeoutsInRow++;
    if (s->timeoutsInRow >= kSenderMaxTimeouts) return -1;
    s->timeoutAtUs = nowUs + kSenderTimeoutUs;
    if (s->base < s->next) {
      sendData(s, eSend_Timeout, s->base, nowUs, io);
      s->probePending = true;
    }
    flushProbe(s, nowUs, io);
    return 0;
  }
  if (quietTimerArmed(s) && nowUs >= quietDueUs(s)) {
    s->probePending = true;
    flushProbe(s, nowUs, io);
    // Lost probes are common under heavy loss: back off, but only a little.
    s->quietUs = std::min(2 * s->quietUs, 4 * quietBaseUs(s));
  }
  return 0;
}

uint64_t sender_waitUs(const sender_t *s, uint64_t nowUs) {
  uint64_t due = s->timeoutAtUs;
  if (quietTimerArmed(s)) due = std::min(due, quietDueUs(s));
  return due <= nowUs ? 0 : due - nowUs;
}

bool sender_done(const sender_t *s) { return s->base >= s->total; }
