/*
 * Starts commands in a namespace and cleans up after them. Each child leads its own process group,
 * which lets SignalGroup reach its descendants there through the negative id. KillLeftovers then
 * works from the kernel's list of children, so it also finds processes that left their group and
 * were handed to this one.
 */
#include "link/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

pid_t StartCommand(char *const *argv, int nsFd, const std::vector<std::string> &env,
                   std::string *err) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("cannot start a command: ") + strerror(errno);
    return -1;
  }
  if (pid > 0) {
    // Both sides set the group, so it exists before either goes on.
    setpgid(pid, pid);
    return pid;
  }
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The death signal covers only a parent that dies after the prctl call; a changed parent id
  // reveals one that died before it.
  if (getppid() != parent) _exit(127);
  if (setns(nsFd, CLONE_NEWNET) != 0) {
    fprintf(stderr, "vornex-link: cannot enter the namespace: %s\n", strerror(errno));
    _exit(127);
  }
  // Blocked and ignored signals survive exec, so the caller's settings are undone first.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  execvp(argv[0], argv);
  fprintf(stderr, "vornex-link: cannot run '%s': %s\n", argv[0], strerror(errno));
  _exit(127);
}

int ExitCodeOf(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return 1;
}

void SignalGroup(pid_t pid, int sig) {
  if (pid > 0) kill(-pid, sig);
}

// The processes whose parent is this one, from /proc.
static std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent *t = readdir(d)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    long p;
    while (in >> p) out.push_back(static_cast<pid_t>(p));
  }
  closedir(d);
  return out;
}

int KillLeftovers(int budgetMs) {
  int killed = 0;
  // Rounds repeat because killing a process can hand its own children to this one. Each waits 10
  // ms: a budget of 50 gives at most 6 rounds.
  for (int round = 0; round < budgetMs / 10 + 1; round++) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> left = Children();
    if (left.empty()) break;
    for (pid_t p : left) {
      if (kill(p, SIGKILL) == 0) killed++;
    }
    timespec ts = {0, 10000000};
    nanosleep(&ts, nullptr);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return killed;
}
