#include "netpath/impair.h"

#include <cmath>
#include <cstdlib>

#include "netpath/sumflip.h"

void Rand48::Seed(long seed) {
  // srand48: the high 32 bits of the state are the seed, the low 16 0x330E.
  state_[0] = 0x330E;
  state_[1] = static_cast<unsigned short>(static_cast<unsigned long>(seed) & 0xffff);
  state_[2] = static_cast<unsigned short>((static_cast<unsigned long>(seed) >> 16) & 0xffff);
}

double Rand48::Next() { return erand48(state_); }

long DeriveSeed(long seed, int dir, int gen) {
  // splitmix64 over (seed, dir, gen): neighbouring inputs give unrelated
  // starting states, which neighbouring seeds of the generator would not.
  uint64_t z = static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull +
               static_cast<uint64_t>(dir * 16 + gen + 1) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<long>(z & 0xffffffffu);
}

const char *DistName(eJitterDist_t dist) {
  static const char *const kNames[] = {"uniform", "normal", "pareto", "paretonormal"};
  return dist >= eDist_Uniform && dist <= eDist_ParetoNormal ? kNames[dist] : "uniform";
}

// The ones'-complement sum of the 16-bit words of `n` (even) bytes.
static uint32_t WordSum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

bool MarkCongestionExperienced(uint8_t *data, size_t len) {
  if (len < 20) return false;
  int version = data[0] >> 4;
  if (version == 4) {
    size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
    size_t total = static_cast<size_t>(data[2]) << 8 | data[3];
    if (ihl < 20 || ihl > len || total != len || WordSum(data, ihl) != 0xffff) return false;
    if ((data[1] & 0x03) == 0) return false;  // not ECN-capable
    data[1] |= 0x03;
    data[10] = 0;
    data[11] = 0;
    uint32_t sum = ~WordSum(data, ihl) & 0xffff;
    data[10] = static_cast<uint8_t>(sum >> 8);
    data[11] = static_cast<uint8_t>(sum);
    return true;
  }
  if (version == 6) {
    size_t payload = static_cast<size_t>(data[4]) << 8 | data[5];
    if (len < 40 || payload + 40 != len) return false;
    if ((data[1] & 0x30) == 0) return false;
    data[1] |= 0x30;
    return true;
  }
  return false;
}

bool ImpairSettings::Active() const {
  return loss > 0 || geOn || stateOn || slotMinNs > 0 || corrupt > 0 || corruptUndetected > 0 ||
         duplicate > 0 || delayNs > 0 || jitterNs > 0 || rateBitsPerSec > 0 || HasExactLists();
}

bool ImpairSettings::HasExactLists() const {
  return !dropList.empty() || !flipList.empty() || !dupList.empty() || !delayList.empty() ||
         !dropSel.empty() || !flipSel.empty() || !dupSel.empty() || !delaySel.empty();
}

// The selectors of the four lists in turn, for counting their matches.
static void SelectorLists(const ImpairSettings &s, std::vector<const EventSel *> out[4]) {
  const std::vector<EventSel> *plain[3] = {&s.dropSel, &s.flipSel, &s.dupSel};
  for (int l = 0; l < 3; l++) {
    out[l].clear();
    for (const EventSel &e : *plain[l]) out[l].push_back(&e);
  }
  out[3].clear();
  for (const SelDelay &d : s.delaySel) out[3].push_back(&d.sel);
}

Impairer::Impairer(const ImpairSettings &settings, long seed, int dir) : s_(settings) {
  for (int g = 0; g < eGen_Count; g++) gen_[g].Seed(DeriveSeed(seed, dir, g));
  seen_[0].assign(s_.dropSel.size(), 0);
  seen_[1].assign(s_.flipSel.size(), 0);
  seen_[2].assign(s_.dupSel.size(), 0);
  seen_[3].assign(s_.delaySel.size(), 0);
}

void Impairer::Change(const ImpairSettings &settings) {
  std::vector<const EventSel *> before[4], after[4];
  SelectorLists(s_, before);
  SelectorLists(settings, after);
  for (int l = 0; l < 4; l++) {
    std::vector<uint64_t> seen(after[l].size(), 0);
    for (size_t i = 0; i < after[l].size(); i++) {
      // An item made without a parse (stamp 0) is known by its place.
      for (size_t j = 0; j < before[l].size(); j++) {
        uint64_t stamp = after[l][i]->stamp;
        if (stamp == before[l][j]->stamp && (stamp != 0 || i == j)) seen[i] = seen_[l][j];
      }
    }
    seen_[l].swap(seen);
  }
  s_ = settings;
}

