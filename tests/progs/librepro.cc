// An outside user of the library: includes only the public header, calls
// sendErr_init(0.5, 1, 1, 1, 0) and sends COUNT datagrams of LEN bytes with
// sendtoErr to a loopback socket of its own, then forks with forkMod and
// sends COUNT more from the child. Every datagram that arrives is printed as
// "parent HEX" or "child HEX"; the library traces on standard error.
//
//   librepro COUNT LEN

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libvornex/vornex.h"

static void sendBatch(int tx, int rx, const struct sockaddr_in &to, int first, int count, int len,
                      const char *who) {
  for (int i = first; i < first + count; i++) {
    uint8_t d[1500];
    for (int j = 0; j < len; j++) d[j] = static_cast<uint8_t>(i * 13 + j);
    d[0] = static_cast<uint8_t>(i >> 24);
    d[1] = static_cast<uint8_t>(i >> 16);
    d[2] = static_cast<uint8_t>(i >> 8);
    d[3] = static_cast<uint8_t>(i);
    d[6] = 3;
    int r = sendtoErr(tx, d, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    if (r != len) printf("%s short %d\n", who, r);
  }
  for (int k = 0; k < 1000; k++) {
    struct pollfd pfd = {rx, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) break;
    uint8_t buf[2048];
    ssize_t n = recv(rx, buf, sizeof(buf), 0);
    if (n < 0) break;
    printf("%s ", who);
    for (ssize_t j = 0; j < n; j++) printf("%02x", buf[j]);
    printf("\n");
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  int count = atoi(argv[1]);
  int len = atoi(argv[2]);
  if (count < 0 || len < 7 || len > 1500) return 2;

  sendErr_init(0.5, 1, 1, 1, 0);

  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr *>(&to), sizeof(to));
  socklen_t alen = sizeof(to);
  getsockname(rx, reinterpret_cast<sockaddr *>(&to), &alen);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);

  sendBatch(tx, rx, to, 1, count, len, "parent");
  int pid = forkMod();
  if (pid == 0) {
    sendBatch(tx, rx, to, count + 1, count, len, "child");
    return 0;
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
  close(tx);
  close(rx);
  return 0;
}
