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

bool ImpairSettings::Active() const {
  return loss > 0 || geOn || corrupt > 0 || corruptUndetected > 0 || duplicate > 0 || delayNs > 0 ||
         jitterNs > 0 || rateBitsPerSec > 0 || !dropList.empty() || !flipList.empty() ||
         !dupList.empty() || !delayList.empty();
}

Impairer::Impairer(const ImpairSettings &settings, long seed, int dir) : s_(settings) {
  for (int g = 0; g < eGen_Count; g++) gen_[g].Seed(DeriveSeed(seed, dir, g));
}

bool Impairer::Listed(const std::vector<uint32_t> &list, uint32_t msg) {
  for (uint32_t n : list) {
    if (n == msg) return true;
  }
  return false;
}

uint64_t Impairer::JitteredDelay() {
  double u1 = gen_[eGen_Jitter].Next();
  double u2 = gen_[eGen_Jitter].Next();
  if (s_.jitterNs == 0) return s_.delayNs;
  double d = static_cast<double>(s_.delayNs);
  double j = static_cast<double>(s_.jitterNs);
  if (s_.dist == eDist_Normal) {
    // Box-Muller; 1 - u1 lies in (0, 1], so the logarithm is finite.
    double z = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * M_PI * u2);
    d += j * z;
  } else {
    d += j * (2.0 * u1 - 1.0);
  }
  if (d < 0) d = 0;
  return static_cast<uint64_t>(d);
}

uint64_t Impairer::RateDeparture(uint64_t readyNs, size_t len) {
  // A bucket one datagram deep: datagrams leave back to back at the rate.
  double bytesPerNs = static_cast<double>(s_.rateBitsPerSec) / 8e9;
  double depth = static_cast<double>(len);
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

Fate Impairer::Decide(uint8_t *data, size_t len, uint64_t nowNs, uint32_t held) {
  Fate f;
  f.msgNum = ++msgCount_;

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
  } else if (Listed(s_.dropList, f.msgNum)) {
    f.dropped = eDrop_List;
  } else if (lossDraw < s_.loss) {
    f.dropped = eDrop_Loss;
  } else if (burstLost) {
    f.dropped = eDrop_Burst;
  }
  if (f.dropped != eDrop_None) {
    f.copies = 0;
    return f;
  }

  bool flip = Listed(s_.flipList, f.msgNum) || corruptDraw < s_.corrupt;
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
  if (Listed(s_.dupList, f.msgNum) || dupDraw < s_.duplicate) {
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
  if (s_.rateBitsPerSec > 0) {
    // Under a rate the queue is first in, first out.
    if (ready < lastReadyNs_) ready = lastReadyNs_;
    lastReadyNs_ = ready;
    ready = RateDeparture(ready, len + (f.copies - 1) * len);
  }
  f.sendAtNs = ready;
  return f;
}
