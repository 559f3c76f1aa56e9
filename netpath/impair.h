// The proxy's impairments for one direction: the settings, one seeded
// generator per impairment, and decide(), the single place where the fate of
// each datagram (dropped, corrupted, duplicated, delayed by how much) is
// settled. Everything here is free of sockets and of the clock: times come in
// as nanoseconds of CLOCK_MONOTONIC.

#ifndef VORNEX_NETPATH_IMPAIR_H_
#define VORNEX_NETPATH_IMPAIR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netpath/pdukind.h"

// Directions: datagrams from a client to the target, and back.
enum eDirection_t {
  eDir_Up = 0,
  eDir_Down = 1,
};

// The library's generator (the 48-bit linear congruential one behind
// drand48), with a state of its own so that several run side by side.
class Rand48 {
 public:
  // Starts from `seed` exactly as srand48(seed) starts the library's.
  explicit Rand48(long seed = 0) { Seed(seed); }
  void Seed(long seed);
  // A draw in [0, 1), the same sequence drand48 gives after srand48(seed).
  double Next();

 private:
  unsigned short state_[3];
};

// Indexes of the generators of one direction; each impairment draws from its
// own, so switching one on never changes the decisions of another.
enum eImpairGen_t {
  eGen_Loss = 0,
  eGen_Burst = 1,
  eGen_Corrupt = 2,
  eGen_Duplicate = 3,
  eGen_Jitter = 4,
  eGen_Reorder = 5,
  eGen_Undetected = 6,
  eGen_State = 7,  // the 4-state loss model
  eGen_Slot = 8,   // the intervals between delivery slots
  eGen_Count = 9,
};

// The jitter's distribution. Each is scaled so that the delay is its mean
// and the jitter its standard deviation (uniform: its half-width).
enum eJitterDist_t {
  eDist_Uniform = 0,
  eDist_Normal = 1,
  eDist_Pareto = 2,        // Pareto of shape 3: a long tail of late packets
  eDist_ParetoNormal = 3,  // a quarter normal plus three quarters Pareto
};

// The distribution's name as the options write it.
const char *DistName(eJitterDist_t dist);

// One scripted delay: message `msg` is held `delayNs` instead of the usual
// delay.
struct MsgDelay {
  uint32_t msg;
  uint64_t delayNs;
};

// A datagram named by its meaning: every one of kind `kind` (and, with
// hasNum, carrying number `num`), or only the first-th to last-th of them in
// arrival order. `stamp` tells apart the items of one parse from those of
// another (the option parser sets it): an item keeps its count of matches
// across changes of the other settings, and a list given again starts
// afresh.
struct EventSel {
  ePduKind_t kind = ePduKind_Data;
  bool hasNum = false;
  uint32_t num = 0;
  uint32_t first = 0, last = 0;  // 0: every match
  uint64_t stamp = 0;
};

// A scripted delay of the datagrams a selector names.
struct SelDelay {
  EventSel sel;
  uint64_t delayNs;
};

// The settings of one direction. Probabilities are fractions in [0, 1].
struct ImpairSettings {
  double loss = 0;
  // Correlations in [0, 1): how much each loss, corruption and duplication
  // decision leans on the one before (a two-state chain whose long-run share
  // stays the one asked), and each jitter on the one before.
  double lossCorr = 0, corruptCorr = 0, dupCorr = 0, jitterCorr = 0;
  // The 4-state loss model: state 1 good, 2 good within a burst, 3 lost in
  // a burst, 4 an isolated loss. Off while stateOn is false.
  bool stateOn = false;
  double p13 = 0, p31 = 1, p32 = 0, p23 = 1, p14 = 0;
  // Gilbert-Elliott burst loss: p (good to bad), r (bad to good), loss in the
  // bad state (1-h) and in the good state (1-k). Off while geOn is false.
  bool geOn = false;
  double geP = 0, geR = 1, geBadLoss = 1, geGoodLoss = 0;
  double corrupt = 0;
  // Corruption that keeps the Internet checksum as it was (netpath/sumflip.h).
  double corruptUndetected = 0;
  double duplicate = 0;
  uint64_t delayNs = 0;
  uint64_t jitterNs = 0;
  eJitterDist_t dist = eDist_Uniform;
  double reorder = 0;
  uint32_t gap = 1;
  uint64_t rateBitsPerSec = 0;  // 0: no rate limit
  // What the rate counts of a datagram: its length plus rateOverhead bytes,
  // then, with a cell size, whole cells of cellSize + cellOverhead bytes.
  int32_t rateOverhead = 0;
  uint32_t cellSize = 0;
  int32_t cellOverhead = 0;
  // Delivery in slots: a slot opens every slotMinNs to slotMaxNs (uniform)
  // and lets out what waits, at most slotPackets datagrams and slotBytes
  // bytes (0: any number). Off while slotMinNs is 0.
  uint64_t slotMinNs = 0, slotMaxNs = 0;
  uint32_t slotPackets = 0, slotBytes = 0;
  uint32_t limit = 1000;  // datagrams held at once in this direction
  // A datagram that carries an ECN-capable IP packet, and that the loss,
  // Gilbert-Elliott or 4-state model would drop, is marked Congestion
  // Experienced and passed instead.
  bool ecn = false;
  std::vector<uint32_t> dropList, flipList, dupList;
  std::vector<MsgDelay> delayList;
  // The same lists by meaning; an item and a number may both name a datagram.
  std::vector<EventSel> dropSel, flipSel, dupSel;
  std::vector<SelDelay> delaySel;

