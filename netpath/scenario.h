// A scenario: a timeline of control commands, read from a file at start-up
// and run at their times from the start of the run.
//
//   # a comment
//   at 5s set loss 20%
//   at 7s down
//   at 9s up
//   at 20s repeat 3 every 10s {
//     at 0s set delay 200
//     at 4s clear delay
//   }
//
// Times are a decimal number with a unit: ms, s, m or h. Inside a repeat
// block they count from the start of each round and must fall inside it;
// blocks do not nest. Steps of one time run in the order of the file.

#ifndef VORNEX_NETPATH_SCENARIO_H_
#define VORNEX_NETPATH_SCENARIO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "netpath/control.h"

// Most steps a scenario may expand to, repeats included.
static const size_t kScenarioMaxSteps = 100000;

// Largest scenario file read.
static const size_t kScenarioMaxBytes = 16 << 20;

struct ScenarioStep {
  uint64_t atNs;        // from the start of the run
  int line;             // in the file, for messages
  std::string command;  // a control command, checked to be a change
};

// Parses scenario `text` (from file `name`, for messages) into *steps, in
// the order they run. Every command is checked as the control socket would
// check it, against `start` and `limits`; a line holding a NUL byte is
// refused. Returns false with "NAME:LINE: reason" in *err, every byte of it
// that a terminal would not show as itself written as \xNN.
bool ParseScenario(const std::string &text, const std::string &name, const LinkSettings &start,
                   const ControlLimits &limits, std::vector<ScenarioStep> *steps, std::string *err);

// Reads scenario file `path` into *text. Only a regular file of at most
// kScenarioMaxBytes is taken (a folder, a device or a pipe is refused, and
// opening one never waits). Returns false with a reason in *err, in which
// the path is not repeated.
bool ReadScenarioFile(const std::string &path, std::string *text, std::string *err);

#endif  // VORNEX_NETPATH_SCENARIO_H_
