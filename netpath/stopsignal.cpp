#include "netpath/stopsignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

static int gStopWrite = -1;
static unsigned gGraceSec = 0;
static volatile sig_atomic_t gArmed = 0;

static void OnStop(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t w = write(gStopWrite, &b, 1);  // a full pipe has a byte waiting already
  (void)w;
  if (gArmed == 0) {
    gArmed = 1;
    alarm(gGraceSec);
  }
  errno = saved;
}

int StopSignalsOpen(unsigned graceSec) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  gStopWrite = p[1];
  gGraceSec = graceSec;
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a write that blocks is interrupted.
  sa.sa_flags = 0;
  signal(SIGALRM, SIG_DFL);
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
    int e = errno;
    close(p[0]);
    close(p[1]);
    gStopWrite = -1;
    errno = e;
    return -1;
  }
  // A mask inherited from the starting program must not hold them back.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  return p[0];
}

int StopSignalRead(int fd) {
  unsigned char b;
  for (;;) {
    ssize_t n = read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}
