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

// The runs of a sweep: `base` with one combination of the swept values
// each, in the order of the cross product (the last key varies fastest).
// Each run's values are in *labels as JSON members ("\"window\":8,...").
// Returns false with a reason in *err when a combination is refused.
bool ExpandSweep(const std::vector<std::string> &base, const std::vector<SimSweepKey> &sweep,
                 std::vector<SimArgs> *runs, std::vector<std::string> *labels, std::string *err);

// The help text.
const char *SimUsage();

#endif  // VORNEX_SIM_SIMOPTS_H_
