// Sends a fixed run of UDP datagrams for the tests: COUNT datagrams to HOST
// PORT (numeric IPv4 or IPv6), GAP_US microseconds apart. Datagram i (from
// 0) is 100 + (i * 37) % 900 bytes of a pattern of i, so two runs send the
// same bytes.
//
//   udpburst HOST PORT COUNT GAP_US

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: udpburst HOST PORT COUNT GAP_US\n");
    return 2;
  }
  sockaddr_storage to{};
  socklen_t toLen;
  int port = atoi(argv[2]);
  sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&to);
  sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&to);
  if (inet_pton(AF_INET, argv[1], &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    toLen = sizeof *a4;
  } else if (inet_pton(AF_INET6, argv[1], &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    toLen = sizeof *a6;
  } else {
    fprintf(stderr, "udpburst: bad address '%s'\n", argv[1]);
    return 2;
  }
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("udpburst: socket");
    return 1;
  }
  long count = atol(argv[3]);
  long gap = atol(argv[4]);
  unsigned char buf[1000];
  for (long i = 0; i < count; i++) {
    size_t len = 100 + static_cast<size_t>(i * 37) % 900;
    for (size_t k = 0; k < len; k++) buf[k] = static_cast<unsigned char>(i * 7 + k);
    if (sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&to), toLen) < 0) {
      perror("udpburst: sendto");
    }
    if (gap > 0) usleep(static_cast<useconds_t>(gap));
  }
  close(fd);
  return 0;
}
