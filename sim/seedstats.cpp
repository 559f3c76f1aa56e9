/*
 * Reduces the results of many simulated runs to a count, median, range and quartiles for each
 * figure. The table of figures drives everything: Add reads each entry from a result and appends
 * it to the column of values with the same index, and Text and Json walk the table again in that
 * order. Both compute the statistics afresh from the stored columns and change nothing, so they
 * can be called after any number of runs. Outcomes are tallied separately, by result name.
 */
#include "sim/seedstats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The figures, with their values as a single run's JSON summary reports
// them (the rate to whole bytes per second, the time to microseconds), so
// that the statistics can be checked against the single runs' lines.
struct Figure {
  const char *name;
  // Returns false when the run has no such figure. Add then leaves the run out of that column, so
  // n can differ from one figure to the next.
  bool (*value)(const SimResult &r, double *out);
};

// The lambda captures nothing, which is what lets it convert to the plain function pointer in
// Figure.
#define VX_COUNT(field, member)                  \
  {                                              \
    field, [](const SimResult &r, double *out) { \
      *out = static_cast<double>(r.member);      \
      return true;                               \
    }                                            \
  }

// Goodput must stay the first entry, because Text rescales and renames index 0.
static const Figure kFigures[] = {
    {"goodput",
     [](const SimResult &r, double *out) {
       *out = std::nearbyint(r.goodput);
       return SimHasRate(r);
     }},
    {"seconds",
     [](const SimResult &r, double *out) {
       *out = std::nearbyint(static_cast<double>(r.elapsedNs) / 1e3) / 1e6;
       // For example, 1234567890 ns is 1234567.89 us, rounded to 1234568 and stored as 1.234568 s.
       return true;
     }},
    VX_COUNT("resent", resent),
    VX_COUNT("copies", copies),
    VX_COUNT("probes", probes),
    VX_COUNT("quiet_probes", quietProbes),
    VX_COUNT("timeouts", timeouts),
    VX_COUNT("gaps", gaps),
    {"gap_ms",
     [](const SimResult &r, double *out) {
       *out = static_cast<double>(r.gapUs) / 1000.0;
       return true;
     }},
    VX_COUNT("new_copies", newCopies),
    VX_COUNT("srtt_us", srttUs),
    VX_COUNT("cwnd_peak", cwndPeak),
    VX_COUNT("cwnd_end", cwndEnd),
    VX_COUNT("ring_peak", ringPeak),
    VX_COUNT("client_sent", clientSent),
    VX_COUNT("client_received", clientReceived),
    VX_COUNT("server_sent", serverSent),
    VX_COUNT("server_received", serverReceived),
    VX_COUNT("socket_drops", socketDrops),
};

#undef VX_COUNT

static const size_t kFigureCount = sizeof(kFigures) / sizeof(kFigures[0]);

// The value at fraction p of the sorted values, between neighbours.
static double Quantile(const std::vector<double> &sorted, double p) {
  // Needs at least one value, since size() - 1 would wrap on an empty vector. For 10, 20, 30, 40
  // and p 0.25, at is 0.75 and lo is 0, which gives 10 + 10 * 0.75 = 17.5.
  double at = p * static_cast<double>(sorted.size() - 1);
  size_t lo = static_cast<size_t>(at);
  // A single value has no upper neighbour to interpolate towards.
  if (lo + 1 >= sorted.size()) return sorted[lo];
  return sorted[lo] + (sorted[lo + 1] - sorted[lo]) * (at - static_cast<double>(lo));
}

// Taken by value, so sorting leaves the caller's column in the order of the runs.
FigureStats Summarize(std::vector<double> values) {
  FigureStats s;
  s.n = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  s.median = Quantile(values, 0.5);
  s.q1 = Quantile(values, 0.25);
  s.q3 = Quantile(values, 0.75);
  return s;
}

SeedRuns::SeedRuns(const SimConfig &cfg, long first, long last)
    : cfg_(cfg), first_(first), last_(last), values_(kFigureCount) {
  // Replaces whatever path seed the caller's configuration held, so that the one Json prints
  // matches the start of the range.
  cfg_.pathSeed = first;
}