// Counts in *seen a datagram of class `pc` that `e` matches, and says
// whether it is one of those `e` names.
static bool SelectorHit(const EventSel &e, const PduClass &pc, uint64_t *seen) {
  if (pc.kind == ePduKind_None || e.kind != pc.kind) return false;
  if (e.hasNum && (!pc.hasNum || pc.num != e.num)) return false;
  uint64_t n = ++*seen;
  return e.first == 0 || (n >= e.first && n <= e.last);
}

bool Impairer::Selected(const std::vector<EventSel> &list, const PduClass &pc, uint64_t *seen) {
  // Every item counts its own matches, whether an earlier one hit or not.
  bool hit = false;
  for (size_t i = 0; i < list.size(); i++) {
    if (SelectorHit(list[i], pc, &seen[i])) hit = true;
  }
  return hit;
}

bool Impairer::Listed(const std::vector<uint32_t> &list, uint32_t msg) {
  for (uint32_t n : list) {
    if (n == msg) return true;
  }
  return false;
}

// The longest delay a draw can give: a Pareto tail is cut here.
static const double kMaxDelayNs = 3600e9;

// A standardised Pareto of shape 3 (mean 0, standard deviation 1) from
// `tail`, the probability in (0, 1] of a larger value.
static double StdPareto(double tail) {
  if (tail < 1e-18) tail = 1e-18;
  // Scale 1: mean 3/2, variance 3/4.
  return (std::pow(tail, -1.0 / 3.0) - 1.5) / std::sqrt(0.75);
}

