// The client's selective-repeat sender, free of sockets and clocks: the
// client's loop feeds it the server's replies and the time, and it decides
// what to put on the wire through a callback. Tests drive it directly.
//
// Data PDUs are numbered 0 .. total-1. `base` is the lowest PDU not yet
// acknowledged, `next` the next PDU never sent; at most `window` PDUs
// (base .. base+window-1) are on the wire at once, which keeps every PDU
// inside the server's reorder buffer.
//
// Timing rests on a round-trip estimate (client/rtt.h), seeded by the
// file-name exchange and sampled from every RR that answers a PDU sent
// once, after the last resend or probe.
//
// The server writes the PDUs it buffered behind a gap only when a datagram
// arrives after the missing one, and it knows of one gap at a time; it does
// not answer the PDUs it buffers. With stall avoidance on:
// - a resend goes out in kSenderResendCopies copies back to back: a lost
//   copy costs nothing, and the second copy wakes the server to write what
//   it buffered. New PDUs sent behind it wake it too; only when fewer than
//   kSenderProbeCopies follow, probes do: header-only PDUs numbered below
//   anything the server still expects, which it answers with an RR naming
//   what it expects. Their number is base-1 unless damage the checksum
//   cannot see could turn that into one the server would take as data
//   (client/wire.h, wire_probeSeq).
// - a reply is taken as evidence that a sending was lost only when it left
//   the server after that sending could have reached it: it arrives at
//   least one smoothed round trip and half of one (its way back) after the
//   sending. Replies already on the way when a PDU was resent, or read late
//   after this process was not scheduled for a while, trigger nothing.
// - an RR that repeats base while PDUs are out is such evidence for base;
//   once base was resent, the server has read every PDU sent before that
//   resend when it answers, so an RR that moves base but stays below what
//   had been sent names a lost PDU (its SREJ was lost).
// - the server shows one hole a round trip. Holes that come close together
//   (kSenderDenseHoles of them, one in kSenderDenseSpan PDUs or more) are a
//   queue that overflowed, losing PDUs all through the round trip that
//   followed the first: the rest of what went out within a round trip of
//   it is resent, paced, ahead of new PDUs.
// - when the server is silent for longer than the retransmission timeout,
//   probes ask where it is; when it stays silent, base is resent with the
//   timeout flag. Each expiry doubles the timeout until the window moves.
// - no new PDU acknowledged for progressLimitUs ends the transfer, however
//   many answers come.
// - under random loss each hole the server shows costs a round trip, in
//   which the window fills and the sender waits: the granted one, or the
//   model's where gaps stalled its startup below it. Where that waiting
//   takes a large share of the time (kSenderCopyOnPct of a measuring span
//   of kSenderCopySpanRtts round trips), bbr sends every new PDU twice,
//   back to back: a hole then needs both copies lost; where it still does,
//   three times. The PDUs already out with fewer copies are resent once,
//   paced, ahead of new ones. Copies stop when the replies show the loss
//   has gone; one fewer when the round trips show they fill the path; for
//   good when they do not make holes rarer, or a queue overflows: that
//   loss is congestion, which copies would only feed.
// - once the last new PDU is out and the server waits on a resend, bbr
//   sends what is out behind the gap once more, paced: the holes left
//   would each cost a round trip with nothing else on the way.
//
// New PDUs are paced, in bursts of at most kSenderPaceBurst, rather than
// sent at once when the window opens: a burst of a whole large window would
// overflow the queues on the way (the server's socket first) and lose what
// it was meant to carry. The congestion control (client/cc.h) sets the
// pace and the congestion window, which bounds the PDUs on the wire below
// the granted window; by default it is `fixed`, the granted window paced
// at kSenderPaceGainPct percent of window / SRTT. Resends and probes are
// neither paced nor bounded by it.

#ifndef VORNEX_CLIENT_SENDER_H_
#define VORNEX_CLIENT_SENDER_H_

#include <cstdint>
#include <vector>

#include "client/cc.h"
#include "client/rtt.h"

enum eSendKind_t {
  eSend_New = 0,      // first sending of a data PDU (flag 3)
  eSend_Resent = 1,   // resent because the server asked for it (flag 4)
  eSend_Timeout = 2,  // resent after a timeout (flag 7)
  eSend_Probe = 3,    // header-only wake-up numbered below base (wire_probeSeq)
};

// Why the sender sends what it sends now, kept in sender_t::cause for the
// caller's event log: the reply or timer that led to the send.
enum eSendCause_t {
  eCause_Window = 0,   // room in the window: first sendings
  eCause_SREJ = 1,     // an SREJ named the PDU
  eCause_RR = 2,       // an RR repeated base after base's sending could have arrived: it was lost
  eCause_RRGap = 3,    // an RR slid the window to a PDU sent before base's resend: it was lost
  eCause_Timeout = 4,  // the server stayed silent after a probe
  eCause_Quiet = 5,    // the server was silent for the retransmission timeout
  eCause_Dense = 6,    // holes came close together: the rest of what was sent then is resent
  eCause_Copies = 7,   // copies went on: what is out with fewer is resent once
  eCause_Tail = 8,     // the file is all out behind a gap: what is out goes again once
};

