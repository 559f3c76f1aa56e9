// The command-line options every impaired path takes, whatever carries its
// packets: the impairments of both directions, the seed, the trace level and
// the output, control and scenario files.

#ifndef VORNEX_NETPATH_PATHOPTS_H_
#define VORNEX_NETPATH_PATHOPTS_H_

#include <string>

#include "netpath/impair.h"
#include "netpath/impairopts.h"

struct PathOptions {
  long seed = 10;
  int debug = 0;
  std::string pcapPath;
  std::string eventsPath;
  std::string controlPath;   // --control: the control socket
  std::string scenarioPath;  // --scenario: a timeline of control commands
  ImpairSettings dir[2];
};

// Applies option `opt` as typed ("--loss", "-s", "--pcap") with value
// `value` to *o. Returns eOption_Unknown for an option not among them, and
// eOption_BadValue with a one-line reason in *err.
eOptionResult_t ApplyPathOption(const char *opt, const char *value, PathOptions *o,
                                std::string *err);

// The help lines of the options above, for a program's usage text; `up` and
// `down` say what each direction is.
std::string PathOptionsHelp(const char *up, const char *down);

#endif  // VORNEX_NETPATH_PATHOPTS_H_
