// The sender's congestion control, free of sockets and clocks: the sender
// tells it what it sent, what was acknowledged (with a round-trip sample
// when one was taken) and when it saw a loss or a timeout, and it decides
// how many PDUs may be on the wire (the congestion window, never above the
// window the server granted) and how fast new ones go out.
//
// Three algorithms:
// - fixed: the granted window, paced at kCcFixedGainPct percent of window /
//   SRTT. No reaction to loss.
// - bbr: a model of the path, after BBR's design. It estimates the
//   bottleneck's rate (the largest delivery rate of the last kCcBwRounds
//   round trips) and the smallest round trip (over kCcMinRttWindowUs), paces
//   at a gain times that rate and keeps the window at a gain times their
//   product. Startup doubles the rate each round trip until a loss or the
//   first sign of a queue, then raises it by half each round trip until it
//   stops growing or a queue shows in the round trip; drain empties the
//   queue startup built, then probe cycles the gain (1.25, 0.75, then six
//   round trips at 1) to find more rate and give back the queue it made.
//   Random loss does not move the model, so it does not shrink the window
//   the way loss-driven control does; a queue that overflowed bounds what
//   is on the way from then on. docs/congestion.md tells where it
//   departs from its model and why.
// - reno: additive increase, multiplicative decrease, for teaching: slow
//   start (one PDU more per PDU acknowledged) up to a threshold, then one
//   PDU more per window acknowledged; a loss halves the window, once per
//   round trip (losses of PDUs sent before the last cut are the same event).
//
// Rates are kept in PDUs per second, scaled by kCcRateScale.

#ifndef VORNEX_CLIENT_CC_H_
#define VORNEX_CLIENT_CC_H_

#include <cstdint>
#include <vector>

#include "client/rtt.h"

enum eCcAlgo_t {
  eCc_Fixed = 0,
  eCc_Bbr = 1,  // the model of the path (the default of the client)
  eCc_Reno = 2,
};

// Phases of the model.
enum eCcPhase_t {
  eCcPhase_Startup = 0,
  eCcPhase_Drain = 1,
  eCcPhase_Probe = 2,
  eCcPhase_Open = 3,  // fixed, and reno's congestion avoidance
  eCcPhase_Slow = 4,  // reno's slow start
};

static const uint64_t kCcRateScale = 1000;        // rate units per PDU per second
static const uint64_t kCcFixedGainPct = 125;      // fixed and reno: pace at 1.25 cwnd / SRTT
static const uint64_t kCcSlowStartGainPct = 200;  // reno in slow start: 2 cwnd / SRTT
// Startup: half again each round trip. A steeper startup overflows a short
// queue, and each loss costs the one-gap receiver a round trip.
static const uint64_t kCcStartupGainPct = 150;
// Until the first loss, or a round trip whose samples were all an eighth
// (and kCcQueueSlackUs) above the least, startup doubles each round trip:
// no queue has shown yet, and the granted window may be far away.
static const uint64_t kCcCalmStartupGainPct = 289;
static const uint64_t kCcDrainGainPct = 66;  // 1 / 1.5
static const uint64_t kCcCwndGainPct = 200;  // probe: twice the path's capacity in flight
static const int kCcBwRounds = 10;           // round trips the rate estimate remembers
static const uint64_t kCcMinRttWindowUs = 10000000;
static const int kCcCycleLength = 8;  // probe phases, one round trip each
static const int kCcFullRounds = 3;   // rounds without 25% more rate end startup
// Startup also ends when every round-trip sample of a round is this much
// above the least one (and a quarter of it more): a queue is building at
// the bottleneck. One late reply on a busy machine is no queue.
static const uint64_t kCcQueueSlackUs = 1000;
static const uint32_t kCcInitialCwnd = 64;      // bbr: PDUs before any acknowledgement (paced)
static const uint32_t kCcRenoInitialCwnd = 10;  // reno: PDUs before any acknowledgement
static const uint32_t kCcMinCwnd = 4;           // bbr: the least it keeps on the wire
static const uint32_t kCcQuantum = 8;           // bbr: PDUs over the target, for bursts
// bbr: after an overflow, PDUs on the way are held to this percent of what
// was out when the first lost PDU went (or of what the bound already was).
static const uint64_t kCcOverflowBetaPct = 85;

struct ccState {
  eCcAlgo_t algo;
  eCcPhase_t phase;
  uint32_t window;  // granted by the server: cwnd never exceeds it
  uint32_t cwnd;    // PDUs allowed on the wire

  // Per window slot (seq % window), what the path had delivered when that
  // PDU was last sent, for delivery-rate samples.
  std::vector<uint64_t> deliveredAt;      // `delivered` then
  std::vector<uint64_t> deliveredTimeAt;  // `deliveredUs` then
  std::vector<uint64_t> firstSentAt;      // `firstSentUs` then
  std::vector<uint64_t> sentAt;           // the sending itself
  std::vector<uint8_t> sentHow;           // eCcSent_t
  std::vector<uint32_t> sentInFlight;     // PDUs out before it