// Where the sender puts its PDUs: send(ctx, kind, seq).
struct senderIO {
  void (*send)(void *ctx, eSendKind_t kind, uint32_t seq);
  void *ctx;
};

static const uint64_t kSenderDefaultProgressLimitUs = 10000000;  // without progress, then give up
static const uint64_t kSenderMinGuardUs = 100;  // shortest wait before a reply is evidence
static const int kSenderProbeCopies = 2;        // probes sent at once
static const int kSenderResendCopies = 2;       // copies of each resend sent at once
static const uint64_t kSenderPaceGainPct =
    kCcFixedGainPct;                          // pacing rate, percent of window / SRTT
static const uint64_t kSenderPaceBurst = 16;  // new PDUs sent back to back at most
// A loss episode is dense when it showed at least kSenderDenseHoles holes,
// and at least one in kSenderDenseSpan of the PDUs from its first hole on.
static const uint32_t kSenderDenseHoles = 3;
static const uint32_t kSenderDenseSpan = 8;
// A dense episode is taken for a queue that overflowed only where its last
// kSenderDenseHoles holes came at least one in kSenderOverflowSpan PDUs:
// random loss of a few percent is often one in eight over a few holes,
// where an overflow loses nearly every PDU for a while.
static const uint32_t kSenderOverflowSpan = 2;
// Copies of new PDUs, judged over spans: a span lasts at least
// kSenderCopySpanRtts smoothed round trips and until a PDU is
// acknowledged; without copies, until kSenderCopyMinHoles holes came, up to
// kSenderCopyLongSpanRtts round trips.
static const uint64_t kSenderCopySpanRtts = 4;
static const uint64_t kSenderCopyLongSpanRtts = 64;
static const uint32_t kSenderCopyMinHoles = 4;
// Copies go on (or one more, up to kSenderMaxCopies) after a span with
// kSenderCopyMinHoles holes in which a gap held the sender at a full
// window (the granted one, or the model's stalled startup) for this percent
// of the time, where the span's round trips show no queue and none has
// overflowed.
static const uint64_t kSenderCopyOnPct = 40;
static const uint32_t kSenderMaxCopies = 3;
// They go off when the replies lost in a span, times the congestion
// window, are under this percent: about a quarter of a hole a round trip,
// were every lost reply a lost PDU.
static const uint64_t kSenderCopyOffPct = 25;
// They stop for good after a span with at least this many holes, still
// half as many a PDU as before they went on.
static const uint32_t kSenderCopyBanHoles = 8;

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
  std::vector<uint64_t> firstSentAt;  // its first sending
  std::vector<uint32_t> sendCount;
  // While the server waits on a resend, it holds the PDUs that arrived
  // behind it without acknowledging them: only those sent within the last
  // round trip, from `recentFrom` on, count as on the way.
  uint32_t recentFrom;

  rttEstimator rtt;
  uint64_t lastHeardUs;      // the last reply
  uint64_t timerFromUs;      // the retransmission timer runs from here: last reply or expiry
  int silentExpiries;        // expiries since the last reply
  uint64_t lastResendUs;     // the latest resend of a data PDU
  uint64_t lastRecoveryUs;   // the latest resend or probe; RRs for PDUs sent before are no samples
  uint64_t lastProgressUs;   // when base last moved (or the data phase began)
  uint64_t progressLimitUs;  // time without progress that ends the transfer; 0 for none
  bool probePending;
  // `next` when base was resent on the server's word, 0 while it was not.
  // The server reads everything sent before that resend ahead of it, so an
  // RR below this mark that slides the window names a PDU that was lost.
  uint32_t resendMark;
  uint64_t gapOpenedUs;  // when base was first resent
  // New PDUs sent since the last resend or probe: they wake the server too.
  uint32_t newSinceResend;
  // A loss episode: the holes the server showed among the PDUs that were
  // out when it showed the first, from episodeFrom up to episodeEnd (0 for
  // none). The server shows one hole a round trip; where they come close
  // together (a queue on the way overflowed), the rest of what was sent
  // within a round trip of the first hole is resent, rangeNext up to
  // rangeEnd, paced ahead of new PDUs.
  uint32_t episodeFrom;
  uint32_t episodeEnd;
  uint32_t episodeHoles;
  uint32_t episodeRecent[kSenderDenseHoles - 1];  // its latest holes before the last, a ring
  uint32_t episodeRunSpan;  // PDUs its last kSenderDenseHoles holes span; UINT32_MAX for fewer
  uint64_t episodeSentUs;   // when its first hole was first sent
  // Its first hole went out after the first window, with no gap open:
  // the sender's own rate, more likely than chance, made a dense episode.
  bool episodeClean;
  uint32_t rangeNext;
  uint32_t rangeEnd;
  eSendCause_t rangeCause;  // eCause_Dense, or eCause_Copies for the PDUs out when copies went on
  bool tailResent;          // the PDUs out when the last new one went were resent (eCause_Tail)
  bool pacing;              // pace new PDUs (on after init)
  uint64_t paceNs;          // interval between new PDUs, from the congestion control
  uint64_t paceAtNs;        // when the next new PDU may go, in nanoseconds
  ccState cc;               // the congestion window and the pace

  // Copies of new PDUs (see above), judged over spans.
  uint32_t copiesNew;           // copies of each new PDU sent back to back, 1 for none
  std::vector<uint8_t> copied;  // per window slot: copiesNew when the PDU went out
  bool copyBanned;              // the loss proved to be congestion: no copies again
  uint32_t copiesCap;           // most copies the path was seen to carry without a queue
  bool copiesSettling;          // copiesNew changed at the end of the last span
  bool copiesRestarted;         // copies sent the model back to startup
  uint64_t spanFromUs;          // the current span began
  uint64_t blockedUs;           // in it: a gap open and the sender held by a window
  bool blocked;                 // it is held so now, since blockedFromUs
  uint32_t spanCwnd;            // the model's window when the span began
  uint64_t blockedFromUs;
  uint32_t spanHoles;     // holes the server showed in the span
  uint32_t spanAcked;     // PDUs acknowledged in it
  uint64_t spanSent;      // data datagrams and probes sent in it
  uint64_t spanReplies;   // RRs and SREJs heard in it
  uint64_t spanRttSumUs;  // its round-trip samples, summed
  uint64_t spanRttSamples;
  uint64_t holesPerMegaPdu;  // holes per million PDUs in the span before copies went on

  // Counters for the summary and tests.
  uint64_t resent;  // resends of data PDUs (each may go out in several copies)
  uint64_t copies;  // datagrams those resends took
  uint64_t probes;
  uint64_t timeouts;      // resends with the timeout flag
  uint64_t quietProbes;   // expiries of the retransmission timer answered with probes
  uint64_t gaps;          // PDUs resent while the window waited on them
  uint64_t gapUs;         // time from their first resend until the window moved on
  uint64_t denseResent;   // resends of a dense episode's rest (counted in `resent` too)
  uint64_t newCopies;     // further copies of new PDUs
  uint64_t copiesResent;  // resends of PDUs out when copies went on (counted in `resent` too)
};

