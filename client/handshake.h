// When the file-name request goes out again, free of sockets and clocks:
// the client's request loop tells it when a request went out and when an
// answer came, and asks it how long to wait. A request unanswered for the
// retransmission timeout goes again, the timeout doubling each time; the
// answer to a request sent only once is the first round-trip sample of the
// transfer.

#ifndef VORNEX_CLIENT_HANDSHAKE_H_
#define VORNEX_CLIENT_HANDSHAKE_H_

#include <cstdint>

#include "client/rtt.h"

struct handshake_t {
  rttEstimator rtt;
  uint64_t firstSentUs;  // the first request
  uint64_t lastSentUs;   // the latest one
  uint64_t limitUs;      // time after the first request that ends the wait
  int sends;             // requests sent
};

// Starts the timer at `nowUs`, when the first request went out; the wait
// ends `limitUs` later.
void handshake_start(handshake_t *h, uint64_t limitUs, uint64_t nowUs);

// Microseconds until the request is due again or the wait ends; 0 when
// either is due already.
uint64_t handshake_waitUs(const handshake_t *h, uint64_t nowUs);

// Runs the timer at `nowUs`. Returns 1 when the request is due again (the
// caller sends it; the timeout has doubled), -1 when the wait is over, else
// 0.
int handshake_onTimer(handshake_t *h, uint64_t nowUs);

// The server accepted the request at `nowUs`. A request sent once gives a
// round-trip sample; after several, the answer may be to any of them and
// gives none.
void handshake_onAnswer(handshake_t *h, uint64_t nowUs);

#endif  // VORNEX_CLIENT_HANDSHAKE_H_