  uint64_t delivered;    // PDUs acknowledged so far
  uint64_t deliveredUs;  // when the last of them was
  uint64_t firstSentUs;  // sending time of the PDU behind the last rate sample

  // The model.
  // Largest rate sample of each of the last rounds whose delivery the path
  // limited; rounds that only had limited samples do not count.
  uint64_t bwRound[kCcBwRounds];
  uint64_t bwRounds;            // rounds counted in bwRound
  bool roundSampled;            // the current round has a sample in bwRound
  uint64_t btlBw;               // max of bwRound
  uint64_t lastRttUs;           // the latest round-trip sample
  uint64_t sampledRound;        // `rounds` when a rate sample last counted
  uint64_t roundMinRttUs;       // least round-trip sample of the current round; 0 for none
  uint64_t minRttUs;            // 0 before any sample
  uint64_t minRttAtUs;          // when minRttUs was taken
  uint64_t rounds;              // round trips counted
  uint64_t nextRoundDelivered;  // a round ends when a PDU sent after this is acknowledged
  uint64_t fullBw;              // rate at the last 25% growth
  int fullBwRounds;             // rounds since then
  bool fullPipe;
  bool calm;  // startup has seen no loss and no queue yet
  int cycleIndex;
  uint64_t cycleStartUs;
  uint64_t lastRateSample;  // the latest one, for tests and the log
  uint32_t priorCwnd;       // before a timeout cut it, restored on progress
  // After a queue overflowed: the most PDUs the path held without loss,
  // as far as the model knows, 0 for no bound.
  uint32_t inflightHi;

  // Reno.
  uint32_t ssthresh;
  uint32_t ackCredit;     // PDUs acknowledged toward the next increase
  uint64_t recoverUntil;  // losses of PDUs below this are the cut already made

  uint64_t losses;  // loss signals seen
  uint64_t cuts;    // times the window was cut for them
  uint64_t srttUs;  // the sender's smoothed round trip, for pacing
};

// Sets up `algo` for a granted `window` (at least 1) with the round-trip
// estimate so far; a sampled one also gives the model its first minimum.
// Allocates everything it will use.
void cc_init(ccState *c, eCcAlgo_t algo, uint32_t window, const rttEstimator *rtt, uint64_t nowUs);

// How a PDU went out, for the rate samples its acknowledgement gives.
enum eCcSent_t {
  eCcSent_Clean = 0,  // first sending, no gap open at the receiver
  eCcSent_InGap = 1,  // first sending while the receiver waited on a resend
  eCcSent_Again = 2,  // a resend
};

// A PDU numbered `seq` went out at `nowUs`, with `inFlight` PDUs out before it.
void cc_onSent(ccState *c, uint32_t seq, uint32_t inFlight, eCcSent_t how, uint64_t nowUs);

// `acked` PDUs were newly acknowledged at `nowUs`. `latest` is the one of
// them sent last; `rttUs` a round-trip sample (0 for none), `srttUs` the
// smoothed estimate; `inFlight` the PDUs still out; `appLimited` true when
// the file has no PDU left to send.
void cc_onAck(ccState *c, uint32_t acked, uint32_t latest, uint64_t rttUs, uint64_t srttUs,
              uint32_t inFlight, bool appLimited, uint64_t nowUs);

// The server showed PDU `seq` lost; `next` is the next PDU never sent.
void cc_onLoss(ccState *c, uint32_t seq, uint32_t next, uint64_t nowUs);

// Holes came close together where none had been, the first at PDU `seq`:
// a queue on the way overflowed. The model leaves startup, or the probe
// cycle's phase that pushes for more, and from now on holds the PDUs on
// the way below what was out when `seq` went; the others do nothing more
// than for each loss.
void cc_onOverflow(ccState *c, uint32_t seq, uint64_t nowUs);

// The model leaves startup, if it is in it and has a rate; the others do nothing.
void cc_leaveStartup(ccState *c);

// Each new PDU now goes out `after` times instead of `before`: the model's
// rates and windows, counted in PDUs, are scaled by before / after, since a
// path that carried so many datagrams carries that many PDUs fewer or more.
// With more copies random loss no longer leaves gaps that hid the path's
// rate: the model, if it left startup with the window below the granted
// one, measures again from startup; if still in it, the rounds before no
// longer count toward its end. The others do nothing. True when the model
// went back to startup.
bool cc_onCopies(ccState *c, uint32_t before, uint32_t after);

// The server stayed silent past the retransmission timeout even after a probe.
void cc_onTimeout(ccState *c, uint32_t next, uint64_t nowUs);

// Nanoseconds between two new PDUs at the current pacing rate.
uint64_t cc_paceNs(const ccState *c);

// The algorithm's name as the command line and the event log give it.
const char *cc_name(eCcAlgo_t algo);

// Parses a name given by cc_name into *algo; false for any other text.
bool cc_parse(const char *name, eCcAlgo_t *algo);

#endif  // VORNEX_CLIENT_CC_H_