  // True when any setting changes a datagram's fate.
  bool Active() const;
  // True when any exact list, by number or by meaning, holds an item.
  bool HasExactLists() const;
};

// What happens to one datagram. `copies` is 0 for a dropped one, 2 for a
// duplicated one; every copy leaves at `sendAtNs` (the copies are
// identical).
enum eDropWhy_t {
  eDrop_None = 0,
  eDrop_List = 1,
  eDrop_Loss = 2,
  eDrop_Burst = 3,
  eDrop_Queue = 4,
  eDrop_Down = 5,  // the direction was taken down (a link that went away)
  eDrop_Count = 6,
};

struct Fate {
  uint32_t msgNum = 0;  // numbered per direction from 1, in arrival order
  int copies = 1;
  eDropWhy_t dropped = eDrop_None;
  bool corrupted = false;
  size_t corruptIndex = 0;  // the (first) byte changed, when corrupted
  bool undetected = false;  // changed so that the checksum stays as it was
  // The byte drawn to invert would have made a datagram failing the
  // checksum pass it: another was inverted (or none, when every one would).
  bool redrawn = false;
  bool duplicated = false;
  bool reordered = false;  // sent ahead of the delay the others get
  bool ecnMarked = false;  // marked Congestion Experienced instead of lost
  uint64_t sendAtNs = 0;
};

// The running impairments of one direction.
class Impairer {
 public:
  // Each generator of direction `dir` (0 to the target, 1 back) is started
  // from a seed derived from `seed`, the direction and the generator's index.
  Impairer(const ImpairSettings &settings, long seed, int dir);

  // Decides the fate of the next datagram, `len` bytes at `data`, arriving
  // at `nowNs`, while `held` datagrams of this direction wait to be sent.
  // Inverts the chosen byte of `data` in place when it corrupts, never one
  // that makes a datagram failing the Internet checksum pass it; a datagram
  // not corrupted so may be corrupted keeping the checksum. Draws the same
  // number of values from every generator whatever the outcome, so the same
  // seed and traffic give the same decisions.
  Fate Decide(uint8_t *data, size_t len, uint64_t nowNs, uint32_t held);

  // Names the IP packet, `len` bytes at `ip`, that carries the next
  // datagram decided, for --ecn to mark its header instead of losing it;
  // without it the datagram itself is taken as the packet. Holds for one
  // Decide only.
  void CarriedIn(uint8_t *ip, size_t len) {
    carrierIp_ = ip;
    carrierLen_ = len;
  }

  // Replaces the settings for the datagrams decided from now on. The
  // generators, message numbers and held state go on where they were, so a
  // change never replays or skips a draw; a selector kept from the settings
  // before keeps its count of matches, one parsed anew starts from none.
  void Change(const ImpairSettings &settings);

  // Takes the direction down (every datagram is dropped, as on a link that
  // went away) or back up. Draws go on while it is down.
  void SetDown(bool down) { down_ = down; }

  const ImpairSettings &settings() const { return s_; }
  bool down() const { return down_; }

 private:
  static bool Listed(const std::vector<uint32_t> &list, uint32_t msg);
  static bool Selected(const std::vector<EventSel> &list, const PduClass &pc, uint64_t *seen);
  uint64_t JitteredDelay();
  bool StateLost(double draw);
  uint64_t WireBytes(size_t len) const;
  uint64_t RateDeparture(uint64_t readyNs, uint64_t bytes);
  uint64_t SlotInterval();
  uint64_t SlotDeparture(uint64_t readyNs, uint64_t bytes, uint32_t packets);

  ImpairSettings s_;
  Rand48 gen_[eGen_Count];
  uint32_t msgCount_ = 0;
  // The matches so far of each selector of dropSel, flipSel, dupSel and
  // delaySel, index for index.
  std::vector<uint64_t> seen_[4];
  bool down_ = false;
  bool geBad_ = false;
  uint8_t *carrierIp_ = nullptr;
  size_t carrierLen_ = 0;
  int lossState_ = 1;  // of the 4-state model
  // The last decision of each correlated chain.
  bool lastLoss_ = false, lastCorrupt_ = false, lastDup_ = false;
  // The two normal chains behind a correlated jitter.
  double jitterZ_[2] = {0, 0};
  // The slot open now (or next) and what it let out so far.
  uint64_t slotAtNs_ = 0;
  uint64_t slotBytesUsed_ = 0;
  uint32_t slotPacketsUsed_ = 0;
  uint32_t reorderCounter_ = 0;
  // Token bucket: the last departure and the tokens (bytes, scaled by 1e9
  // to stay in integers) left after it.
  uint64_t lastDepartNs_ = 0;
  double tokens_ = 0;
  uint64_t lastReadyNs_ = 0;
};

// Marks the IP packet of `len` bytes at `data` Congestion Experienced when
// it is one, whole, and ECN-capable (an IPv4 header whose checksum holds,
// which is then updated, or an IPv6 header whose payload length fits).
// Returns false, changing nothing, for anything else.
bool MarkCongestionExperienced(uint8_t *data, size_t len);

// Seed of generator `gen` of direction `dir` from the user's seed.
long DeriveSeed(long seed, int dir, int gen);

#endif  // VORNEX_NETPATH_IMPAIR_H_
