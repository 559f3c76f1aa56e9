// vornex-sim [options] (FILE | --size BYTES)
//
// Runs one transfer, or a sweep of them, through the simulator core
// (sim/simcore.h) and prints the summary.

#include <cstdio>
#include <string>
#include <vector>

#include "sim/simcore.h"
#include "sim/simopts.h"

static const int kExitOk = 0;
static const int kExitFailed = 1;  // not sent, or not written intact
static const int kExitUsage = 2;
static const int kExitFile = 3;

// Turns the outcome of one transfer into the exit status: 3 when the simulator reports a file
// error, 0 when the result is "sent" and the content arrived intact, 1 otherwise. JSON wins over
// quiet, so with both set the summary is still printed.
static int RunOne(const SimArgs &a) {
  SimResult res;
  if (!RunSimulation(a.cfg, &res)) {
    fprintf(stderr, "vornex-sim: %s\n", res.error.c_str());
    return kExitFile;
  }
  if (a.json) {
    printf("%s\n", SimSummaryJson(a.cfg, res, "").c_str());
  } else if (!a.quiet) {
    fputs(SimSummaryText(a.cfg, res).c_str(), stdout);
  }
  return res.result == "sent" && res.intact ? kExitOk : kExitFailed;
}

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  SimArgs a;
  std::string err;
  switch (ParseSimArgs(args, &a, &err)) {
    case eSimParse_Run:
      break;
    case eSimParse_Help:
      fputs(SimUsage(), stdout);
      return kExitOk;
    case eSimParse_Version:
      printf("vornex-sim %s\n", VORNEX_VERSION);
      return kExitOk;
    case eSimParse_Error:
      fprintf(stderr, "vornex-sim: %s\n", err.c_str());
      return kExitUsage;
  }
  if (a.sweep.empty()) return RunOne(a);

  // A sweep: the arguments without the --sweep options, once per combination.
  std::vector<std::string> base;
  // Skips each --sweep together with the value after it, so --sweep V --size 9 leaves --size 9.
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--sweep") {
      i++;
      continue;
    }
    base.push_back(args[i]);
  }
  std::vector<SimArgs> runs;
  std::vector<std::string> labels;
  if (!ExpandSweep(base, a.sweep, &runs, &labels, &err)) {
    fprintf(stderr, "vornex-sim: --sweep: %s\n", err.c_str());
    return kExitUsage;
  }
  int status = kExitOk;
  for (size_t i = 0; i < runs.size(); i++) {
    SimResult res;
    if (!RunSimulation(runs[i].cfg, &res)) {
      fprintf(stderr, "vornex-sim: %s\n", res.error.c_str());
      return kExitFile;
    }
    // Splices the labels into the summary object: + 1 skips its opening brace, so labels L and a
    // summary {A} print as {"sweep":{L},A} on one line.
    printf("{\"sweep\":{%s},%s\n", labels[i].c_str(),
           SimSummaryJson(runs[i].cfg, res, "").c_str() + 1);
    fflush(stdout);
    // A failed combination marks the exit status while the rest still run; a file error above ends
    // the sweep at once.
    if (res.result != "sent" || !res.intact) status = kExitFailed;
  }
  return status;
}
