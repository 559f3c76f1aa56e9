// The run's summary, as text for people and as one JSON object for tools.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "netpath/impairopts.h"
#include "sim/simcore.h"
#include "sim/simopts.h"

// Turns a run's configuration and result into a few lines of text or a single JSON object. Both
// are built by appending to a string: fixed layouts go through Format, text of open length through
// plain concatenation. The JSON summary ends with the configuration from SimConfigJson, which
// writes each direction of the path with DirectionJson and its values with Number, Ms and List. No
// state is kept between calls. Both summaries index this table by drop reason, so its order must
// follow the enum's; a reason added there without a name here would leave a null pointer for %s.
static const char *const kDropNames[eDrop_Count] = {"", "list", "loss", "burst", "queue", "down"};

// The configured round trip, not a measured one: the two fixed one-way delays added, without
// jitter, rate or per-message delays. Delays of 20000000 and 30000000 ns give 50. The measured
// estimate is srttUs.
static double RttMs(const SimConfig &cfg) {
  return static_cast<double>(cfg.dir[0].delayNs + cfg.dir[1].delayNs) / 1e6;
}

// Declared apart from its definition because GCC takes the attribute only on a declaration. With
// it the compiler checks each call's arguments against the format.
static std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static std::string Format(const char *fmt, ...) {
  // One call yields at most 511 characters, and vsnprintf cuts the rest without notice. Text with
  // no bound, such as `extra`, file names and the configuration, is therefore appended outside
  // Format.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

std::string SimSummaryText(const SimConfig &cfg, const SimResult &r) {
  // uint64_t may be unsigned long, which does not match %llu, so 64-bit counters are cast before
  // they pass through the variable arguments.
  typedef unsigned long long ull;
  std::string out;
  double secs = static_cast<double>(r.elapsedNs) / 1e9;
  // No simulated time passed (no delay and no processing cost): no rate.
  std::string rate = SimHasRate(r) ? Format("%.3f MiB/s", r.goodput / (1024.0 * 1024.0))
                                   : "no rate: no simulated time passed";
  out += Format("vornex-sim: %s: %llu bytes (%llu PDUs of %d) in %.6f s simulated, %s\n",
                r.result.c_str(), static_cast<ull>(r.bytes), static_cast<ull>(r.pdus),
                cfg.bufferSize, secs, rate.c_str());
  out += Format("  written: %llu bytes, %s\n", static_cast<ull>(r.written),
                r.intact ? "intact" : "NOT intact");
  out += Format(
      "  sender: window %u, %s congestion window peak %u end %u, %llu resent (%llu copies), "
      "%llu probes, %llu quiet timers, %llu timeouts, %llu gaps open %.3f ms in all, %llu more "
      "copies of new PDUs, round trip %llu us\n",
      cfg.window, cc_name(cfg.cc), r.cwndPeak, r.cwndEnd, static_cast<ull>(r.resent),
      static_cast<ull>(r.copies), static_cast<ull>(r.probes), static_cast<ull>(r.quietProbes),
      static_cast<ull>(r.timeouts), static_cast<ull>(r.gaps), static_cast<double>(r.gapUs) / 1000.0,
      static_cast<ull>(r.newCopies), static_cast<ull>(r.srttUs));
  out += Format(
      "  datagrams: client sent %llu received %llu, server sent %llu received %llu, %llu lost "
      "in full sockets; reorder buffer peak %u of %u\n",
      static_cast<ull>(r.clientSent), static_cast<ull>(r.clientReceived),
      static_cast<ull>(r.serverSent), static_cast<ull>(r.serverReceived),
      static_cast<ull>(r.socketDrops), r.ringPeak, cfg.window);
  for (int d = 0; d < 2; d++) {
    std::string drops;
    // Slot 0 has no name and is passed over, here and in the JSON.
    for (int w = 1; w < eDrop_Count; w++) {
      // Only reasons that occurred are listed. Each piece brings its own leading space, since the
      // format below has none after "dropped": 3 by loss and 2 by queue read "dropped loss 3 queue
      // 2", and an empty list becomes " 0".
      if (r.pathDropped[d][w] == 0) continue;
      drops += Format(" %s %llu", kDropNames[w], static_cast<ull>(r.pathDropped[d][w]));
    }
    out += Format(
        "  path %s: %llu datagrams, dropped%s, corrupted %llu (%llu keeping the checksum, %llu "
        "redrawn), duplicated %llu, reordered %llu\n",
        d == 0 ? "up" : "down", static_cast<ull>(r.pathDecided[d]),
        drops.empty() ? " 0" : drops.c_str(), static_cast<ull>(r.pathCorrupted[d]),
        static_cast<ull>(r.pathUndetected[d]), static_cast<ull>(r.pathRedrawn[d]),
        static_cast<ull>(r.pathDuplicated[d]), static_cast<ull>(r.pathReordered[d]));
  }
  return out;
}

std::string SimSummaryJson(const SimConfig &cfg, const SimResult &r, const std::string &extra) {
  typedef unsigned long long ull;
  std::string out = "{";
  // `extra` goes in as it is, so it must already be valid members without braces or a trailing
  // comma, such as "window":8 from a sweep's label. The comma is added only when there is
  // something to separate.
  if (!extra.empty()) out += extra + ",";
  // Goodput is passed as text so that it can be either a number or a bare null. The temporary
  // string behind c_str() lives until the whole expression ends, so the pointer holds during the
  // call. The unit is bytes per second, where the text summary shows MiB/s.
  out += Format(
      "\"result\":\"%s\",\"intact\":%s,\"bytes\":%llu,\"written\":%llu,\"pdus\":%llu,"
      "\"window\":%u,\"buffer\":%d,\"rtt_ms\":%.3f,\"seconds\":%.6f,\"goodput\":%s,"
      "\"cc\":\"%s\",\"cwnd_peak\":%u,\"cwnd_end\":%u,",
      r.result.c_str(), r.intact ? "true" : "false", static_cast<ull>(r.bytes),
      static_cast<ull>(r.written), static_cast<ull>(r.pdus), cfg.window, cfg.bufferSize, RttMs(cfg),
      static_cast<double>(r.elapsedNs) / 1e9,
      SimHasRate(r) ? Format("%.0f", r.goodput).c_str() : "null", cc_name(cfg.cc), r.cwndPeak,
      r.cwndEnd);
  out += Format(
      "\"resent\":%llu,\"copies\":%llu,\"probes\":%llu,\"quiet_probes\":%llu,\"timeouts\":%llu,"
      "\"gaps\":%llu,\"gap_ms\":%.3f,\"new_copies\":%llu,\"srtt_us\":%llu,\"ring_peak\":%u,",
      static_cast<ull>(r.resent), static_cast<ull>(r.copies), static_cast<ull>(r.probes),
      static_cast<ull>(r.quietProbes), static_cast<ull>(r.timeouts), static_cast<ull>(r.gaps),
      static_cast<double>(r.gapUs) / 1000.0, static_cast<ull>(r.newCopies),
      static_cast<ull>(r.srttUs), r.ringPeak);
  // This leaves the "path" object open; the loop adds its two members and the last append closes
  // it.
  out += Format(
      "\"client_sent\":%llu,\"client_received\":%llu,\"server_sent\":%llu,"
      "\"server_received\":%llu,\"socket_drops\":%llu,\"path\":{",
      static_cast<ull>(r.clientSent), static_cast<ull>(r.clientReceived),
      static_cast<ull>(r.serverSent), static_cast<ull>(r.serverReceived),
      static_cast<ull>(r.socketDrops));
  for (int d = 0; d < 2; d++) {
    out += Format("%s\"%s\":{\"datagrams\":%llu", d == 0 ? "" : ",", d == 0 ? "up" : "down",
                  static_cast<ull>(r.pathDecided[d]));
    // Unlike the text, zero counts are written too, so a reader finds the same keys in every run.
    for (int w = 1; w < eDrop_Count; w++) {
      out += Format(",\"%s\":%llu", kDropNames[w], static_cast<ull>(r.pathDropped[d][w]));
    }
    out += Format(
        ",\"corrupted\":%llu,\"undetected\":%llu,\"redrawn\":%llu,\"duplicated\":%llu,"
        "\"reordered\":%llu}",
        static_cast<ull>(r.pathCorrupted[d]), static_cast<ull>(r.pathUndetected[d]),
        static_cast<ull>(r.pathRedrawn[d]), static_cast<ull>(r.pathDuplicated[d]),
        static_cast<ull>(r.pathReordered[d]));
  }
  // The first brace closes "path", the last one the whole object.
  out += "},\"config\":" + SimConfigJson(cfg) + "}";
  return out;
}

// A number in the shortest form that reads back as the same double.
static std::string Number(double v) {
  char buf[64];
  // %g drops trailing zeros, so 0.1 already reads back at 6 digits as "0.1", while 1234567 needs
  // 7. Seventeen significant digits are enough for any finite double, so the loop ends with an
  // exact form. NaN and infinity have no JSON form and must not come here.
  for (int digits = 6; digits <= 17; digits++) {
    snprintf(buf, sizeof(buf), "%.*g", digits, v);
    if (strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// A list's message numbers, then its selectors as strings.
static std::string List(const std::vector<uint32_t> &v,
                        const std::vector<EventSel> &sels = std::vector<EventSel>()) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i == 0 ? "" : ",") + std::to_string(v[i]);
  for (size_t i = 0; i < sels.size(); i++) {
    // The comma is left out only when nothing at all precedes, so both the numbers and the earlier
    // selectors count. Numbers 3 and 7 with one selector S give [3,7,"S"].
    out += (i + v.size() == 0 ? "\"" : ",\"") + EventSelText(sels[i]) + "\"";
  }
  return out + "]";
}

// Nanoseconds as milliseconds in the shortest form: 1500000 gives 1.5.
static std::string Ms(uint64_t ns) { return Number(static_cast<double>(ns) / 1e6); }

// One direction's impairments, every one whether in force or not.
static std::string DirectionJson(const ImpairSettings &s) {
  std::string out = "{\"loss\":" + Number(s.loss) + ",\"gemodel\":";
  // null means the model is off, which stays distinct from a model whose probabilities are all 0.
  out += s.geOn ? "[" + Number(s.geP) + "," + Number(s.geR) + "," + Number(s.geBadLoss) + "," +
                      Number(s.geGoodLoss) + "]"
                : "null";
  out += ",\"corrupt\":" + Number(s.corrupt) +
         ",\"corrupt_undetected\":" + Number(s.corruptUndetected) +
         ",\"duplicate\":" + Number(s.duplicate) + ",\"delay_ms\":" + Ms(s.delayNs) +
         ",\"jitter_ms\":" + Ms(s.jitterNs) + ",\"distribution\":\"" + DistName(s.dist) +
         "\",\"reorder\":" + Number(s.reorder) + ",\"gap\":" + std::to_string(s.gap) +
         ",\"rate_bps\":" + std::to_string(s.rateBitsPerSec) +
         ",\"limit\":" + std::to_string(s.limit) + ",\"drop\":" + List(s.dropList, s.dropSel) +
         ",\"flip\":" + List(s.flipList, s.flipSel) + ",\"dup\":" + List(s.dupList, s.dupSel) +
         ",\"delay_msg\":[";
  // Each entry is a pair of message and delay in ms, so message 5 held for 2000000 ns is [5,2].
  // Entries with a selector follow in the same array, with a string in the first place.
  for (size_t i = 0; i < s.delayList.size(); i++) {
    out += (i == 0 ? "[" : ",[") + std::to_string(s.delayList[i].msg) + "," +
           Ms(s.delayList[i].delayNs) + "]";
  }
  for (size_t i = 0; i < s.delaySel.size(); i++) {
    out += (i + s.delayList.size() == 0 ? "[\"" : ",[\"") + EventSelText(s.delaySel[i].sel) +
           "\"," + Ms(s.delaySel[i].delayNs) + "]";
  }
  out += "],\"correlation\":{\"loss\":" + Number(s.lossCorr) +
         ",\"corrupt\":" + Number(s.corruptCorr) + ",\"duplicate\":" + Number(s.dupCorr) +
         ",\"jitter\":" + Number(s.jitterCorr) + "},\"state\":";
  out += s.stateOn ? "[" + Number(s.p13) + "," + Number(s.p31) + "," + Number(s.p32) + "," +
                         Number(s.p23) + "," + Number(s.p14) + "]"
                   : "null";
  out += ",\"rate_overhead\":" + std::to_string(s.rateOverhead) +
         ",\"cell_size\":" + std::to_string(s.cellSize) +
         ",\"cell_overhead\":" + std::to_string(s.cellOverhead) + ",\"slot\":";
  // A minimum above 0 is what marks slots as in force here; with 0 the other slot settings are not
  // shown.
  out += s.slotMinNs > 0
             ? "[" + Ms(s.slotMinNs) + "," + Ms(s.slotMaxNs) + "," + std::to_string(s.slotPackets) +
                   "," + std::to_string(s.slotBytes) + "]"
             : "null";
  return out + ",\"ecn\":" + (s.ecn ? "true" : "false") + "}";
}

std::string SimConfigJson(const SimConfig &cfg) {
  std::string out = "{\"seed\":" + std::to_string(cfg.pathSeed) +
                    ",\"client_seed\":" + std::to_string(cfg.clientSeed) +
                    ",\"server_seed\":" + std::to_string(cfg.serverSeed);
  // The remote name is free text, so SimJsonText escapes it and supplies the quotes itself.
  out += ",\"window\":" + std::to_string(cfg.window) +
         ",\"buffer\":" + std::to_string(cfg.bufferSize) + ",\"cc\":\"" + cc_name(cfg.cc) +
         "\",\"time_limit\":" + std::to_string(cfg.noAnswerSec) +
         ",\"stall_avoidance\":" + (cfg.stallAvoidance ? "true" : "false") +
         ",\"remote\":" + SimJsonText(cfg.remoteName);
  // Exactly one of the two is null: a file name takes precedence, and `size` counts only when
  // content is generated.
  out += ",\"file\":" + (cfg.file.empty() ? std::string("null") : SimJsonText(cfg.file)) +
         ",\"size\":" + (cfg.file.empty() ? std::to_string(cfg.size) : std::string("null"));
  out += ",\"error\":" + Number(cfg.clientErrorRate) +
         ",\"server_error\":" + Number(cfg.serverErrorRate) +
         ",\"client_drop\":" + List(cfg.clientDrop) + ",\"client_flip\":" + List(cfg.clientFlip) +
         ",\"server_drop\":" + List(cfg.serverDrop) + ",\"server_flip\":" + List(cfg.serverFlip);
  out += ",\"cpu_datagram_ns\":" + std::to_string(cfg.datagramCostNs) +
         ",\"cpu_write_ns\":" + std::to_string(cfg.writeCostNs);
  // The two closing braces end "path" and then the configuration itself.
  out += ",\"path\":{\"up\":" + DirectionJson(cfg.dir[0]) +
         ",\"down\":" + DirectionJson(cfg.dir[1]) + "}}";
  return out;
}
