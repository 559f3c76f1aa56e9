/*
 * Keeps the round-trip estimate in whole microseconds and the backoff as a separate count, applied
 * only when the timeout is read, so resetting it leaves the estimate intact.
 */
#include "client/rtt.h"

#include <algorithm>

void rtt_init(rttEstimator *r) {
  // SRTT + max(SRTT, 4 RTTVAR) = I/4 + max(I/4, 3I/4) = I.
  r->srttUs = kRttInitialRtoUs / 4;
  r->rttvarUs = kRttInitialRtoUs * 3 / 16;
  r->samples = 0;
  r->backoffs = 0;
}

void rtt_sample(rttEstimator *r, uint64_t us) {
  if (r->samples == 0) {
    r->srttUs = us;
    r->rttvarUs = us / 2;
  } else {
    // Taken against the old SRTT, so it must precede that update: SRTT 100, RTTVAR 50 and a sample
    // of 180 give dev 80, RTTVAR 57, SRTT 110.
    uint64_t dev = us > r->srttUs ? us - r->srttUs : r->srttUs - us;
    r->rttvarUs = (3 * r->rttvarUs + dev) / 4;
    r->srttUs = (7 * r->srttUs + us) / 8;
  }
  r->samples++;
}

uint64_t rtt_rtoUs(const rttEstimator *r) {
  uint64_t rto = r->srttUs + std::max(r->srttUs, 4 * r->rttvarUs);
  rto = std::max(kRttMinRtoUs, std::min(kRttMaxRtoUs, rto));
  for (int i = 0; i < r->backoffs && rto < kRttMaxRtoUs; i++) rto *= 2;
  return std::min(kRttMaxRtoUs, rto);
}

void rtt_backoff(rttEstimator *r) {
  if (r->backoffs < kRttMaxBackoffs) r->backoffs++;
}

void rtt_resetBackoff(rttEstimator *r) { r->backoffs = 0; }
