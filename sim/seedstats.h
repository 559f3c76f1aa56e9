// The statistics of --seeds: the same run over a range of path seeds, and
// the median and spread of each figure of its summary.

#ifndef VORNEX_SIM_SEEDSTATS_H_
#define VORNEX_SIM_SEEDSTATS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "sim/simcore.h"

// The spread of one figure over the runs that have it.
struct FigureStats {
  size_t n = 0;  // runs with a value (goodput: those that have a rate)
  double median = 0, min = 0, max = 0, q1 = 0, q3 = 0;
};

// The statistics of `values`: the quartiles by linear interpolation
// between the sorted values (the median of an even count is the mean of
// the middle two). All zero with n 0 for no values.
FigureStats Summarize(std::vector<double> values);

// Collects the runs of a range of seeds and gives their statistics.
class SeedRuns {
 public:
  SeedRuns(const SimConfig &cfg, long first, long last);

  // Adds the result of the next seed's run.
  void Add(const SimResult &res);

  // True when every run so far was sent and written intact.
  bool AllIntact() const { return intact_ == runs_; }

  // The statistics as text lines, and as one JSON object (no newline).
  std::string Text() const;
  std::string Json() const;

 private:
  SimConfig cfg_;  // the first seed's configuration
  long first_, last_;
  size_t runs_ = 0, intact_ = 0;
  std::vector<std::string> resultNames_;
  std::vector<size_t> resultCounts_;
  std::vector<std::vector<double>> values_;  // per figure, as the summary reports them
};

#endif  // VORNEX_SIM_SEEDSTATS_H_
