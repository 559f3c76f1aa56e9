/*
 * Opens IPv6 sockets for UDP and TCP servers and clients, and sizes UDP receive buffers. A UDP
 * server is opened and bound first and its port announced after, with the two halves also callable
 * on their own. A TCP server goes from tcpServerSetup, which binds and listens, to tcpAccept,
 * which yields one connected socket per call. Servers read the port back from the socket, since a
 * request for port 0 leaves the choice to the system.
 */
#include "networks.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gethostbyname.h"

int udpServerOpen(int serverPort, const char **failedCall) {
  *failedCall = "socket";
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  struct sockaddr_in6 addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(serverPort));
  if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
    // close may change errno, so the reason bind failed is kept across it.
    int err = errno;
    close(s);
    *failedCall = "bind";
    errno = err;
    return -1;
  }
  return s;
}

int udpAnnouncePort(int s) {
  struct sockaddr_in6 addr;
  memset(&addr, 0, sizeof(addr));
  // getsockname reads len as the room available and overwrites it with the address's size, so it
  // must be set beforehand.
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<struct sockaddr *>(&addr), &len);
  int port = ntohs(addr.sin6_port);
  printf("Server using Port #: %d\n", port);
  return port;
}

int udpServerSetup(int serverPort) {
  const char *failedCall = nullptr;
  int s = udpServerOpen(serverPort, &failedCall);
  if (s < 0) {
    // failedCall holds "socket" or "bind" on failure, which picks the message; errno still belongs
    // to that call when perror reads it.
    perror(strcmp(failedCall, "bind") == 0 ? "bind() call error" : "socket() call error");
    exit(-1);
  }
  udpAnnouncePort(s);
  return s;
}

int setupUdpClientToServer(struct sockaddr_in6 *serverAddress, char *hostName, int serverPort) {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) {
    perror("socket() call error");
    exit(-1);
  }
  // Cleared first so that flow label and scope are zero; the lookup below then supplies the
  // address.
  memset(serverAddress, 0, sizeof(*serverAddress));
  serverAddress->sin6_port = htons(static_cast<uint16_t>(serverPort));
  serverAddress->sin6_family = AF_INET6;
  if (gethostbyname6(hostName, serverAddress) == nullptr) exit(-1);
  char ipString[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &serverAddress->sin6_addr, ipString, sizeof(ipString));
  printf("Server info - IP: %s Port: %d \n", ipString, serverPort);
  return s;
}

// Measured on Linux 6: 832 bytes for a datagram of up to 107 bytes, 1280
// up to 500, 2304 up to 1500, 4352 at 3000. The constants below give those
// or more.
static const uint64_t kPacketRecord = 256;           // the kernel's per-packet record
static const uint64_t kBlockExtra = 48 + 192 + 320;  // headers, headroom, trailer
static const uint64_t kSmallestBlock = 1024;

// For 1407 bytes, 1407 + 560 = 1967 rounds up to 2048, and the record makes it 2304. Up to 464
// bytes fit the smallest block and cost 1280. A negative length counts as zero.
uint64_t udpDatagramCost(int len) {
  uint64_t need = (len > 0 ? static_cast<uint64_t>(len) : 0) + kBlockExtra;
  uint64_t block = kSmallestBlock;
  while (block < need) block *= 2;
  return kPacketRecord + block;
}

int udpHoldDatagrams(int s, uint64_t count, int len) {
  int have = 0;
  socklen_t optLen = sizeof(have);
  if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &have, &optLen) != 0) return 0;
  // The kernel doubles the value it is given (and caps it at rmem_max
  // first); the doubled size is what datagrams are charged against.
  uint64_t want = count * udpDatagramCost(len);
  // Returning here is what keeps a buffer that is already large enough from being shrunk.
  if (want <= static_cast<uint64_t>(have)) return have;
  // Rounded up so that the doubled value is never below want: 100 datagrams of 1407 bytes want
  // 230400, so 115200 is asked for.
  uint64_t half = (want + 1) / 2;
  // Capped at half of INT_MAX so that the doubled size still fits an int.
  int ask = half > static_cast<uint64_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(half);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &ask, sizeof(ask));
  optLen = sizeof(have);
  // The size is read back because the system may grant less than was asked; callers must compare
  // the result with what they need.
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, &have, &optLen);
  return have;
}

int tcpServerSetup(int serverPort) {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) {
    perror("socket call");
    exit(1);
  }
  struct sockaddr_in6 addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(serverPort));
  if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
    perror("bind call");
    exit(-1);
  }
  // Replaces the requested port in addr with the bound one, which the message below prints.
  socklen_t len = sizeof(addr);
  if (getsockname(s, reinterpret_cast<struct sockaddr *>(&addr), &len) < 0) {
    perror("getsockname call");
    exit(-1);
  }
  // Up to about 10 connections can wait here between calls to tcpAccept.
  if (listen(s, 10) < 0) {
    perror("listen call");
    exit(-1);
  }
  printf("Server Port Number %d \n", ntohs(addr.sin6_port));
  return s;
}

int tcpAccept(int mainServerSocket, int debugFlag) {
  struct sockaddr_in6 client;
  socklen_t len = sizeof(client);
  // Waits for a client on a blocking socket. The result is a new socket the caller must close; the
  // listening one stays open for more clients.
  int s = accept(mainServerSocket, reinterpret_cast<struct sockaddr *>(&client), &len);
  if (s < 0) {
    perror("accept call");
    exit(-1);
  }
  if (debugFlag) {
    printf("Client accepted.  Client IP: %s Client Port Number: %d\n",
           getIPAddressString6(reinterpret_cast<unsigned char *>(&client.sin6_addr)),
           ntohs(client.sin6_port));
  }
  return s;
}

int tcpClientSetup(char *serverName, char *serverPort, int debugFlag) {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) {
    perror("socket call");
    exit(-1);
  }
  struct sockaddr_in6 addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(atoi(serverPort)));
  // Fills in the address that connect needs, so it must come first; the returned pointer serves
  // only the failure check and the debug line.
  unsigned char *ip = gethostbyname6(serverName, &addr);
  if (ip == nullptr) exit(-1);
  if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
    perror("connect call");
    exit(-1);
  }
  if (debugFlag) {
    printf("Connected to %s IP: %s Port Number: %d\n", serverName, getIPAddressString6(ip),
           atoi(serverPort));
  }
  return s;
}