// The probability of a standard normal above `z`.
static double NormalTail(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

uint64_t Impairer::JitteredDelay() {
  double u1 = gen_[eGen_Jitter].Next();
  double u2 = gen_[eGen_Jitter].Next();
  if (s_.jitterNs == 0) return s_.delayNs;
  // Box-Muller gives two independent normals; 1 - u1 lies in (0, 1], so
  // the logarithm is finite.
  double r = std::sqrt(-2.0 * std::log(1.0 - u1));
  double e[2] = {r * std::cos(2.0 * M_PI * u2), r * std::sin(2.0 * M_PI * u2)};
  double rho = s_.jitterCorr;
  // Uncorrelated, the draws are used as they come. Correlated, each normal
  // is a chain z' = rho z + sqrt(1 - rho^2) e, still a standard normal, and
  // the other shapes are taken from its probabilities, so that every
  // distribution keeps its shape, mean and spread.
  double n0 = e[0], tail0 = 1.0 - u1;
  if (rho > 0) {
    double k = std::sqrt(1.0 - rho * rho);
    for (int i = 0; i < 2; i++) jitterZ_[i] = rho * jitterZ_[i] + k * e[i];
    n0 = jitterZ_[0];
    tail0 = NormalTail(n0);
  } else {
    jitterZ_[0] = e[0];
    jitterZ_[1] = e[1];
  }
  double x = 0;
  switch (s_.dist) {
    case eDist_Uniform:
      x = 1.0 - 2.0 * tail0;
      break;
    case eDist_Normal:
      x = n0;
      break;
    case eDist_Pareto:
      x = StdPareto(tail0);
      break;
    case eDist_ParetoNormal:
      // Variances 1/16 and 9/16: scaled back to a standard deviation of 1.
      x = (0.25 * n0 + 0.75 * StdPareto(NormalTail(rho > 0 ? jitterZ_[1] : e[1]))) /
          std::sqrt(0.625);
      break;
  }
  double d = static_cast<double>(s_.delayNs) + static_cast<double>(s_.jitterNs) * x;
  if (d < 0) d = 0;
  if (d > kMaxDelayNs) d = kMaxDelayNs;
  return static_cast<uint64_t>(d);
}

// A decision of probability `p` leaning by `rho` on the last one: after a
// hit the chance is p + rho (1 - p), after a miss p (1 - rho). The chain's
// long-run share of hits is p, since p (1 - rho) / (1 - (p + rho (1 - p))
// + p (1 - rho)) = p, and a hit follows a hit rho more often than chance.
static bool ChainHit(double draw, double p, double rho, bool *last) {
  double t = rho > 0 ? (*last ? p + rho * (1.0 - p) : p * (1.0 - rho)) : p;
  *last = draw < t;
  return *last;
}

bool Impairer::StateLost(double u) {
  // Move first, then lose in states 3 and 4.
  switch (lossState_) {
    case 1:
      if (u < s_.p13) {
        lossState_ = 3;
      } else if (u < s_.p13 + s_.p14) {
        lossState_ = 4;
      }
      break;
    case 2:
      if (u < s_.p23) lossState_ = 3;
      break;
    case 3:
      if (u < s_.p31) {
        lossState_ = 1;
      } else if (u < s_.p31 + s_.p32) {
        lossState_ = 2;
      }
      break;
    default:
      lossState_ = 1;
      break;
  }
  return lossState_ == 3 || lossState_ == 4;
}

uint64_t Impairer::WireBytes(size_t len) const {
  int64_t b = static_cast<int64_t>(len) + s_.rateOverhead;
  if (b < 0) b = 0;
  if (s_.cellSize > 0) {
    int64_t cells = (b + s_.cellSize - 1) / s_.cellSize;
    b = cells * (static_cast<int64_t>(s_.cellSize) + s_.cellOverhead);
    if (b < 0) b = 0;
  }
  return static_cast<uint64_t>(b);
}

uint64_t Impairer::RateDeparture(uint64_t readyNs, uint64_t bytes) {
  // A bucket one datagram deep: datagrams leave back to back at the rate.
  double bytesPerNs = static_cast<double>(s_.rateBitsPerSec) / 8e9;
  double depth = static_cast<double>(bytes);
  uint64_t t = readyNs > lastDepartNs_ ? readyNs : lastDepartNs_;
  double tokens = tokens_ + static_cast<double>(t - lastDepartNs_) * bytesPerNs;
  if (lastDepartNs_ == 0 || tokens > depth) tokens = depth;
  if (tokens < depth) {
    t += static_cast<uint64_t>(std::ceil((depth - tokens) / bytesPerNs));
    tokens = depth;
  }
  tokens_ = tokens - depth;
  lastDepartNs_ = t;
  return t;
}

uint64_t Impairer::SlotInterval() {
  double u = gen_[eGen_Slot].Next();
  uint64_t lo = s_.slotMinNs;
  uint64_t hi = s_.slotMaxNs > lo ? s_.slotMaxNs : lo;
  return lo + static_cast<uint64_t>(u * static_cast<double>(hi - lo));
}

uint64_t Impairer::SlotDeparture(uint64_t readyNs, uint64_t bytes, uint32_t packets) {
  if (slotAtNs_ < readyNs) {
    // Slots went by with nothing waiting. After a long idle time the next
    // one opens a random part of an interval later, as on a medium that
    // went on without us.
    for (int n = 0; n < 16 && slotAtNs_ < readyNs; n++) slotAtNs_ += SlotInterval();
    if (slotAtNs_ < readyNs) {
      double u = gen_[eGen_Slot].Next();
      slotAtNs_ = readyNs + static_cast<uint64_t>(u * static_cast<double>(SlotInterval()));
    }
    slotBytesUsed_ = 0;
    slotPacketsUsed_ = 0;
  }
  // A slot always lets out at least one datagram, however large.
  if (slotPacketsUsed_ > 0 &&
      ((s_.slotPackets > 0 && slotPacketsUsed_ + packets > s_.slotPackets) ||
       (s_.slotBytes > 0 && slotBytesUsed_ + bytes > s_.slotBytes))) {
    slotAtNs_ += SlotInterval();
    slotBytesUsed_ = 0;
    slotPacketsUsed_ = 0;
  }
  slotBytesUsed_ += bytes;
  slotPacketsUsed_ += packets;
  return slotAtNs_;
}

Fate Impairer::Decide(uint8_t *data, size_t len, uint64_t nowNs, uint32_t held) {
  Fate f;
  f.msgNum = ++msgCount_;
  bool carried = carrierIp_ != nullptr;
  uint8_t *ip = carried ? carrierIp_ : data;
  size_t ipLen = carried ? carrierLen_ : len;
  carrierIp_ = nullptr;

  // The selectors look at the datagram as it arrived and count it whatever
  // its fate. A carried datagram is a PDU only as the UDP payload of its
  // IP packet.
  bool selDrop = false, selFlip = false, selDup = false, selDelayed = false;
  uint64_t selDelayNs = 0;
  if (!s_.dropSel.empty() || !s_.flipSel.empty() || !s_.dupSel.empty() || !s_.delaySel.empty()) {
    PduClass pc;
    size_t off = carried ? UdpPayloadOffset(ip, ipLen) : 0;
    if (!carried || (off > 0 && data == ip + off && len + off == ipLen)) {
      pc = ClassifyPdu(data, len);
    }
    selDrop = Selected(s_.dropSel, pc, seen_[0].data());
    selFlip = Selected(s_.flipSel, pc, seen_[1].data());
    selDup = Selected(s_.dupSel, pc, seen_[2].data());
    for (size_t i = 0; i < s_.delaySel.size(); i++) {
      if (SelectorHit(s_.delaySel[i].sel, pc, &seen_[3][i])) {
        selDelayNs = s_.delaySel[i].delayNs;  // the last that names it
        selDelayed = true;
      }
    }
  }

  // Every draw is made for every datagram, fired or not.
  double lossDraw = gen_[eGen_Loss].Next();
  double geMove = gen_[eGen_Burst].Next();
  double geDraw = gen_[eGen_Burst].Next();
  double corruptDraw = gen_[eGen_Corrupt].Next();
  double corruptWhere = gen_[eGen_Corrupt].Next();
  double keepDraw = gen_[eGen_Undetected].Next();
  double keepByte = gen_[eGen_Undetected].Next();
  double keepWord = gen_[eGen_Undetected].Next();
  double dupDraw = gen_[eGen_Duplicate].Next();
  uint64_t delay = JitteredDelay();
  double reorderDraw = gen_[eGen_Reorder].Next();
  double stateDraw = gen_[eGen_State].Next();

  // The correlated chains move with every datagram, fired or not.
  bool lossHit = ChainHit(lossDraw, s_.loss, s_.lossCorr, &lastLoss_);
  bool corruptHit = ChainHit(corruptDraw, s_.corrupt, s_.corruptCorr, &lastCorrupt_);
  bool dupHit = ChainHit(dupDraw, s_.duplicate, s_.dupCorr, &lastDup_);
  bool stateLost = s_.stateOn && StateLost(stateDraw);

  bool burstLost = false;
  if (s_.geOn) {
    // Move between the states first, then lose with the new state's share.
    if (geBad_) {
      if (geMove < s_.geR) geBad_ = false;
    } else {
      if (geMove < s_.geP) geBad_ = true;
    }
    burstLost = geDraw < (geBad_ ? s_.geBadLoss : s_.geGoodLoss);
  }

  if (down_) {
    f.dropped = eDrop_Down;
  } else if (Listed(s_.dropList, f.msgNum) || selDrop) {
    f.dropped = eDrop_List;
  } else if (lossHit) {
    f.dropped = eDrop_Loss;
  } else if (burstLost || stateLost) {
    f.dropped = eDrop_Burst;
  }
  if ((f.dropped == eDrop_Loss || f.dropped == eDrop_Burst) && s_.ecn &&
      MarkCongestionExperienced(ip, ipLen)) {
    f.dropped = eDrop_None;
    f.ecnMarked = true;
  }
  if (f.dropped != eDrop_None) {
    f.copies = 0;
    return f;
  }

  bool flip = Listed(s_.flipList, f.msgNum) || selFlip || corruptHit;
  if (flip && len > 0) {
    size_t at = ChooseFlip(data, len, corruptWhere, &f.redrawn);
    if (at < len) {
      data[at] = static_cast<uint8_t>(~data[at]);
      f.corrupted = true;
      f.corruptIndex = at;
    }
  } else if (!flip && keepDraw < s_.corruptUndetected && len >= kSumFlipMinLen) {
    size_t first = CorruptKeepingSum(data, len, keepByte, keepWord);
    if (first < len) {
      f.corrupted = true;
      f.undetected = true;
      f.corruptIndex = first;
    }
  }
  if (Listed(s_.dupList, f.msgNum) || selDup || dupHit) {
    f.duplicated = true;
    f.copies = 2;
  }

  // netem's reordering: once `gap - 1` datagrams took the delay, the next
  // one skips it with probability `reorder`.
  bool scripted = false;
  for (const MsgDelay &md : s_.delayList) {
    if (md.msg == f.msgNum) {
      delay = md.delayNs;
      scripted = true;
    }
  }
  if (selDelayed) {
    delay = selDelayNs;
    scripted = true;
  }
  if (!scripted && s_.reorder > 0 && delay > 0) {
    if (reorderCounter_ + 1 >= s_.gap && reorderDraw < s_.reorder) {
      delay = 0;
      f.reordered = true;
      reorderCounter_ = 0;
    } else {
      reorderCounter_++;
    }
  }

  if (held + static_cast<uint32_t>(f.copies) > s_.limit) {
    if (held + 1 > s_.limit) {
      f.dropped = eDrop_Queue;
      f.copies = 0;
      f.duplicated = false;
      return f;
    }
    f.copies = 1;  // room for one copy only
    f.duplicated = false;
  }

  uint64_t ready = nowNs + delay;
  if (s_.rateBitsPerSec > 0 || s_.slotMinNs > 0) {
    // Under a rate or slots the queue is first in, first out.
    if (ready < lastReadyNs_) ready = lastReadyNs_;
    lastReadyNs_ = ready;
  }
  uint64_t bytes = WireBytes(len) * static_cast<uint64_t>(f.copies);
  if (s_.rateBitsPerSec > 0) ready = RateDeparture(ready, bytes);
  if (s_.slotMinNs > 0) ready = SlotDeparture(ready, bytes, static_cast<uint32_t>(f.copies));
  f.sendAtNs = ready;
  return f;
}
