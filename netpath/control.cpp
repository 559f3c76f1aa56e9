#include "netpath/control.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "netpath/impairopts.h"

// Splits at runs of spaces, tabs and carriage returns. There is no quoting, so a value cannot
// contain a blank. A blank line gives an empty vector.
static std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    // After trailing blanks the last pass finds no word: start equals the line's size, and nothing
    // is pushed.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "up", "down" or "both" into the directions it names.
// Leaves them alone for any other word.
static bool DirectionWord(const std::string &w, bool *up, bool *down) {
  bool u = w == "up" || w == "both";
  bool d = w == "down" || w == "both";
  // Returns before writing, so callers can preset both flags to true and keep that default when
  // the word is something else.
  if (!u && !d) return false;
  *up = u;
  *down = d;
  return true;
}

// An option name as written, with or without the leading "--".
static std::string OptionName(const std::string &w) {
  // compare() takes a string shorter than two characters as it is, so a one-letter word is no
  // error.
  return w.compare(0, 2, "--") == 0 ? w.substr(2) : w;
}

// Edits *s pair by pair. A failure at a later pair leaves the earlier ones applied, which is why
// *s has to be a copy the caller can throw away.
static bool ParseSet(const std::vector<std::string> &w, const ControlLimits &limits,
                     LinkSettings *s, std::string *err) {
  // The command word is not part of a pair: 'set loss 20%' has 3 words, leaving 2, while 'set loss
  // 20% delay' leaves 3 and is refused.
  if (w.size() < 3 || (w.size() - 1) % 2 != 0) {
    *err = "set needs NAME VALUE pairs, e.g. 'set loss 20%' or 'set delay down:30'";
    return false;
  }
  for (size_t i = 1; i + 1 < w.size(); i += 2) {
    std::string name = OptionName(w[i]);
    const std::string &value = w[i + 1];
    // Each prefix rules out the other direction, and no prefix leaves both on. 'down:30' makes up
    // false, so only the down direction is cleared before the new value is applied. Clearing takes
    // two calls because the directions may have different start-up limits and a call carries one.
    bool up = value.compare(0, 5, "down:") != 0;
    bool down = value.compare(0, 3, "up:") != 0;
    // A value replaces the one before; lists too, unlike on the command line.
    if (!ClearImpairOption(name.c_str(), up, false, limits.startLimit[0], s->dir) ||
        !ClearImpairOption(name.c_str(), false, down, limits.startLimit[1], s->dir)) {
      *err = "no impairment named '" + w[i] + "'; there are: " + ImpairOptionNames();
      return false;
    }
    std::string why;
    if (ApplyImpairOption(name.c_str(), value.c_str(), s->dir, &why) != eOption_Applied) {
      *err = why;
      return false;
    }
  }
  // Checked once all pairs are applied, on the resulting settings, so it holds for both directions
  // however the value was written. With a start-up limit of 1000, 'set limit 2000' fails and 'set
  // limit 500' passes.
  for (int d = 0; d < 2; d++) {
    if (s->dir[d].limit > limits.startLimit[d]) {
      *err = "limit can be at most " + std::to_string(limits.startLimit[d]) +
             ", the --limit given at start-up (memory for held datagrams is reserved then)";
      return false;
    }
  }
  return true;
}

// Like ParseSet, may leave *s half edited on failure. It does not touch s->down, so clearing does
// not bring back a direction that was taken down.
static bool ParseClear(const std::vector<std::string> &w, const ControlLimits &limits,
                       LinkSettings *s, std::string *err) {
  size_t end = w.size();
  bool up = true, down = true;
  // A last word that names a direction is cut off the list of names: 'clear loss down' ends with
  // end at 2 and up false. The test for more than 2 words keeps 'clear down' from losing its only
  // word; there 'down' is looked up as an impairment name.
  if (end > 2 && DirectionWord(w[end - 1], &up, &down)) end--;
  if (end < 2) {
    *err = "clear needs 'all' or impairment names, e.g. 'clear loss' or 'clear all down'";
    return false;
  }
  if (end == 2 && w[1] == "all") {
    for (int d = 0; d < 2; d++) {
      if ((d == 0 && !up) || (d == 1 && !down)) continue;
      s->dir[d] = ImpairSettings();
      // Fresh settings carry the built-in limit of 1000, which may differ from what this run
      // reserved, so the start-up value is put back.
      s->dir[d].limit = limits.startLimit[d];
    }
    return true;
  }
  for (size_t i = 1; i < end; i++) {
    // Catches 'all' in any position among several words, as in 'clear loss all'.
    if (w[i] == "all") {
      *err = "'clear all' takes no names besides";
      return false;
    }
    // Each direction's limit returns to its own start-up value.
    std::string name = OptionName(w[i]);
    if (!ClearImpairOption(name.c_str(), up, false, limits.startLimit[0], s->dir) ||
        !ClearImpairOption(name.c_str(), false, down, limits.startLimit[1], s->dir)) {
      *err = "no impairment named '" + w[i] + "'; there are: " + ImpairOptionNames();
      return false;
    }
  }
  return true;
}

