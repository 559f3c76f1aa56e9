/*
 * Times the repeats of an unanswered request from clock values the caller passes in;
 * handshake_start must run first, since the other calls read what it sets.
 */
#include "client/handshake.h"

#include <algorithm>

void handshake_start(handshake_t *h, uint64_t limitUs, uint64_t nowUs) {
  rtt_init(&h->rtt);
  h->firstSentUs = nowUs;
  h->lastSentUs = nowUs;
  h->limitUs = limitUs;
  h->sends = 1;
}

static uint64_t nextDueUs(const handshake_t *h) {
  // With a 1 s limit, sends at 0, 300 and 900 ms would make the next due at 2100 ms; the limit
  // cuts that to 1000.
  return std::min(h->lastSentUs + rtt_rtoUs(&h->rtt), h->firstSentUs + h->limitUs);
}

uint64_t handshake_waitUs(const handshake_t *h, uint64_t nowUs) {
  uint64_t due = nextDueUs(h);
  return due <= nowUs ? 0 : due - nowUs;
}

int handshake_onTimer(handshake_t *h, uint64_t nowUs) {
  if (nowUs >= h->firstSentUs + h->limitUs) return -1;
  if (nowUs < h->lastSentUs + rtt_rtoUs(&h->rtt)) return 0;
  rtt_backoff(&h->rtt);
  h->lastSentUs = nowUs;
  h->sends++;
  return 1;
}

void handshake_onAnswer(handshake_t *h, uint64_t nowUs) {
  if (h->sends == 1) rtt_sample(&h->rtt, nowUs - h->firstSentUs);
  rtt_resetBackoff(&h->rtt);
}
