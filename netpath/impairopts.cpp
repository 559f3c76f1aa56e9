#include "netpath/impairopts.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libvornex/probability.h"
#include "util/numtext.h"

// Splits "up:VALUE" / "down:VALUE" / "VALUE" into the directions it names
// and the value.
static void SplitDirection(const char *arg, bool *up, bool *down, const char **value) {
  *up = true;
  *down = true;
  *value = arg;
  // Prefixes are matched in lower case only. "up:30" gives up alone with value "30"; "UP:30" stays
  // whole, names both directions and is left for the value's parser to refuse.
  if (strncmp(arg, "up:", 3) == 0) {
    *down = false;
    *value = arg + 3;
  } else if (strncmp(arg, "down:", 5) == 0) {
    *up = false;
    *value = arg + 5;
  }
}

// A probability: 0.05 or 5%.
static bool ParseProb(const char *text, double *out) { return vornex::ParseProbability(text, out); }

// Milliseconds, with an optional unit (ms, us, s), up to one hour.
static bool ParseMs(const char *text, uint64_t *ns) {
  double v;
  const char *rest;
  if (!ParseDecimal(text, &v, &rest)) return false;
  // Nanoseconds per unit, milliseconds unless a unit follows: "0.5" becomes 0.5 * 1e6 = 500000 ns.
  // Units are case-sensitive here, unlike those of ParseRate.
  double scale = 1e6;
  if (strcmp(rest, "us") == 0) {
    scale = 1e3;
  } else if (strcmp(rest, "s") == 0) {
    scale = 1e9;
  } else if (*rest != '\0' && strcmp(rest, "ms") != 0) {
    return false;
  }
  double r = v * scale;
  // Checked before rounding, so that llround gets a value that fits. Exactly one hour still
  // passes.
  if (r > 3600e9) return false;
  *ns = static_cast<uint64_t>(std::llround(r));
  return true;
}

// The text after the number must equal a unit as a whole, in either case; the empty unit makes a
// bare number bits per second. The "bps" family counts bytes, so "500kbps" is 500 * 8e3 = 4000000
// bits per second.
static bool ParseRate(const char *text, uint64_t *bits) {
  double v;
  const char *rest;
  if (!ParseDecimal(text, &v, &rest)) return false;
  static const struct {
    const char *unit;
    double bitsPer;
  } kUnits[] = {{"", 1},    {"bit", 1},    {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9},
                {"bps", 8}, {"kbps", 8e3}, {"mbps", 8e6}, {"gbps", 8e9}};
  for (const auto &u : kUnits) {
    if (strcasecmp(rest, u.unit) == 0) {
      double b = v * u.bitsPer;
      // The lowest rate is one byte per second. The conversion below drops a fraction of a bit:
      // "10.7" is stored as 10.
      if (b < 8 || b > 1e12) return false;
      *bits = static_cast<uint64_t>(b);
      return true;
    }
  }
  return false;
}

// Tells the selectors of one parse from those of every other.
static std::atomic<uint64_t> g_selectorStamp{0};

// "KIND[=NUM][@K]" or "KIND[=NUM]@K-M": NUM a 32-bit number, K from 1, M at least K.
static bool ParseSelector(const std::string &tok, EventSel *out) {
  EventSel e;
  size_t end = tok.find_first_of("=@");
  if (end == std::string::npos) end = tok.size();
  if (!PduKindByName(tok.data(), end, &e.kind)) return false;
  size_t at = tok.find('@', end);
  uint64_t v;
  if (end < tok.size() && tok[end] == '=') {
    std::string num =
        tok.substr(end + 1, at == std::string::npos ? std::string::npos : at - end - 1);
    if (!ParseWholeNumber(num.c_str(), 0, 0xffffffffu, &v)) return false;
    e.hasNum = true;
    e.num = static_cast<uint32_t>(v);
  }
  if (at != std::string::npos) {
    std::string range = tok.substr(at + 1);
    size_t dash = range.find('-');
    if (!ParseWholeNumber(range.substr(0, dash).c_str(), 1, 0xffffffffu, &v)) return false;
    e.first = e.last = static_cast<uint32_t>(v);
    if (dash != std::string::npos) {
      if (!ParseWholeNumber(range.c_str() + dash + 1, e.first, 0xffffffffu, &v)) return false;
      e.last = static_cast<uint32_t>(v);
    }
  }
  e.stamp = ++g_selectorStamp;
  *out = e;
  return true;
}

