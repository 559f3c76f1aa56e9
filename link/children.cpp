#include "link/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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

// The keeper's life: it is the namespace's init, the parent of whatever the
// commands leave behind. It reaps them and waits for a signal; none but
// SIGKILL ends it, and that only from outside.
[[noreturn]] static void Keep() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; fd++) dup2(null, fd);
  }
  // Holds none of the link's descriptors (its devices, sockets, outputs).
  long most = sysconf(_SC_OPEN_MAX);
  if (most < 0 || most > 65536) most = 65536;
  for (int fd = 3; fd < most; fd++) close(fd);
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  sigset_t all, waiting;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  sigfillset(&waiting);
  sigdelset(&waiting, SIGCHLD);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    sigsuspend(&waiting);  // returns once a SIGCHLD was handled
  }
}

pid_t StartPidns(std::string *err) {
  if (unshare(CLONE_NEWPID) != 0) {
    *err = std::string("cannot make a PID namespace: ") + strerror(errno);
    return -1;
  }
  // The keeper cannot tell its parent by number from inside the namespace:
  // it learns that the parent died before it could ask to die along by the
  // end of a pipe whose other end this process holds (and never closes).
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) {
    *err = std::string("cannot start the PID namespace: ") + strerror(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("cannot start the PID namespace: ") + strerror(errno);
    close(alive[0]);
    close(alive[1]);
    return -1;
  }
  if (pid == 0) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    close(alive[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    pollfd p = {alive[0], POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(1);  // the write end is closed: the parent is gone
    Keep();
  }
  close(alive[0]);
  return pid;
}

// The namespace `pid` is in, as /proc names it ("pid:[N]"), or "".
static std::string PidnsOf(const std::string &pid) {
  char buf[64];
  ssize_t n = readlink(("/proc/" + pid + "/ns/pid").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int EndPidns(pid_t keeper, int budgetMs) {
  if (keeper <= 0) return 0;
  const std::string self = std::to_string(keeper);
  const std::string ns = PidnsOf(self);
  int count = 0;
  DIR *d = ns.empty() ? nullptr : opendir("/proc");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name) continue;
    if (PidnsOf(e->d_name) == ns) count++;
  }
  if (d != nullptr) closedir(d);
  if (kill(keeper, SIGKILL) != 0) return 0;
  // The keeper is reaped only once every process of its namespace is gone.
  for (int round = 0; round < budgetMs / 10 + 1; round++) {
    pid_t r = waitpid(keeper, nullptr, WNOHANG);
    if (r == keeper || (r < 0 && errno == ECHILD)) break;
    timespec ts = {0, 10000000};
    nanosleep(&ts, nullptr);
  }
  return count;
}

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
  // The link's own handlers are not the command's.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // In a PID namespace of its own the parent has no number (0); one that
  // already died has left the child to another.
  pid_t pp = getppid();
  if (pp != parent && pp != 0) _exit(127);
  if (setns(nsFd, CLONE_NEWNET) != 0) {
    fprintf(stderr, "vornex-link: cannot enter the namespace: %s\n", strerror(errno));
    _exit(127);
  }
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
