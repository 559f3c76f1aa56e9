// UDP and TCP endpoint set-up. Every function ends the process on failure,
// so callers receive only usable sockets.

#ifndef VORNEX_NETWORKS_H_
#define VORNEX_NETWORKS_H_

#include <netinet/in.h>

// An IPv6 datagram socket bound to every address on serverPort (0: the
// system picks); prints "Server using Port #: %d".
int udpServerSetup(int serverPort);
// A new unbound datagram socket; fills *serverAddress with hostName's
// address and serverPort.
int setupUdpClientToServer(struct sockaddr_in6 *serverAddress, char *hostName, int serverPort);

int tcpServerSetup(int serverPort);
int tcpAccept(int mainServerSocket, int debugFlag);
int tcpClientSetup(char *serverName, char *serverPort, int debugFlag);

#endif  // VORNEX_NETWORKS_H_
