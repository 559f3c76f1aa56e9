// The two commands of a link, each run in one of its network namespaces in
// a process group of its own, and the rule for the link's exit status.

#ifndef VORNEX_LINK_CHILDREN_H_
#define VORNEX_LINK_CHILDREN_H_

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Makes a PID namespace for the commands started from here on, with a
// keeper as its first process: when the keeper dies (with this process, or
// in EndPidns), the kernel kills every process left in the namespace,
// wherever they moved to (a session or group of their own). Returns the
// keeper's process id, or -1 with *err; the commands then run beside this
// process as before.
pid_t StartPidns(std::string *err);

// Counts the processes in the namespace of `keeper` other than it, kills the
// keeper (and so them all) and reaps it, waiting at most `budgetMs`.
// Returns the count; 0 when the keeper was gone already.
int EndPidns(pid_t keeper, int budgetMs);

// Starts `argv` (a null-terminated list) in the network namespace `nsFd`
// with `env` ("NAME=value") added to the environment and the signal mask
// emptied. The child dies with this process. Returns its process id, or -1
// with *err. A command that cannot be run ends with status 127.
pid_t StartCommand(char *const *argv, int nsFd, const std::vector<std::string> &env,
                   std::string *err);

// The exit status a shell would give for wait status `ws`: the code of a
// command that exited, 128 plus the signal of one that was killed.
int ExitCodeOf(int ws);

// Sends `sig` to the process group of `pid` (its command and whatever it
// started there).
void SignalGroup(pid_t pid, int sig);

// Kills (SIGKILL) every process left whose parent is this process (this one
// is their subreaper) and reaps them, for at most `budgetMs`. Returns how
// many it killed.
int KillLeftovers(int budgetMs);

#endif  // VORNEX_LINK_CHILDREN_H_