bool ParseControlCommand(const std::string &line, const LinkSettings &now,
                         const ControlLimits &limits, eControlVerb_t *verb, LinkSettings *after,
                         std::string *err) {
  if (line.size() > kControlLineMax) {
    *err = "command longer than " + std::to_string(kControlLineMax) + " bytes";
    return false;
  }
  // A NUL would end the value where the option parser reads it, and the
  // rest of the line would pass unseen.
  if (line.find('\0') != std::string::npos) {
    *err = "a command holds no NUL byte";
    return false;
  }
  std::vector<std::string> w = Words(line);
  if (w.empty()) {
    *err = "empty command; commands are show, set, clear, down and up";
    return false;
  }
  LinkSettings s = now;
  const std::string &cmd = w[0];
  if (cmd == "show") {
    if (w.size() != 1) {
      *err = "show takes no arguments";
      return false;
    }
    *verb = eControl_Show;
    return true;
  }
  if (cmd == "set") {
    if (!ParseSet(w, limits, &s, err)) return false;
  } else if (cmd == "clear") {
    if (!ParseClear(w, limits, &s, err)) return false;
  } else if (cmd == "down" || cmd == "up") {
    bool up = true, down = true;
    if (w.size() > 2 || (w.size() == 2 && !DirectionWord(w[1], &up, &down))) {
      *err = cmd + " takes one direction at most: up, down or both";
      return false;
    }
    if (up) s.down[0] = cmd == "down";
    if (down) s.down[1] = cmd == "down";
  } else {
    *err = "unknown command '" + cmd + "'; commands are show, set, clear, down and up";
    return false;
  }
  *verb = eControl_Change;
  *after = s;
  return true;
}

