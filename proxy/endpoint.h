// Socket addresses as the proxy compares them: IPv4, IPv6, and IPv4-mapped
// IPv6 addresses read as the IPv4 ones they carry. Pure functions over
// sockaddr_storage; no socket is opened here.

#ifndef VORNEX_PROXY_ENDPOINT_H_
#define VORNEX_PROXY_ENDPOINT_H_

#include <sys/socket.h>

#include <cstdint>

// The port of `a` (0 for a family other than IPv4 and IPv6).
uint16_t PortOf(const sockaddr_storage &a);

// Sets the port of `a`, an IPv4 or IPv6 address.
void SetPort(sockaddr_storage *a, uint16_t port);

// The length of the sockaddr_in or sockaddr_in6 that `a` holds.
socklen_t LenOf(const sockaddr_storage &a);

// The address parts of `a` and `b` are equal (an IPv4-mapped IPv6 address
// equals the IPv4 one). Ports are not compared.
bool SameHost(const sockaddr_storage &a, const sockaddr_storage &b);

// Same family, address and port.
bool SameEndpoint(const sockaddr_storage &a, const sockaddr_storage &b);

// A hash of the family, address and port of `a`, keyed by `key` so that no
// one who does not know the key can choose addresses that collide. Equal
// endpoints (SameEndpoint) hash alike.
uint32_t HashEndpoint(const sockaddr_storage &a, uint64_t key);

// True when the address of `a` is the unspecified one (0.0.0.0, ::, or
// ::ffff:0.0.0.0), which a sender on this host reaches as its own.
bool IsUnspecified(const sockaddr_storage &a);

// Whether datagrams sent to `target` reach a socket bound to `listen`
// (address and port; the address may be the unspecified one, and an IPv6
// socket bound to :: receives IPv4 as well). `targetIsLocal` tells whether
// the target's address belongs to this host (the caller finds out, e.g. by
// binding to it).
bool ReachesListener(const sockaddr_storage &listen, const sockaddr_storage &target,
                     bool targetIsLocal);

#endif  // VORNEX_PROXY_ENDPOINT_H_
