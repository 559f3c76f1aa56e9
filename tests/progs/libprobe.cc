// Drives the library from the command line for the tests. Each argument word
// starts a command; commands run in order. Results go to standard output,
// the library's own lines to standard error.
//
//   init RATE DROP FLIP DEBUG RANDOM   sendErr_init
//   chains                             "std:A,B rnd:C rate:R"
//   level                              "level N"
//   user KIND VALUE                    setUserMode_KIND; "user KIND -> R"
//                                      (KIND: debug seed rate drop flip)
//   draw                               "draw V", the next drand48 value
//   send COUNT LEN                     COUNT data PDUs (sequence numbers 1..)
//                                      of LEN bytes through sendtoErr over
//                                      loopback; "ret N" per send, then
//                                      "got HEX" per datagram that arrived
//   spawn                              forkMod; the child prints "child
//                                      fork R draw V" and exits, the parent
//                                      waits and prints "spawn ok"
//   fork                               forkMod; the child runs the rest of
//                                      the commands, the parent waits for it
//                                      and stops
//   bind4 | bind6                      socketMod + bindMod on loopback port 0;
//                                      "bind R bound PORT"
//   select SEC USEC                    selectMod without descriptors
//   selectnull                         selectMod on a readable pipe, no timeout
//   sendzero                           sendtoErr with length 0 (ends the process)

#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "libvornex/callshims.h"
#include "libvornex/dbg_print.h"

using namespace vornex;  // the library's internals

static void printChain(const char *label, const std::vector<IMsgEvent *> &chain) {
  printf("%s:", label);
  for (size_t i = 0; i < chain.size(); i++) printf("%s%s", i ? "," : "", chain[i]->getName());
}

static void sendDatagrams(int count, int len) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  socklen_t alen = sizeof(addr);
  getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &alen);
  int tx = socketMod(AF_INET, SOCK_DGRAM, 0);

  for (int i = 1; i <= count; i++) {
    uint8_t payload[kMaxPayload];
    int plen = len - kHeaderLen;
    for (int j = 0; j < plen; j++) payload[j] = static_cast<uint8_t>(i * 7 + j);
    uint8_t pdu[kMaxPDU];
    int n = createPDU(pdu, static_cast<uint32_t>(i), FLAG_DATA, payload, plen);
    int r = sendtoErr(tx, pdu, n, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    printf("ret %d\n", r);
  }
  for (int i = 0; i < 1000; i++) {
    struct pollfd pfd = {rx, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) break;
    uint8_t buf[2048];
    ssize_t n = recv(rx, buf, sizeof(buf), 0);
    if (n < 0) break;
    printf("got ");
    for (ssize_t j = 0; j < n; j++) printf("%02x", buf[j]);
    printf("\n");
  }
  close(tx);
  close(rx);
}

static void bindOne(int family) {
  int s = socketMod(family, SOCK_DGRAM, 0);
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  uint32_t len;
  if (family == AF_INET6) {
    struct sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    struct sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  int r = bindMod(s, reinterpret_cast<sockaddr *>(&ss), len);
  struct sockaddr_storage got;
  socklen_t glen = sizeof(got);
  getsockname(s, reinterpret_cast<sockaddr *>(&got), &glen);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&got);
  printf("bind %d bound %d\n", r, (b[2] << 8) | b[3]);
  close(s);
}

int main(int argc, char **argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  for (size_t i = 0; i < a.size(); i++) {
    const std::string &c = a[i];
    if (c == "init" && i + 5 < a.size()) {
      sendErr_init(atof(a[i + 1].c_str()), atoi(a[i + 2].c_str()), atoi(a[i + 3].c_str()),
                   atoi(a[i + 4].c_str()), atoi(a[i + 5].c_str()));
      i += 5;
    } else if (c == "chains") {
      printChain("std", g_FaultEngine.standardChain());
      printf(" ");
      printChain("rnd", g_FaultEngine.randomChain());
      printf(" rate:%g\n", static_cast<double>(g_FaultEngine.getErrorRate()));
    } else if (c == "level") {
      printf("level %d\n", dbg_getlevel());
    } else if (c == "user" && i + 2 < a.size()) {
      const std::string &kind = a[i + 1];
      const char *v = a[i + 2].c_str();
      int r = -99;
      if (kind == "debug") r = g_SetsMgr.setUserMode_Debug(atoi(v));
      if (kind == "seed") r = g_SetsMgr.setUserMode_SeedRand(atol(v));
      if (kind == "rate") r = g_SetsMgr.setUserMode_ErrRate(static_cast<float>(atof(v)));
      if (kind == "drop") r = g_SetsMgr.setUserMode_ErrDrop(atoi(v) != 0);
      if (kind == "flip") r = g_SetsMgr.setUserMode_ErrFlip(atoi(v) != 0);
      printf("user %s -> %d\n", kind.c_str(), r);
      i += 2;
    } else if (c == "draw") {
      printf("draw %.17g\n", drand48());
    } else if (c == "send" && i + 2 < a.size()) {
      sendDatagrams(atoi(a[i + 1].c_str()), atoi(a[i + 2].c_str()));
      i += 2;
    } else if (c == "spawn") {
      fflush(stdout);
      int pid = forkMod();
      if (pid == 0) {
        printf("child fork %d draw %.17g\n", pid, drand48());
        exit(0);
      }
      waitpid(pid, nullptr, 0);
      printf("spawn %s\n", pid > 0 ? "ok" : "failed");
    } else if (c == "fork") {
      fflush(stdout);
      int pid = forkMod();
      if (pid != 0) {
        waitpid(pid, nullptr, 0);
        return 0;
      }
    } else if (c == "bind4") {
      bindOne(AF_INET);
    } else if (c == "bind6") {
      bindOne(AF_INET6);
    } else if (c == "select" && i + 2 < a.size()) {
      struct timeval tv;
      tv.tv_sec = atol(a[i + 1].c_str());
      tv.tv_usec = atol(a[i + 2].c_str());
      printf("select %d\n", selectMod(0, nullptr, nullptr, nullptr, &tv));
      i += 2;
    } else if (c == "selectnull") {
      int fds[2];
      if (pipe(fds) != 0) return 3;
      if (write(fds[1], "x", 1) != 1) return 3;
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(fds[0], &rd);
      printf("select %d\n", selectMod(fds[0] + 1, &rd, nullptr, nullptr, nullptr));
      close(fds[0]);
      close(fds[1]);
    } else if (c == "sendzero") {
      fflush(stdout);
      uint8_t b[8] = {0};
      struct sockaddr_in addr;
      memset(&addr, 0, sizeof(addr));
      sendtoErr(0, b, 0, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
      printf("still running\n");
    } else {
      fprintf(stderr, "libprobe: bad command '%s'\n", c.c_str());
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
