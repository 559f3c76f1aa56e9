// vornex-sim [options] (FILE | --size BYTES)
//
// Runs one transfer, or a sweep of them, through the simulator core
// (sim/simcore.h) and prints the summary.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/seedstats.h"
#include "sim/simcore.h"
#include "sim/simopts.h"
#include "vornex_version.h"

extern char **environ;

static const int kExitOk = 0;
static const int kExitFailed = 1;  // not sent, or not written intact
static const int kExitUsage = 2;
static const int kExitFile = 3;

// Writes `text` to standard output and flushes it; false, with a line on
// standard error, when it cannot be written (a full disk, a closed pipe).
static bool Emit(const std::string &text) {
  errno = 0;
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
    fprintf(stderr, "vornex-sim: cannot write standard output: %s\n",
            errno != 0 ? strerror(errno) : "write failed");
    return false;
  }
  return true;
}

// The library's settings (linked in with the client's and the server's
// code) read VORNEX_OVERRIDE_* at start-up and announce each one, yet the
// simulator's ends take their seeds and faults from its own options only.
// Before any static object is built, these variables are taken out of the
// environment, so that nothing reads them; main() then says once that they
// are ignored.
// (A pointer: a std::string object would be built again, empty, after
// this constructor ran.)
static std::string *g_ignoredOverrides = nullptr;

__attribute__((constructor(101))) static void TakeOutOverrides() {
  static const char kPrefix[] = "VORNEX_OVERRIDE_";
  std::vector<std::string> names;
  for (char **e = environ; e != nullptr && *e != nullptr; e++) {
    const char *eq = strchr(*e, '=');
    if (eq == nullptr || strncmp(*e, kPrefix, sizeof(kPrefix) - 1) != 0) continue;
    names.emplace_back(*e, static_cast<size_t>(eq - *e));
  }
  if (names.empty()) return;
  g_ignoredOverrides = new std::string();
  for (const std::string &name : names) {
    unsetenv(name.c_str());
    if (!g_ignoredOverrides->empty()) *g_ignoredOverrides += ", ";
    *g_ignoredOverrides += name;
  }
}

static int RunOne(const SimArgs &a) {
  SimResult res;
  if (!RunSimulation(a.cfg, &res)) {
    fprintf(stderr, "vornex-sim: %s\n", res.error.c_str());
    return kExitFile;
  }
  if (a.json) {
    if (!Emit(SimSummaryJson(a.cfg, res, "") + "\n")) return kExitFile;
  } else if (!a.quiet) {
    if (!Emit(SimSummaryText(a.cfg, res))) return kExitFile;
  }
  return res.result == "sent" && res.intact ? kExitOk : kExitFailed;
}

// The same run once per path seed of the range, then its statistics.
static int RunSeeds(const SimArgs &a) {
  SeedRuns runs(a.cfg, a.seedFirst, a.seedLast);
  for (long seed = a.seedFirst; seed <= a.seedLast; seed++) {
    SimConfig cfg = a.cfg;
    cfg.pathSeed = seed;
    SimResult res;
    if (!RunSimulation(cfg, &res)) {
      fprintf(stderr, "vornex-sim: %s\n", res.error.c_str());
      return kExitFile;
    }
    runs.Add(res);
  }
  if (a.json) {
    if (!Emit(runs.Json() + "\n")) return kExitFile;
  } else if (!a.quiet) {
    if (!Emit(runs.Text())) return kExitFile;
  }
  return runs.AllIntact() ? kExitOk : kExitFailed;
}

int main(int argc, char **argv) {
  // A reader that went away is an output that cannot be written (status 3).
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  SimArgs a;
  std::string err;
  switch (ParseSimArgs(args, &a, &err)) {
    case eSimParse_Run:
      break;
    case eSimParse_Help:
      return Emit(SimUsage()) ? kExitOk : kExitFile;
    case eSimParse_Version:
      return Emit(std::string("vornex-sim ") + VORNEX_VERSION + "\n") ? kExitOk : kExitFile;
    case eSimParse_Error:
      fprintf(stderr, "vornex-sim: %s\n", err.c_str());
      return kExitUsage;
  }
  if (g_ignoredOverrides != nullptr) {
    fprintf(stderr,
            "vornex-sim: ignored: %s (the simulated ends take their seeds and faults from the "
            "options)\n",
            g_ignoredOverrides->c_str());
  }
  if (a.seeds) return RunSeeds(a);
  if (a.sweep.empty()) return RunOne(a);

  // A sweep: the arguments without the --sweep options, once per combination.
  std::vector<std::string> base;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--sweep") {
      i++;
      continue;
    }
    base.push_back(args[i]);
  }
  // The combinations are built one at a time, as they run.
  uint64_t total = 0;
  if (!CheckSweep(base, a.sweep, &total, &err)) {
    fprintf(stderr, "vornex-sim: --sweep: %s\n", err.c_str());
    return kExitUsage;
  }
  int status = kExitOk;
  for (uint64_t n = 0; n < total; n++) {
    SimArgs run;
    std::string label;
    if (!SweepRun(base, a.sweep, n, &run, &label, &err)) {
      fprintf(stderr, "vornex-sim: --sweep: %s\n", err.c_str());
      return kExitUsage;
    }
    SimResult res;
    if (!RunSimulation(run.cfg, &res)) {
      fprintf(stderr, "vornex-sim: %s\n", res.error.c_str());
      return kExitFile;
    }
    if (!Emit("{\"sweep\":{" + label + "}," + SimSummaryJson(run.cfg, res, "").substr(1) + "\n")) {
      return kExitFile;
    }
    if (res.result != "sent" || !res.intact) status = kExitFailed;
  }
  return status;
}
