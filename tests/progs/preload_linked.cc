// A program linked with libvornex, for the preload tests: it initialises the
// library with faults on and trace off, then sends COUNT datagrams of SIZE
// bytes to 127.0.0.1:PORT through sendtoErr (the same bytes as preload_udp).
// Its own engine draws from the process's random generator on every send.
//
//   preload_linked PORT COUNT SIZE
//
// Exit status 0 when every send reported the full length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libvornex/vornex.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: preload_linked PORT COUNT SIZE\n");
    return 2;
  }
  int port = atoi(argv[1]);
  unsigned count = static_cast<unsigned>(atoi(argv[2]));
  size_t size = static_cast<size_t>(atoi(argv[3]));
  // Error rate 0, drop and flip on, debug level 0, fixed seed.
  sendErr_init(0.0, 1, 1, 0, 0);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  for (unsigned i = 1; i <= count; i++) {
    std::vector<unsigned char> d(size, 0);
    for (size_t k = 0; k < size; k++) d[k] = static_cast<unsigned char>((i * 7 + k) & 0xff);
    const unsigned char head[7] = {static_cast<unsigned char>(i >> 24),
                                   static_cast<unsigned char>(i >> 16),
                                   static_cast<unsigned char>(i >> 8),
                                   static_cast<unsigned char>(i),
                                   0,
                                   0,
                                   3};
    for (size_t k = 0; k < 7 && k < size; k++) d[k] = head[k];
    int r = sendtoErr(fd, d.data(), static_cast<int>(size), 0, reinterpret_cast<sockaddr *>(&to),
                      sizeof(to));
    if (r != static_cast<int>(size)) return 1;
  }
  close(fd);
  return 0;
}
