// The process calls of libvornex-preload.so, which keep its report true:
// - exec: a process that exec's never reaches its exit, where the report is
//   printed. Each exec call prints what the process moved first (a child a
//   program forks and that then runs another program reports its own
//   datagrams this way); the program started anew reports its own at exit.
// - fdopen: a stdio stream on a UDP socket is written and read by the C
//   library's own internal calls, which no preloaded library reaches. The
//   injector cannot see those datagrams, and says so once per process
//   rather than report a count without them.

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "preload/internal.h"

using vornex::preload::injectorActive;
using vornex::preload::isUdpSocket;
using vornex::preload::notice;
using vornex::preload::reportBeforeExec;
using vornex::preload::resolveNext;

namespace {

template <typename Fn>
Fn next(const char *name) {
  Fn fn;
  resolveNext(&fn, name);
  return fn;
}

typedef int (*ExecveFn)(const char *, char *const[], char *const[]);
typedef int (*ExecvFn)(const char *, char *const[]);
typedef int (*FexecveFn)(int, char *const[], char *const[]);
typedef FILE *(*FdopenFn)(int, const char *);

// The arguments of execl, execlp and execle, gathered into an argv: on the
// stack for a usual count, else allocated (an exec that follows vfork never
// gets there in practice). `envp`, when not null, gets execle's environment.
class ListedArgs {
 public:
  ListedArgs(const char *first, va_list ap, char *const **envp) {
    va_list count;
    va_copy(count, ap);
    size_t n = 1;
    while (va_arg(count, char *) != nullptr) n++;
    va_end(count);
    argv_ = n < kOnStack ? stack_ : static_cast<char **>(malloc((n + 1) * sizeof(char *)));
    if (argv_ == nullptr) return;
    argv_[0] = const_cast<char *>(first);
    for (size_t i = 1; i <= n; i++) argv_[i] = va_arg(ap, char *);
    if (envp != nullptr) *envp = va_arg(ap, char *const *);
  }
  ~ListedArgs() {
    if (argv_ != stack_) free(argv_);
  }
  ListedArgs(const ListedArgs &) = delete;
  ListedArgs &operator=(const ListedArgs &) = delete;

  char *const *argv() const { return argv_; }

 private:
  static const size_t kOnStack = 64;
  char *stack_[kOnStack];
  char **argv_;
};

}  // namespace

extern "C" {

int execve(const char *path, char *const argv[], char *const envp[]) {
  reportBeforeExec();
  return next<ExecveFn>("execve")(path, argv, envp);
}

int execv(const char *path, char *const argv[]) {
  reportBeforeExec();
  return next<ExecvFn>("execv")(path, argv);
}

int execvp(const char *file, char *const argv[]) {
  reportBeforeExec();
  return next<ExecvFn>("execvp")(file, argv);
}

int execvpe(const char *file, char *const argv[], char *const envp[]) {
  reportBeforeExec();
  return next<ExecveFn>("execvpe")(file, argv, envp);
}

int fexecve(int fd, char *const argv[], char *const envp[]) {
  reportBeforeExec();
  return next<FexecveFn>("fexecve")(fd, argv, envp);
}

int execl(const char *path, const char *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  ListedArgs args(arg, ap, nullptr);
  va_end(ap);
  if (args.argv() == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return execv(path, args.argv());
}

int execlp(const char *file, const char *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  ListedArgs args(arg, ap, nullptr);
  va_end(ap);
  if (args.argv() == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return execvp(file, args.argv());
}

int execle(const char *path, const char *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  char *const *envp = nullptr;
  ListedArgs args(arg, ap, &envp);
  va_end(ap);
  if (args.argv() == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return execve(path, args.argv(), envp);
}

FILE *fdopen(int fd, const char *mode) {
  FILE *f = next<FdopenFn>("fdopen")(fd, mode);
  if (f == nullptr || !injectorActive() || !isUdpSocket(fd)) return f;
  static bool s_said = false;
  if (!__atomic_exchange_n(&s_said, true, __ATOMIC_RELAXED)) {
    int err = errno;
    char line[256];
    snprintf(line, sizeof(line),
             "vornex-preload: descriptor %d, a UDP socket, became a stdio stream (fdopen): the "
             "C library moves its datagrams itself, out of reach, untraced and uncounted\n",
             fd);
    notice(line);
    errno = err;
  }
  return f;
}

}  // extern "C"