// Sets up a sender for `total` PDUs over `window` (at least 1) slots at time
// `nowUs`, starting from the round-trip estimate `rtt` (the file-name
// exchange's; null for none). Nothing is sent until sender_start.
void sender_init(sender_t *s, uint32_t window, uint32_t total, bool stallAvoidance,
                 const rttEstimator *rtt, uint64_t nowUs);

// Chooses the congestion control (`fixed` after sender_init); call it
// before sender_start.
void sender_setCongestionControl(sender_t *s, eCcAlgo_t algo, uint64_t nowUs);

// PDUs the sender may have on the wire now: the congestion window, never
// above the granted window.
uint32_t sender_cwnd(const sender_t *s);

// PDUs on the way now, as the congestion window counts them: those not
// acknowledged, less, while the server waits on a resend, those it most
// likely holds (sent more than a round trip ago).
uint32_t sender_inFlight(const sender_t *s, uint64_t nowUs);

// Sends the first PDUs the congestion window allows.
void sender_start(sender_t *s, uint64_t nowUs, const senderIO *io);

// An RR: every PDU below n has been written. Slides the window and sends
// new PDUs; an RR repeating base may resend base (see above). RRs naming
// PDUs never sent are ignored.
void sender_onRR(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io);

// An SREJ: PDU n is missing and every PDU below it has been written.
// Slides the window to n and resends it, unless it was resent so recently
// that the SREJ may be older than that resend. A hole that makes its loss
// episode dense also has the rest of the episode resent.
void sender_onSREJ(sender_t *s, uint32_t n, uint64_t nowUs, const senderIO *io);

// Runs the timers at `nowUs`: new PDUs whose pacing time came; probes, or
// a resend of base with flag 7, when the server was silent for the
// retransmission timeout. Returns -1 when no new PDU was acknowledged for
// progressLimitUs (the caller gives up), else 0.
int sender_onTimer(sender_t *s, uint64_t nowUs, const senderIO *io);

// Microseconds until the next timer is due; 0 when one is due already. The
// caller waits that long for a reply, then calls sender_onTimer.
uint64_t sender_waitUs(const sender_t *s, uint64_t nowUs);

// How long after a sending a reply must arrive to show what the server did
// after that sending reached it: one smoothed round trip for the sending to
// arrive and the reply to leave well after, and half of one for the way
// back, or more where round trips vary.
uint64_t sender_evidenceGuardUs(const sender_t *s);

// True when every PDU has been acknowledged.
bool sender_done(const sender_t *s);

#endif  // VORNEX_CLIENT_SENDER_H_