std::string EventSelText(const EventSel &e) {
  std::string out = PduKindName(e.kind);
  if (e.hasNum) out += "=" + std::to_string(e.num);
  if (e.first != 0) {
    out += "@" + std::to_string(e.first);
    if (e.last != e.first) out += "-" + std::to_string(e.last);
  }
  return out;
}

// One item of a list: a message number from 1, or a selector.
static bool ParseItem(const std::string &tok, bool *isSel, uint32_t *msg, EventSel *sel) {
  *isSel = !tok.empty() && (tok[0] < '0' || tok[0] > '9');
  if (*isSel) return ParseSelector(tok, sel);
  uint64_t v;
  if (!ParseWholeNumber(tok.c_str(), 1, 0xffffffffu, &v)) return false;
  *msg = static_cast<uint32_t>(v);
  return true;
}

// Message numbers from 1 and selectors, comma-separated.
static bool ParseList(const char *text, std::vector<uint32_t> *out, std::vector<EventSel> *sels) {
  std::vector<uint32_t> list;
  std::vector<EventSel> byMeaning;
  const char *p = text;
  if (*p == '\0') return false;
  for (;;) {
    const char *comma = strchr(p, ',');
    std::string tok = comma != nullptr ? std::string(p, static_cast<size_t>(comma - p)) : p;
    bool isSel;
    uint32_t msg = 0;
    EventSel sel;
    if (!ParseItem(tok, &isSel, &msg, &sel)) return false;
    if (isSel) {
      byMeaning.push_back(sel);
    } else {
      list.push_back(msg);
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  out->insert(out->end(), list.begin(), list.end());
  sels->insert(sels->end(), byMeaning.begin(), byMeaning.end());
  return true;
}

// "ITEM:MS" pairs, comma-separated; ITEM a message number or a selector.
static bool ParseDelayList(const char *text, std::vector<MsgDelay> *out,
                           std::vector<SelDelay> *sels) {
  std::vector<MsgDelay> list;
  std::vector<SelDelay> byMeaning;
  const char *p = text;
  if (*p == '\0') return false;
  for (;;) {
    const char *comma = strchr(p, ',');
    std::string tok = comma != nullptr ? std::string(p, static_cast<size_t>(comma - p)) : p;
    size_t colon = tok.find(':');
    if (colon == std::string::npos) return false;
    bool isSel;
    uint32_t msg = 0;
    EventSel sel;
    uint64_t ns;
    if (!ParseItem(tok.substr(0, colon), &isSel, &msg, &sel)) return false;
    if (!ParseMs(tok.c_str() + colon + 1, &ns)) return false;
    if (isSel) {
      byMeaning.push_back(SelDelay{sel, ns});
    } else {
      list.push_back(MsgDelay{msg, ns});
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  out->insert(out->end(), list.begin(), list.end());
  sels->insert(sels->end(), byMeaning.begin(), byMeaning.end());
  return true;
}

// Splits `text` at its commas into at most `max` fields; false for more,
// or for an empty field.
static bool SplitCommas(const char *text, size_t max, std::vector<std::string> *out) {
  out->clear();
  const char *p = text;
  for (;;) {
    const char *comma = strchr(p, ',');
    std::string tok = comma != nullptr ? std::string(p, static_cast<size_t>(comma - p)) : p;
    if (tok.empty() || out->size() == max) return false;
    out->push_back(tok);
    if (comma == nullptr) return true;
    p = comma + 1;
  }
}

// A correlation: a probability below 1 (at 1 a chain would never move).
static bool ParseCorr(const std::string &text, double *out) {
  double v;
  if (!ParseProb(text.c_str(), &v) || v >= 1.0) return false;
  *out = v;
  return true;
}

// "P[,CORR]": a probability and its optional correlation.
static bool ParseProbCorr(const char *text, double *p, double *corr) {
  std::vector<std::string> f;
  double v, c = 0;
  if (!SplitCommas(text, 2, &f) || !ParseProb(f[0].c_str(), &v)) return false;
  if (f.size() == 2 && !ParseCorr(f[1], &c)) return false;
  *p = v;
  *corr = c;
  return true;
}

// "MS[,CORR]" for the jitter.
static bool ParseJitter(const char *text, ImpairSettings *s) {
  std::vector<std::string> f;
  uint64_t ns;
  double c = 0;
  if (!SplitCommas(text, 2, &f) || !ParseMs(f[0].c_str(), &ns)) return false;
  if (f.size() == 2 && !ParseCorr(f[1], &c)) return false;
  s->jitterNs = ns;
  s->jitterCorr = c;
  return true;
}

// "P13[,P31[,P32[,P23[,P14]]]]": the 4-state loss model. Given alone, p13
// is a plain share of losses (p31 = 1 - p13); the leaving probabilities of
// a state may add up to 1 at most.
static bool ParseState(const char *text, ImpairSettings *s) {
  std::vector<std::string> f;
  double v[5] = {0, 1, 0, 1, 0};
  if (!SplitCommas(text, 5, &f) || f.empty()) return false;
  for (size_t i = 0; i < f.size(); i++) {
    if (!ParseProb(f[i].c_str(), &v[i])) return false;
  }
  if (f.size() < 2) v[1] = 1.0 - v[0];
  if (f.size() < 3) v[2] = 0;
  if (f.size() < 4) v[3] = 1;
  if (f.size() < 5) v[4] = 0;
  if (v[0] + v[4] > 1.0 || v[1] + v[2] > 1.0) return false;
  s->stateOn = true;
  s->p13 = v[0];
  s->p31 = v[1];
  s->p32 = v[2];
  s->p23 = v[3];
  s->p14 = v[4];
  return true;
}

// A whole number in [-max, max], with an optional minus sign.
static bool ParseSigned(const std::string &text, int64_t max, int32_t *out) {
  bool neg = !text.empty() && text[0] == '-';
  uint64_t u;
  if (!ParseWholeNumber(text.c_str() + (neg ? 1 : 0), 0, static_cast<uint64_t>(max), &u))
    return false;
  *out = static_cast<int32_t>(neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u));
  return true;
}

// "RATE[,OVERHEAD[,CELLSIZE[,CELLOVERHEAD]]]".
static bool ParseRateFull(const char *text, ImpairSettings *s) {
  std::vector<std::string> f;
  uint64_t bits, cell = 0;
  int32_t over = 0, cellOver = 0;
  if (!SplitCommas(text, 4, &f) || !ParseRate(f[0].c_str(), &bits)) return false;
  if (f.size() > 1 && !ParseSigned(f[1], 65535, &over)) return false;
  if (f.size() > 2 && !ParseWholeNumber(f[2].c_str(), 0, 65535, &cell)) return false;
  if (f.size() > 3 && !ParseSigned(f[3], 65535, &cellOver)) return false;
  if (cell > 0 && static_cast<int64_t>(cell) + cellOver < 1) return false;
  s->rateBitsPerSec = bits;
  s->rateOverhead = over;
  s->cellSize = static_cast<uint32_t>(cell);
  s->cellOverhead = cellOver;
  return true;
}

// "MIN[,MAX[,PACKETS[,BYTES]]]" for the slots; MIN above 0, MAX at least
// MIN, 0 packets or bytes for no limit.
static bool ParseSlot(const char *text, ImpairSettings *s) {
  std::vector<std::string> f;
  uint64_t lo, hi, pk = 0, by = 0;
  if (!SplitCommas(text, 4, &f) || !ParseMs(f[0].c_str(), &lo) || lo == 0) return false;
  hi = lo;
  if (f.size() > 1 && (!ParseMs(f[1].c_str(), &hi) || hi < lo)) return false;
  if (f.size() > 2 && !ParseWholeNumber(f[2].c_str(), 0, 1000000, &pk)) return false;
  if (f.size() > 3 && !ParseWholeNumber(f[3].c_str(), 0, 1u << 30, &by)) return false;
  s->slotMinNs = lo;
  s->slotMaxNs = hi;
  s->slotPackets = static_cast<uint32_t>(pk);
  s->slotBytes = static_cast<uint32_t>(by);
  return true;
}

static bool ParseGe(const char *text, ImpairSettings *s) {
  // P, R, BAD and GOOD in the order they are written; entries not given keep these defaults,
  // except R, which is derived below.
  double v[4] = {0, 0, 1, 0};
  int n = 0;
  const char *p = text;
  for (;;) {
    // Stops a fifth value before it could be written past the end of v.
    if (n == 4) return false;
    const char *comma = strchr(p, ',');
    std::string tok = comma != nullptr ? std::string(p, static_cast<size_t>(comma - p)) : p;
    if (!ParseProb(tok.c_str(), &v[n])) return false;
    n++;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  // R depends on P when it is left out: "0.01" alone gives R = 0.99, BAD = 1 and GOOD = 0. The
  // settings are written only after every value has parsed.
  if (n < 2) v[1] = 1.0 - v[0];
  s->geOn = true;
  s->geP = v[0];
  s->geR = v[1];
  s->geBadLoss = v[2];
  s->geGoodLoss = v[3];
  return true;
}

enum eOpt_t {
  eOpt_Loss,
  eOpt_Ge,
  eOpt_State,
  eOpt_Corrupt,
  eOpt_CorruptUndetected,
  eOpt_Duplicate,
  eOpt_Delay,
  eOpt_Jitter,
  eOpt_Dist,
  eOpt_Reorder,
  eOpt_Gap,
  eOpt_Rate,
  eOpt_Limit,
  eOpt_Slot,
  eOpt_Ecn,
  eOpt_Drop,
  eOpt_Flip,
  eOpt_Dup,
  eOpt_DelayMsg,
};

struct DirOption {
  const char *name;
  eOpt_t opt;
  const char *what;  // for the error line
};

static const DirOption kDirOptions[] = {
    {"--loss", eOpt_Loss, "a probability and a correlation below 1 such as 5% or 5%,25%"},
    {"--gemodel", eOpt_Ge, "one to four probabilities such as 0.01,0.3,1,0"},
    {"--state", eOpt_State,
     "one to five probabilities P13,P31,P32,P23,P14 such as 1%,30%,10%,50%,0.1% "
     "(P13+P14 and P31+P32 at most 1)"},
    {"--corrupt", eOpt_Corrupt, "a probability and a correlation below 1 such as 5% or 5%,25%"},
    {"--corrupt-undetected", eOpt_CorruptUndetected, "a probability such as 0.05 or 5%"},
    {"--duplicate", eOpt_Duplicate, "a probability and a correlation below 1 such as 5% or 5%,25%"},
    {"--delay", eOpt_Delay, "milliseconds such as 20 or 0.5"},
    {"--jitter", eOpt_Jitter, "milliseconds and a correlation below 1 such as 5 or 5,25%"},
    {"--distribution", eOpt_Dist, "uniform, normal, pareto or paretonormal"},
    {"--reorder", eOpt_Reorder, "a probability such as 0.05 or 5%"},
    {"--gap", eOpt_Gap, "a whole number from 1"},
    {"--rate", eOpt_Rate,
     "a rate such as 10mbit, then optionally per-packet overhead, cell size and "
     "per-cell overhead in bytes, such as 2mbit,-14 or 1mbit,0,48,5"},
    {"--limit", eOpt_Limit, "a number of datagrams from 1 to 20000"},
    {"--slot", eOpt_Slot,
     "MIN[,MAX[,PACKETS[,BYTES]]]: milliseconds above 0 such as 2,8 then limits "
     "per slot such as 2,8,32,48000"},
    {"--ecn", eOpt_Ecn, "on or off"},
    {"--drop", eOpt_Drop,
     "message numbers from 1 or KIND[=NUM][@K] or KIND[=NUM]@K-M such as 2,4 or data=5@1 (KIND one "
     "of "
     "data, fname, fname_resp, rr, srej, eof, eof_ack)"},
    {"--flip", eOpt_Flip,
     "message numbers from 1 or KIND[=NUM][@K] or KIND[=NUM]@K-M such as 3 or data=3@1-2 (KIND one "
     "of "
     "data, fname, fname_resp, rr, srej, eof, eof_ack)"},
    {"--dup", eOpt_Dup,
     "message numbers from 1 or KIND[=NUM][@K] or KIND[=NUM]@K-M such as 5 or rr (KIND one of "
     "data, "
     "fname, fname_resp, rr, srej, eof, eof_ack)"},
    {"--delay-msg", eOpt_DelayMsg,
     "pairs ITEM:MS, ITEM a message number or KIND[=NUM][@K] or KIND[=NUM]@K-M, such as "
     "3:100,rr@2:50"},
};

static bool ApplyDirOption(eOpt_t opt, const char *value, ImpairSettings *s) {
  uint64_t u;
  switch (opt) {
    case eOpt_Loss:
      return ParseProbCorr(value, &s->loss, &s->lossCorr);
    case eOpt_Ge:
      return ParseGe(value, s);
    case eOpt_State:
      return ParseState(value, s);
    case eOpt_Corrupt:
      return ParseProbCorr(value, &s->corrupt, &s->corruptCorr);
    case eOpt_CorruptUndetected:
      return ParseProb(value, &s->corruptUndetected);
    case eOpt_Duplicate:
      return ParseProbCorr(value, &s->duplicate, &s->dupCorr);
    case eOpt_Delay:
      return ParseMs(value, &s->delayNs);
    case eOpt_Jitter:
      return ParseJitter(value, s);
    case eOpt_Dist:
      if (strcmp(value, "uniform") == 0) {
        s->dist = eDist_Uniform;
      } else if (strcmp(value, "normal") == 0) {
        s->dist = eDist_Normal;
      } else if (strcmp(value, "pareto") == 0) {
        s->dist = eDist_Pareto;
      } else if (strcmp(value, "paretonormal") == 0) {
        s->dist = eDist_ParetoNormal;
      } else {
        return false;
      }
      return true;
    case eOpt_Reorder:
      return ParseProb(value, &s->reorder);
    case eOpt_Gap:
      if (!ParseWholeNumber(value, 1, 1000000, &u)) return false;
      s->gap = static_cast<uint32_t>(u);
      return true;
    case eOpt_Rate:
      return ParseRateFull(value, s);
    case eOpt_Limit:
      if (!ParseWholeNumber(value, 1, 20000, &u)) return false;
      s->limit = static_cast<uint32_t>(u);
      return true;
    case eOpt_Slot:
      return ParseSlot(value, s);
    case eOpt_Ecn:
      if (strcmp(value, "on") != 0 && strcmp(value, "off") != 0) return false;
      s->ecn = strcmp(value, "on") == 0;
      return true;
    case eOpt_Drop:
      return ParseList(value, &s->dropList, &s->dropSel);
    case eOpt_Flip:
      return ParseList(value, &s->flipList, &s->flipSel);
    case eOpt_Dup:
      return ParseList(value, &s->dupList, &s->dupSel);
    case eOpt_DelayMsg:
      return ParseDelayList(value, &s->delayList, &s->delaySel);
  }
  return false;
}

eOptionResult_t ApplyImpairOption(const char *name, const char *arg, ImpairSettings dir[2],
                                  std::string *err) {
  const DirOption *dopt = nullptr;
  for (const DirOption &d : kDirOptions) {
    if (strcmp(name, d.name + 2) == 0) dopt = &d;
  }
  // An unknown name is reported before the value is looked at, so callers can go on to try the
  // name as another option.
  if (dopt == nullptr) return eOption_Unknown;
  bool up, down;
  const char *value;
  SplitDirection(arg, &up, &down, &value);
  for (int d = 0; d < 2; d++) {
    if ((d == 0 && !up) || (d == 1 && !down)) continue;
    if (!ApplyDirOption(dopt->opt, value, &dir[d])) {
      *err = std::string(dopt->name) + " needs " + dopt->what +
             " (optionally after up: or down:), not '" + arg + "'";
      return eOption_BadValue;
    }
  }
  return eOption_Applied;
}

static void ClearDirOption(eOpt_t opt, uint32_t baseLimit, ImpairSettings *s) {
  const ImpairSettings none;
  switch (opt) {
    case eOpt_Loss:
      s->loss = none.loss;
      s->lossCorr = none.lossCorr;
      break;
    case eOpt_State:
      s->stateOn = none.stateOn;
      s->p13 = none.p13;
      s->p31 = none.p31;
      s->p32 = none.p32;
      s->p23 = none.p23;
      s->p14 = none.p14;
      break;
    case eOpt_Ge:
      s->geOn = none.geOn;
      s->geP = none.geP;
      s->geR = none.geR;
      s->geBadLoss = none.geBadLoss;
      s->geGoodLoss = none.geGoodLoss;
      break;
    case eOpt_Corrupt:
      s->corrupt = none.corrupt;
      s->corruptCorr = none.corruptCorr;
      break;
    case eOpt_CorruptUndetected:
      s->corruptUndetected = none.corruptUndetected;
      break;
    case eOpt_Duplicate:
      s->duplicate = none.duplicate;
      s->dupCorr = none.dupCorr;
      break;
    case eOpt_Delay:
      s->delayNs = none.delayNs;
      break;
    case eOpt_Jitter:
      s->jitterNs = none.jitterNs;
      s->jitterCorr = none.jitterCorr;
      break;
    case eOpt_Dist:
      s->dist = none.dist;
      break;
    case eOpt_Reorder:
      s->reorder = none.reorder;
      break;
    case eOpt_Gap:
      s->gap = none.gap;
      break;
    case eOpt_Rate:
      s->rateBitsPerSec = none.rateBitsPerSec;
      s->rateOverhead = none.rateOverhead;
      s->cellSize = none.cellSize;
      s->cellOverhead = none.cellOverhead;
      break;
    case eOpt_Limit:
      s->limit = baseLimit;
      break;
    case eOpt_Ecn:
      s->ecn = none.ecn;
      break;
    case eOpt_Slot:
      s->slotMinNs = none.slotMinNs;
      s->slotMaxNs = none.slotMaxNs;
      s->slotPackets = none.slotPackets;
      s->slotBytes = none.slotBytes;
      break;
    case eOpt_Drop:
      s->dropList.clear();
      s->dropSel.clear();
      break;
    case eOpt_Flip:
      s->flipList.clear();
      s->flipSel.clear();
      break;
    case eOpt_Dup:
      s->dupList.clear();
      s->dupSel.clear();
      break;
    case eOpt_DelayMsg:
      s->delayList.clear();
      s->delaySel.clear();
      break;
  }
}

// The result tells only whether the name is known: with both `up` and `down` false it is still
// true and nothing changes.
bool ClearImpairOption(const char *name, bool up, bool down, uint32_t baseLimit,
                       ImpairSettings dir[2]) {
  for (const DirOption &d : kDirOptions) {
    if (strcmp(name, d.name + 2) != 0) continue;
    if (up) ClearDirOption(d.opt, baseLimit, &dir[0]);
    if (down) ClearDirOption(d.opt, baseLimit, &dir[1]);
    return true;
  }
  return false;
}

const char *ImpairOptionNames() {
  // Built once, on the first call, and kept in a static so that the returned pointer stays valid;
  // callers must not free it.
  static const std::string names = [] {
    std::string all;
    for (const DirOption &d : kDirOptions)
      all += std::string(all.empty() ? "" : " ") + (d.name + 2);
    return all;
  }();
  return names.c_str();
}