void SeedRuns::Add(const SimResult &res) {
  runs_++;
  if (res.result == "sent" && res.intact) intact_++;
  // A linear search keeps the names in order of first appearance; the names and their counts share
  // an index and must grow together.
  size_t i = 0;
  while (i < resultNames_.size() && resultNames_[i] != res.result) i++;
  if (i == resultNames_.size()) {
    resultNames_.push_back(res.result);
    resultCounts_.push_back(0);
  }
  resultCounts_[i]++;
  for (size_t f = 0; f < kFigureCount; f++) {
    double v;
    // v is uninitialised until the call, and is used only if that returns true.
    if (kFigures[f].value(res, &v)) values_[f].push_back(v);
  }
}

// A statistic to six decimals, without trailing zeros (a whole number
// without a point).
static std::string Stat(double v) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%.6f", v);
  std::string out = buf;
  // "2.500000" becomes "2.5" and "3.000000" becomes "3.", whose point goes next. The point stops
  // the trimming, so "100.000000" keeps the zeros of 100.
  out.erase(out.find_last_not_of('0') + 1);
  if (!out.empty() && out.back() == '.') out.pop_back();
  // A tiny negative value rounds to "-0.000000", which is trimmed to "-0".
  return out == "-0" ? "0" : out;
}

std::string SeedRuns::Text() const {
  std::string out = "vornex-sim: " + std::to_string(runs_) + " runs, path seeds " +
                    std::to_string(first_) + " to " + std::to_string(last_) + ":";
  for (size_t i = 0; i < resultNames_.size(); i++) {
    out += (i == 0 ? " " : ", ") + resultNames_[i] + " " + std::to_string(resultCounts_[i]);
  }
  out += "; " + std::to_string(intact_) + " written intact\n";
  char line[256];
  snprintf(line, sizeof(line), "  %-16s %14s %14s %14s %14s %14s %5s\n", "figure", "median", "min",
           "max", "q1", "q3", "runs");
  out += line;
  for (size_t f = 0; f < kFigureCount; f++) {
    FigureStats s = Summarize(values_[f]);
    bool rate = f == 0;  // goodput, in MiB/s as the single run's text gives it
    double scale = rate ? 1.0 / (1024.0 * 1024.0) : 1.0;
    std::string name = rate ? "goodput MiB/s" : kFigures[f].name;
    // Dashes keep a figure without values apart from one that measured zero.
    if (s.n == 0) {
      snprintf(line, sizeof(line), "  %-16s %14s %14s %14s %14s %14s %5zu\n", name.c_str(), "-",
               "-", "-", "-", "-", s.n);
    } else {
      snprintf(line, sizeof(line), "  %-16s %14.3f %14.3f %14.3f %14.3f %14.3f %5zu\n",
               name.c_str(), s.median * scale, s.min * scale, s.max * scale, s.q1 * scale,
               s.q3 * scale, s.n);
    }
    out += line;
  }
  return out;
}

std::string SeedRuns::Json() const {
  std::string out = "{\"seeds\":{\"first\":" + std::to_string(first_) +
                    ",\"last\":" + std::to_string(last_) + "},\"runs\":" + std::to_string(runs_) +
                    ",\"intact\":" + std::to_string(intact_) + ",\"results\":{";
  for (size_t i = 0; i < resultNames_.size(); i++) {
    out += (i == 0 ? "\"" : ",\"") + resultNames_[i] + "\":" + std::to_string(resultCounts_[i]);
  }
  out += "},\"stats\":{";
  for (size_t f = 0; f < kFigureCount; f++) {
    FigureStats s = Summarize(values_[f]);
    // The std::string is needed because two character pointers cannot be added. Goodput stays in
    // bytes per second here, unlike in Text.
    out += std::string(f == 0 ? "\"" : ",\"") + kFigures[f].name + "\":";
    if (s.n == 0) {
      out += "null";
      continue;
    }
    out += "{\"n\":" + std::to_string(s.n) + ",\"median\":" + Stat(s.median) +
           ",\"min\":" + Stat(s.min) + ",\"max\":" + Stat(s.max) + ",\"q1\":" + Stat(s.q1) +
           ",\"q3\":" + Stat(s.q3) + "}";
  }
  out += "},\"config\":" + SimConfigJson(cfg_) + "}";
  return out;
}
