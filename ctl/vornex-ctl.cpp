// vornex-ctl: sends one command to a control socket (vornex-proxy or
// vornex-link --control PATH) and prints its one-line JSON answer. Exit status 0 for an
// answer with "ok":true, 1 for one with "ok":false, 2 when the command could
// not be sent or no answer came.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/monoclock.h"
#include "vornex_version.h"

// Joins the command-line words into one newline-terminated request, writes it to a Unix stream
// socket and waits for a single reply line. main checks the arguments and the path before it opens
// the socket. Exchange then does both halves of the conversation on the connected descriptor,
// which main closes whatever the result. A failure comes back as a reason string for Fail to
// print, and null means success. The reply is printed first and only then examined for the exit
// status.
static const int kAnswerTimeoutMs = 10000;
// Tested before each read, so the buffer can exceed this by at most one 4096-byte read.
static const size_t kAnswerMax = 1 << 20;

static const char kUsage[] =
    "Usage: vornex-ctl [--] PATH [--] COMMAND...\n"
    "\n"
    "Sends COMMAND (its words joined by spaces) to the control socket PATH of a\n"
    "running vornex-proxy or vornex-link (--control PATH) and prints the\n"
    "answer, one line of JSON. Commands:\n"
    "  show                               settings and counters of both directions\n"
    "  set NAME VALUE [NAME VALUE...]     an impairment as on the proxy's command\n"
    "                                     line, without its --: set loss 20%,\n"
    "                                     set delay down:30, set rate 10mbit\n"
    "  clear all|NAME... [up|down|both]   back to no impairment\n"
    "  down [up|down|both]                drop every datagram, as a link gone away\n"
    "  up [up|down|both]                  and pass them again\n"
    "\n"
    "  -h, --help        print this help\n"
    "  --version         print the program's name and version\n"
    "A PATH that starts with - is written ./-x, or after --.\n"
    "\n"
    "Example: a proxy started with --control /tmp/vx.ctl; 5% loss from now on:\n"
    "  vornex-ctl /tmp/vx.ctl set loss 5%\n"
    "\n"
    "Exit status: 0 when the answer is {\"ok\":true,...}, 1 when it is\n"
    "{\"ok\":false,\"error\":...}, 2 on a usage error or when PATH cannot be\n"
    "reached or gives no answer within 10 seconds (connecting included).\n";

// Returns the exit status, so that main can report and leave in one statement.
static int Fail(const std::string &path, const char *what, const char *why) {
  fprintf(stderr, "vornex-ctl: %s '%s': %s\n", what, path.c_str(), why);
  return 2;
}

// Waits until `fd` is ready for `events` or `deadline` (MonoMs) passes.
// Returns false at the deadline.
static bool WaitFor(int fd, short events, uint64_t deadline) {
  for (;;) {
    uint64_t now = MonoMs();
    if (now >= deadline) return false;
    pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(deadline - now));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call tells what failed
  }
}

// Connects `fd` (non-blocking) to `addr` by `deadline`. A listener whose
// queue is full answers EAGAIN: tried again every 50 ms. Returns 0, or a
// reason for the error line.
static const char *Connect(int fd, const sockaddr_un &addr, uint64_t deadline) {
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return nullptr;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return strerror(errno);
    uint64_t now = MonoMs();
    if (now >= deadline) return "it accepts no connection (no answer within 10 seconds)";
    uint64_t left = deadline - now;
    struct timespec nap = {0, static_cast<long>(left < 50 ? left : 50) * 1000000L};
    nanosleep(&nap, nullptr);
  }
}

// Sends `command` and a newline to `fd` (non-blocking), then reads up to the
// answer's newline into *answer, all by `deadline`. Returns 0, or a reason
// for the error line.
static const char *Exchange(int fd, const std::string &command, uint64_t deadline,
                            std::string *answer) {
  std::string line = command + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return "the command was not taken within 10 seconds";
      continue;
    }
    if (w <= 0) return strerror(errno);
    off += static_cast<size_t>(w);
  }
  char buf[4096];
  for (;;) {
    size_t nl = answer->find('\n');
    if (nl != std::string::npos) {
      answer->resize(nl);
      return nullptr;
    }
    if (answer->size() > kAnswerMax) return "the answer is longer than 1 MiB";
    if (!WaitFor(fd, POLLIN, deadline)) return "no answer within 10 seconds";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return strerror(errno);
    if (n == 0) return "closed without an answer";
    answer->append(buf, static_cast<size_t>(n));
  }
}

int main(int argc, char **argv) {
  const char *first = argc > 1 ? argv[1] : "";
  if (strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (strcmp(first, "--version") == 0) {
    printf("vornex-ctl %s\n", VORNEX_VERSION);
    return 0;
  }
  // A PATH that starts with - is written ./-x or after --.
  if (first[0] == '-' && strcmp(first, "--") != 0) {
    fprintf(stderr, "vornex-ctl: unknown option '%s'\nTry 'vornex-ctl -h' for help.\n", first);
    return 2;
  }
  // "--" may come before PATH, and before the COMMAND.
  std::vector<const char *> words(argv + 1, argv + argc);
  if (!words.empty() && strcmp(words[0], "--") == 0) words.erase(words.begin());
  if (words.size() >= 2 && strcmp(words[1], "--") == 0) words.erase(words.begin() + 1);
  if (words.size() < 2) {
    fprintf(stderr, "vornex-ctl: needs PATH and a COMMAND\nTry 'vornex-ctl -h' for help.\n");
    return 2;
  }
  std::string path = words[0];
  std::string command;
  for (size_t i = 1; i < words.size(); i++) {
    if (strchr(words[i], '\n') != nullptr) {
      fprintf(stderr, "vornex-ctl: a COMMAND is one line; '%s' holds a newline\n", words[i]);
      return 2;
    }
    if (i > 1) command += ' ';
    command += words[i];
  }
  signal(SIGPIPE, SIG_IGN);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(path, "cannot connect to", "the path is empty or too long for a socket");
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // One limit for all of it: connecting, sending and the answer.
  uint64_t deadline = MonoMs() + kAnswerTimeoutMs;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(path, "cannot connect to", strerror(errno));
  const char *why = Connect(fd, addr, deadline);
  if (why != nullptr) {
    close(fd);
    return Fail(path, "cannot connect to", why);
  }
  std::string answer;
  why = Exchange(fd, command, deadline, &answer);
  close(fd);
  if (why != nullptr) return Fail(path, "no answer from", why);
  printf("%s\n", answer.c_str());
  if (fflush(stdout) != 0) {
    fprintf(stderr, "vornex-ctl: cannot write standard output: %s\n", strerror(errno));
    return 2;
  }
  if (answer.compare(0, 10, "{\"ok\":true") == 0) return 0;
  if (answer.compare(0, 11, "{\"ok\":false") == 0) return 1;
  return Fail(path, "an answer that is not a control reply from", answer.substr(0, 80).c_str());
}
