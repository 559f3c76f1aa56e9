// The command line of vornex-run: options that become the injector's
// environment variables, checked before any program runs. Pure: reads no
// environment and prints nothing, so that every answer can be tested.

#ifndef VORNEX_PRELOAD_LAUNCHER_OPTIONS_H_
#define VORNEX_PRELOAD_LAUNCHER_OPTIONS_H_

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vxrun {

// Exit statuses of the launcher itself (the command's own pass through).
constexpr int kExitUsage = 2;    // an option or a variable that makes no sense
constexpr int kExitRefused = 3;  // a program the preload cannot reach
constexpr int kExitNotRunnable = 126;
constexpr int kExitNotFound = 127;

// What to do with a command line.
struct LaunchPlan {
  enum Action { kRun, kExit };
  Action action = kExit;
  int status = 0;   // the exit status when action is kExit
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error
  // Variables to set, in order, before the command runs.
  std::vector<std::pair<std::string, std::string>> settings;
  size_t command = 0;  // index in args of the command's name when kRun
};

// The names of the variables the launcher sets and checks.
const std::vector<std::string> &LauncherVariables();

// Reads args (without the program's own name): options up to "--" or the
// first word that is not one, then the command. `env` holds those of
// LauncherVariables() that are set, even to "", with their values; they and
// the options' values are held to the same rules.
LaunchPlan PlanLaunch(const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env);

// The message for a command that cannot be started, and its status.
LaunchPlan CannotRun(const std::string &command, const std::string &reason, int status);

// The refusal of a program the dynamic loader would not load the library
// into; `why` says what the program is.
LaunchPlan Refuse(const std::string &program, const std::string &why);

// The message for an output file (of `option`) that cannot be opened.
LaunchPlan CannotWrite(const std::string &option, const std::string &file,
                       const std::string &reason);

// The refusal of a run with no library to preload.
LaunchPlan NoLibrary(const std::string &folder);

}  // namespace vxrun

#endif  // VORNEX_PRELOAD_LAUNCHER_OPTIONS_H_
