// The client's selective-repeat sender, free of sockets and clocks: the
// client's loop feeds it the server's replies and the time, and it decides
// what to put on the wire through a callback. Tests drive it directly.
//
// Data PDUs are numbered 0 .. total-1. `base` is the lowest PDU not yet
// acknowledged, `next` the next PDU never sent; at most `window` PDUs
// (base .. base+window-1) are on the wire at once, which keeps every PDU
// inside the server's reorder buffer.
//
// The server writes the PDUs it buffered behind a gap only when a datagram
// arrives after the missing one, so a resend alone leaves it waiting. With
// stall avoidance on, every batch of resends is followed by a probe: a
// header-only PDU numbered base-1, below anything the server still expects,
// which wakes it and which it answers with an RR naming what it expects.
// An RR that repeats base while PDUs are out, arriving more than a round
// trip after base was last sent, shows the resend was lost: base goes out
// again. A short quiet timer probes again when a probe or its answer is
// lost. A loss then costs about one round trip instead of one timeout.

#ifndef VORNEX_CLIENT_SENDER_H_
#define VORNEX_CLIENT_SENDER_H_

#include <cstdint>
#include <vector>

enum eSendKind_t {
  eSend_New = 0,      // first sending of a data PDU (flag 3)
  eSend_Resent = 1,   // resent because the server asked for it (flag 4)
  eSend_Timeout = 2,  // resent after a timeout (flag 7)
  eSend_Probe = 3,    // header-only wake-up numbered base-1
};

// Where the sender puts its PDUs: send(ctx, kind, seq).
struct senderIO {
  void (*send)(void *ctx, eSendKind_t kind, uint32_t seq);
  void *ctx;
};

// Timing knobs, in microseconds. Defaults suit loopback.
static const uint64_t kSenderTimeoutUs = 1000000;  // silence that counts as one timeout
static const int kSenderMaxTimeouts = 10;          // in a row, then give up
static const uint64_t kSenderMinQuietUs = 500;     // shortest quiet timer
static const uint64_t kSenderMinGuardUs = 100;     // shortest resend guard
static const int kSenderProbeCopies = 2;           // probes sent at once

struct sender_t {
  uint32_t window;
  uint32_t total;  // PDUs in the file
  uint32_t base;   // lowest PDU not acknowledged
  uint32_t next;   // next PDU never sent
  bool stallAvoidance;

  // Per window slot (seq % window): time of the PDU's last sending and how
  // often it was sent.
  std::vector<uint64_t> sentAt;
  std::vector<uint32_t> sendCount;

  uint64_t srttUs;    // smoothed round trip
  uint64_t rttvarUs;  // its mean deviation
  uint64_t lastHeardUs;
  uint64_t lastProbeUs;
  uint64_t timeoutAtUs;   // when the next timeout fires
  uint64_t quietUs;       // current quiet interval, doubled while nothing is heard
  int timeoutsInRow;
  bool probePending;

  // Counters for the summary and tests.
  uint64_t resent;     // data PDUs sent more than once
  uint64_t probes;
  uint64_t timeouts;
};

// Sets up a sender for `total` PDUs over `window` (at least 1) slots at time
// `nowUs`. Nothing is sent until sender_start.
void sender_init(sender_t *s, uint32_t window, uint32_t total, bool stallAvoidance,
                 uint64_t nowUs);

// Sends the first window of PDUs.
void sender_start(sender_t *s, uint64_t nowUs, const senderIO *io);

// An RR: every PDU below n has been written. Slides the window and sends
// new PDUs; an RR repeating base may resend base (see above). RRs naming
// PDUs never sent are ignored.
void sender_onRR(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io);

// An SREJ: PDU n is missing and every PDU below it has been written.
// Resends n and slides the window to it.
void sender_onSREJ(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io);

// Runs the timers at `nowUs`: a quiet probe, or a timeout that resends base
// with flag 7. Returns -1 when kSenderMaxTimeouts timeouts came in a row
// (the caller gives up), else 0.
int sender_onTimer(sender_t *s, uint64_t nowUs, const senderIO *io);

// Microseconds until the next timer is due; 0 when one is due already. The
// caller waits that long for a reply, then calls sender_onTimer.
uint64_t sender_waitUs(const sender_t *s, uint64_t nowUs);

// True when every PDU has been acknowledged.
bool sender_done(const sender_t *s);

#endif  // VORNEX_CLIENT_SENDER_H_
