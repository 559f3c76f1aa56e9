// The round-trip estimate and the retransmission timeout drawn from it, in
// the manner of TCP's standard timer: a smoothed round trip (SRTT) and its
// mean deviation (RTTVAR) updated from each sample, a timeout of SRTT plus
// a multiple of the deviation, kept between a floor and a ceiling, doubled
// by each backoff and brought back when the transfer makes progress.
//
// The caller decides which times are samples: only an answer that can be
// matched to one sending (never one to something sent twice).

#ifndef VORNEX_CLIENT_RTT_H_
#define VORNEX_CLIENT_RTT_H_

#include <cstdint>

// Timeout before any sample, the wait for the first answer to the
// file-name request: a lost request costs this much. It covers the round
// trip of a long path and the server's fork; a request sent again while the
// first answer is on its way does no harm, since the server answers a
// repeat from the client of a running or finished transfer without opening
// the file again. Each retry doubles it.
static const uint64_t kRttInitialRtoUs = 300000;
// Bounds of the timeout, backoff included. The floor stays well below a
// millisecond-scale scheduling delay on loopback; the ceiling keeps a long
// backoff asking at least every two seconds.
static const uint64_t kRttMinRtoUs = 1000;
static const uint64_t kRttMaxRtoUs = 2000000;
static const int kRttMaxBackoffs = 16;  // doublings counted, far past the ceiling

struct rttEstimator {
  uint64_t srttUs;    // smoothed round trip
  uint64_t rttvarUs;  // its mean deviation
  uint64_t samples;   // taken so far; 0 while the values are the initial guess
  int backoffs;       // doublings of the timeout since the last progress
};

// Starts without a sample: SRTT and RTTVAR are set so that the timeout is
// kRttInitialRtoUs (a multiple of 16 microseconds).
void rtt_init(rttEstimator *r);

// Takes one round-trip sample of `us` microseconds. The first sample sets
// SRTT to it and RTTVAR to half of it; later ones move SRTT by 1/8 and
// RTTVAR by 1/4 of their difference.
void rtt_sample(rttEstimator *r, uint64_t us);

// The retransmission timeout: SRTT plus the larger of 4 RTTVAR and SRTT
// itself (a server that buffers behind a gap stays silent for about a round
// trip), doubled per backoff, within [kRttMinRtoUs, kRttMaxRtoUs].
uint64_t rtt_rtoUs(const rttEstimator *r);

// Doubles the timeout after it expired with nothing heard.
void rtt_backoff(rttEstimator *r);

// Brings the timeout back to its base after progress.
void rtt_resetBackoff(rttEstimator *r);

#endif  // VORNEX_CLIENT_RTT_H_
