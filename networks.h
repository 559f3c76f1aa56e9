// UDP and TCP endpoint set-up. Every function but udpServerOpen ends the
// process on failure, so callers receive only usable sockets.

#ifndef VORNEX_NETWORKS_H_
#define VORNEX_NETWORKS_H_

#include <netinet/in.h>

#include <cstdint>

// An IPv6 datagram socket bound to every address on serverPort (0: the
// system picks); prints "Server using Port #: %d".
int udpServerSetup(int serverPort);
// The socket of udpServerSetup without the message or the exit: returns it,
// or -1 with errno set and *failedCall naming the call that failed
// ("socket" or "bind"), having closed what it opened.
int udpServerOpen(int serverPort, const char **failedCall);
// Prints "Server using Port #: %d" with the port datagram socket `s` is
// bound to, and returns that port.
int udpAnnouncePort(int s);
// A new unbound datagram socket; fills *serverAddress with hostName's
// address and serverPort.
int setupUdpClientToServer(struct sockaddr_in6 *serverAddress, char *hostName, int serverPort);

// What the kernel charges a socket's receive buffer for one queued datagram
// of `len` bytes, counted generously: the packet's memory block (headroom,
// IP and UDP headers, the datagram and the kernel's trailer, rounded up to a
// power of two) plus the packet record. A 1407-byte datagram costs 2304.
uint64_t udpDatagramCost(int len);

// Raises the receive buffer of datagram socket `s` so that `count`
// datagrams of `len` bytes fit at once, as far as the system's limit
// (net.core.rmem_max) allows; never lowers it. Returns the size the socket
// reports afterwards.
int udpHoldDatagrams(int s, uint64_t count, int len);

int tcpServerSetup(int serverPort);
int tcpAccept(int mainServerSocket, int debugFlag);
int tcpClientSetup(char *serverName, char *serverPort, int debugFlag);

#endif  // VORNEX_NETWORKS_H_
