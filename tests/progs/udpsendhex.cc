// Sends the datagrams written in hexadecimal on its command line, in order,
// to loopback PORT, then prints "sent N": exact bytes for the tests of what
// a path or an injector does to them.
//
//   udpsendhex PORT HEX...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: udpsendhex PORT HEX...\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  int sent = 0;
  for (int i = 2; i < argc; i++) {
    std::string hex = argv[i];
    std::vector<unsigned char> d;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
      d.push_back(static_cast<unsigned char>(strtoul(hex.substr(k, 2).c_str(), nullptr, 16)));
    }
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
        static_cast<ssize_t>(d.size())) {
      sent++;
    }
  }
  close(fd);
  printf("sent %d\n", sent);
  return 0;
}
