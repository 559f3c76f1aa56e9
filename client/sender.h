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
// arrives after the missing one, and it knows of one gap at a time. With
// stall avoidance on, a loss costs about one round trip:
// - a resend goes out in kSenderResendCopies copies back to back: a lost
//   copy costs nothing, and the second copy wakes the server to write what
//   it buffered. New PDUs sent behind it wake it too; only when fewer than
//   kSenderProbeCopies follow, probes do: header-only PDUs numbered base-1,
//   below anything the server still expects, which it answers with an RR
//   naming what it expects.
// - once base was resent, the server has read every PDU sent before that
//   resend when it answers; an RR that moves base but stays below what had
//   been sent then names a lost PDU (its SREJ was lost), resent at once.
// - an RR that repeats base while PDUs are out, arriving more than a round
//   trip after base was last sent or answering a quiet probe, shows the
//   resend was lost: base goes out again.
// - a quiet timer probes when the server is silent for a round trip, or
//   while a resend is out for as long as a gap usually takes to close,
//   backing off while nothing is heard.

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

// Why the sender sends what it sends now, kept in sender_t::cause for the
// caller's event log: the reply or timer that led to the send.
enum eSendCause_t {
  eCause_Window = 0,   // room in the window: first sendings
  eCause_SREJ = 1,     // an SREJ named the PDU
  eCause_RR = 2,       // an RR repeated base while PDUs were out: base's resend was lost
  eCause_RRGap = 3,    // an RR slid the window to a PDU sent before base's resend: it was lost
  eCause_Timeout = 4,  // nothing heard for kSenderTimeoutUs
  eCause_Quiet = 5,    // the quiet timer: the server was silent for about a round trip
};

// Where the sender puts its PDUs: send(ctx, kind, seq).
struct senderIO {
  void (*send)(void *ctx, eSendKind_t kind, uint32_t seq);
  void *ctx;
};

// Timing knobs, in microseconds. Defaults suit loopback.
static const uint64_t kSenderTimeoutUs = 1000000;  // silence that counts as one timeout
static const int kSenderMaxTimeouts = 10;          // in a row, then give up
static const uint64_t kSenderMinQuietUs = 300;     // shortest quiet timer while a resend is out
static const uint64_t kSenderMinGuardUs = 100;     // shortest resend guard
static const uint64_t kSenderMaxGuardScale = 64;   // longest guard, in multiples
static const int kSenderProbeCopies = 2;           // probes sent at once
static const int kSenderResendCopies = 2;          // copies of each resend sent at once

struct sender_t {
  uint32_t window;
  uint32_t total;  // PDUs in the file
  uint32_t base;   // lowest PDU not acknowledged
  uint32_t next;   // next PDU never sent
  bool stallAvoidance;
  eSendCause_t cause;  // why the sends made by the current call go out

  // Per window slot (seq % window): time of the PDU's last sending and how
  // often it was sent.
  std::vector<uint64_t> sentAt;
  std::vector<uint32_t> sendCount;

  uint64_t srttUs;    // smoothed round trip
  uint64_t rttvarUs;  // its mean deviation
  uint64_t lastHeardUs;
  uint64_t lastProbeUs;
  uint32_t probeNext;    // `next` when the last probes went out
  uint64_t timeoutAtUs;  // when the next timeout fires
  uint64_t quietUs;      // current quiet interval, doubled while nothing is heard
  int timeoutsInRow;
  int maxTimeouts;  // timeouts in a row that end the transfer; kSenderMaxTimeouts after init
  uint64_t lastProgressUs;   // when base last moved (or the data phase began)
  uint64_t progressLimitUs;  // time without progress that ends the transfer; 0 for none
  bool probePending;
  // `next` when base was first resent, 0 while base has not been resent.
  // The server reads everything sent before that resend ahead of it, so an
  // RR below this mark that slides the window names a PDU that was lost.
  uint32_t resendMark;
  uint64_t gapOpenedUs;   // when base was first resent
  uint64_t resolveUs;     // smoothed time from a first resend until the window moved on
  uint64_t resolveVarUs;  // its mean deviation
  uint32_t
      newSinceResend;   // new PDUs sent since the last resend or probe: they wake the server too
  bool quietProbeOut;   // a quiet probe went out after base's last resend
  uint64_t guardScale;  // the guard's multiple, doubled by each resend on a repeated RR

  // Counters for the summary and tests.
  uint64_t resent;  // resends of data PDUs (each may go out in several copies)
  uint64_t copies;  // datagrams those resends took
  uint64_t probes;
  uint64_t timeouts;
  uint64_t quietProbes;  // quiet timers that fired
  uint64_t gaps;         // PDUs resent while the window waited on them
  uint64_t gapUs;        // time from their first resend until the window moved on
};

// Sets up a sender for `total` PDUs over `window` (at least 1) slots at time
// `nowUs`. Nothing is sent until sender_start.
void sender_init(sender_t *s, uint32_t window, uint32_t total, bool stallAvoidance, uint64_t nowUs);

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
// with flag 7. Returns -1 when maxTimeouts timeouts came in a row, or when
// no new PDU was acknowledged for progressLimitUs (the caller gives up),
// else 0.
int sender_onTimer(sender_t *s, uint64_t nowUs, const senderIO *io);

// Microseconds until the next timer is due; 0 when one is due already. The
// caller waits that long for a reply, then calls sender_onTimer.
uint64_t sender_waitUs(const sender_t *s, uint64_t nowUs);

// True when every PDU has been acknowledged.
bool sender_done(const sender_t *s);

#endif  // VORNEX_CLIENT_SENDER_H_
