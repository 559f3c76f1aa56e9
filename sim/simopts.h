// vornex-sim's command line: the client's options, each end's fault
// engine, the path's impairments (netpath's own option parser), the
// processing costs, the outputs and the sweep.

#ifndef VORNEX_SIM_SIMOPTS_H_
#define VORNEX_SIM_SIMOPTS_H_

#include <string>
#include <vector>

#include "sim/simcore.h"

struct SimSweepKey {
  std::string key;  // a long option's name without the dashes: window, rtt, loss, ...
  std::vector<std::string> values;
};

struct SimArgs {
  SimConfig cfg;
  bool json = false;
  bool quiet = false;
  std::vector<SimSweepKey> sweep;
  // --seeds FIRST-LAST: the same run once per path seed of the range.
  bool seeds = false;
  long seedFirst = 0, seedLast = 0;
};

enum eSimParse_t {
  eSimParse_Run = 0,
  eSimParse_Help = 1,
  eSimParse_Version = 2,
  eSimParse_Error = 3,
};

// Reads the arguments (without the program's name) into *out. Returns
// eSimParse_Error with a one-line reason in *err for a bad one.
eSimParse_t ParseSimArgs(const std::vector<std::string> &args, SimArgs *out, std::string *err);

// A sweep runs at most this many combinations.
extern const uint64_t kMaxSweepRuns;

// Checks a sweep before it runs: each key once, every swept value valid
// with `base` (the arguments without the --sweep options), and at most
// kMaxSweepRuns combinations. Returns false with a reason in *err;
// otherwise *runs is the number of combinations.
bool CheckSweep(const std::vector<std::string> &base, const std::vector<SimSweepKey> &sweep,
                uint64_t *runs, std::string *err);

// Run `n` of a checked sweep, in the order of the cross product (the last
// key varies fastest), built only when asked for. Its values are in *label
// as JSON members ("\"window\":8,\"loss\":\"1%\""): a plain number in its
// shortest form (008 gives 8), anything else as a valid JSON string.
bool SweepRun(const std::vector<std::string> &base, const std::vector<SimSweepKey> &sweep,
              uint64_t n, SimArgs *run, std::string *label, std::string *err);

// At most this many runs for --seeds.
extern const uint64_t kMaxSeedRuns;

// `v` as a JSON string, well-formed UTF-8 kept and every other byte or
// control character written as \u00XX.
std::string SimJsonText(const std::string &v);

// The help text.
const char *SimUsage();

#endif  // VORNEX_SIM_SIMOPTS_H_