std::string VisibleText(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string JsonEscape(const std::string &text) {
  std::string out;
  // Taken as unsigned char so that bytes from 0x80 up do not turn negative, which would pass the
  // test for control characters and print as eight hex digits.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Appends printf-style text to *out.
static void Add(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 255 characters and cuts the rest, so text of unbounded length, such as a
// list, must be added piece by piece.
static void Add(std::string *out, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the full text would have had, which can exceed the buffer; the
  // append below is therefore capped. A negative result adds nothing.
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0)
    out->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// A list as JSON: its message numbers, then its selectors as strings.
static void AddList(std::string *out, const char *name, const std::vector<uint32_t> &list,
                    const std::vector<EventSel> &sels) {
  Add(out, ",\"%s\":[", name);
  for (size_t i = 0; i < list.size(); i++) Add(out, "%s%" PRIu32, i > 0 ? "," : "", list[i]);
  for (size_t i = 0; i < sels.size(); i++) {
    Add(out, "%s\"%s\"", i + list.size() > 0 ? "," : "", EventSelText(sels[i]).c_str());
  }
  out->append("]");
}

static void AddDirection(std::string *out, const ImpairSettings &s, bool down, const DirCounters &c,
                         uint32_t held) {
  Add(out, "{\"link\":\"%s\",\"loss\":%.9g", down ? "down" : "up", s.loss);
  if (s.geOn) {
    Add(out, ",\"gemodel\":[%.9g,%.9g,%.9g,%.9g]", s.geP, s.geR, s.geBadLoss, s.geGoodLoss);
  } else {
    out->append(",\"gemodel\":null");
  }
  if (s.stateOn) {
    Add(out, ",\"state\":[%.9g,%.9g,%.9g,%.9g,%.9g]", s.p13, s.p31, s.p32, s.p23, s.p14);
  } else {
    out->append(",\"state\":null");
  }
  Add(out, ",\"correlation\":{\"loss\":%.9g,\"corrupt\":%.9g,\"duplicate\":%.9g,\"jitter\":%.9g}",
      s.lossCorr, s.corruptCorr, s.dupCorr, s.jitterCorr);
  Add(out,
      ",\"rate_overhead\":%" PRId32 ",\"cell_size\":%" PRIu32 ",\"cell_overhead\":%" PRId32
      ",\"slot_ms\":[%.6f,%.6f],\"slot_packets\":%" PRIu32 ",\"slot_bytes\":%" PRIu32 ",\"ecn\":%s",
      s.rateOverhead, s.cellSize, s.cellOverhead, static_cast<double>(s.slotMinNs) / 1e6,
      static_cast<double>(s.slotMaxNs) / 1e6, s.slotPackets, s.slotBytes, s.ecn ? "true" : "false");
  Add(out,
      ",\"corrupt\":%.9g,\"corrupt_undetected\":%.9g,\"duplicate\":%.9g,\"delay_ms\":%.6f,"
      "\"jitter_ms\":%.6f",
      s.corrupt, s.corruptUndetected, s.duplicate, static_cast<double>(s.delayNs) / 1e6,
      static_cast<double>(s.jitterNs) / 1e6);
  Add(out,
      ",\"distribution\":\"%s\",\"reorder\":%.9g,\"gap\":%" PRIu32 ",\"rate_bit_s\":%" PRIu64
      ",\"limit\":%" PRIu32,
      DistName(s.dist), s.reorder, s.gap, s.rateBitsPerSec, s.limit);
  AddList(out, "drop", s.dropList, s.dropSel);
  AddList(out, "flip", s.flipList, s.flipSel);
  AddList(out, "dup", s.dupList, s.dupSel);
  out->append(",\"delay_msg\":[");
  for (size_t i = 0; i < s.delayList.size(); i++) {
    Add(out, "%s[%" PRIu32 ",%.6f]", i > 0 ? "," : "", s.delayList[i].msg,
        static_cast<double>(s.delayList[i].delayNs) / 1e6);
  }
  for (size_t i = 0; i < s.delaySel.size(); i++) {
    Add(out, "%s[\"%s\",%.6f]", i + s.delayList.size() > 0 ? "," : "",
        EventSelText(s.delaySel[i].sel).c_str(), static_cast<double>(s.delaySel[i].delayNs) / 1e6);
  }
  out->append("]");
  Add(out,
      ",\"received\":%" PRIu64 ",\"forwarded\":%" PRIu64 ",\"corrupted\":%" PRIu64
      ",\"undetected\":%" PRIu64 ",\"redrawn\":%" PRIu64,
      c.received, c.forwarded, c.corrupted, c.undetected, c.redrawn);
  Add(out,
      ",\"duplicated\":%" PRIu64 ",\"reordered\":%" PRIu64 ",\"send_failed\":%" PRIu64
      ",\"held\":%" PRIu32,
      c.duplicated, c.reordered, c.sendErrors, held);
  Add(out,
      ",\"dropped\":{\"list\":%" PRIu64 ",\"loss\":%" PRIu64 ",\"burst\":%" PRIu64
      ",\"queue\":%" PRIu64 ",\"down\":%" PRIu64 "}}",
      c.dropped[eDrop_List], c.dropped[eDrop_Loss], c.dropped[eDrop_Burst], c.dropped[eDrop_Queue],
      c.dropped[eDrop_Down]);
}

std::string ControlStatusJson(const LinkSettings &s, const DirCounters counters[2],
                              const uint32_t held[2], uint64_t sinceStartNs) {
  std::string out;
  // Whole milliseconds, rounded down: 1999999 ns gives 1.
  Add(&out, "{\"ok\":true,\"t_ms\":%" PRIu64 ",\"up\":", sinceStartNs / 1000000);
  AddDirection(&out, s.dir[0], s.down[0], counters[0], held[0]);
  out.append(",\"down\":");
  AddDirection(&out, s.dir[1], s.down[1], counters[1], held[1]);
  out.append("}");
  return out;
}

void DirCountersJson(const DirCounters &c, uint32_t held, vornex::JsonLine *line) {
  line->Uint("received", c.received);
  line->Uint("forwarded", c.forwarded);
  line->Uint("corrupted", c.corrupted);
  line->Uint("undetected", c.undetected);
  line->Uint("redrawn", c.redrawn);
  line->Uint("duplicated", c.duplicated);
  line->Uint("reordered", c.reordered);
  line->Uint("send_failed", c.sendErrors);
  line->Uint("held", held);
  double avgMs = c.forwarded > 0
                     ? static_cast<double>(c.delaySumNs) / static_cast<double>(c.forwarded) / 1e6
                     : 0.0;
  line->Num("delay_avg_ms", avgMs, 3);
  uint64_t total = c.sendErrors;
  for (int w = eDrop_List; w < eDrop_Count; w++) total += c.dropped[w];
  line->Open("dropped");
  line->Uint("total", total);
  line->Uint("list", c.dropped[eDrop_List]);
  line->Uint("loss", c.dropped[eDrop_Loss]);
  line->Uint("burst", c.dropped[eDrop_Burst]);
  line->Uint("queue", c.dropped[eDrop_Queue]);
  line->Uint("down", c.dropped[eDrop_Down]);
  line->Close();
}

std::string ControlOkJson(uint64_t sinceStartNs) {
  char buf[64];
  snprintf(buf, sizeof buf, "{\"ok\":true,\"t_ms\":%" PRIu64 "}", sinceStartNs / 1000000);
  return buf;
}

// The reason can quote words of the command itself, so it is escaped to keep the answer valid JSON
// on one line.
std::string ControlErrorJson(const std::string &error) {
  return "{\"ok\":false,\"error\":\"" + JsonEscape(error) + "\"}";
}
