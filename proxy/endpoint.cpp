/*
 * Reduces a socket address to its bare host bytes and builds comparison, hashing and the
 * unspecified-address test on that one form. HostBytes is the shared step: the length it returns
 * tells IPv4 from IPv6, and 0 makes the comparisons fail. ReachesListener sits on top and replaces
 * an unspecified target by loopback before comparing. No state is kept between calls.
 */
#include "proxy/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

uint16_t PortOf(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port);
  return 0;
}

void SetPort(sockaddr_storage *a, uint16_t port) {
  if (a->ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
  if (a->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
}

socklen_t LenOf(const sockaddr_storage &a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The address bytes of `a` into `out` (4 for IPv4 and IPv4-mapped, 16 for
// other IPv6); 0 for another family.
static size_t HostBytes(const sockaddr_storage &a, uint8_t out[16]) {
  if (a.ss_family == AF_INET) {
    memcpy(out, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, 4);
    return 4;
  }
  if (a.ss_family == AF_INET6) {
    const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      memcpy(out, v6.s6_addr + 12, 4);
      return 4;
    }
    memcpy(out, v6.s6_addr, 16);
    return 16;
  }
  return 0;
}

bool SameHost(const sockaddr_storage &a, const sockaddr_storage &b) {
  uint8_t x[16], y[16];
  size_t xl = HostBytes(a, x);
  size_t yl = HostBytes(b, y);
  // Without the zero check, two addresses of unknown families would compare equal, as memcmp over
  // no bytes returns 0.
  return xl != 0 && xl == yl && memcmp(x, y, xl) == 0;
}

bool SameEndpoint(const sockaddr_storage &a, const sockaddr_storage &b) {
  // An IPv4 address and its mapped form are different endpoints here, although SameHost equates
  // them.
  return a.ss_family == b.ss_family && PortOf(a) == PortOf(b) && SameHost(a, b);
}

static uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t HashEndpoint(const sockaddr_storage &a, uint64_t key) {
  uint8_t host[16] = {};
  size_t n = HostBytes(a, host);
  // The fields do not overlap: the length, at most 16, fits the low 8 bits and the port takes the
  // 16 above. IPv4 (family 2) with port 53 gives 0x200003504.
  uint64_t head =
      static_cast<uint64_t>(a.ss_family) << 32 | static_cast<uint64_t>(PortOf(a)) << 8 | n;
  uint64_t h = Mix(key ^ head);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w = 0;
    for (size_t k = 0; k < 8 && i + k < n; k++) w = w << 8 | host[i + k];
    h = Mix(h ^ w);
  }
  // Folds in the high half, so that a table masking off the low bits still draws on all 64.
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool IsUnspecified(const sockaddr_storage &a) {
  uint8_t host[16];
  size_t n = HostBytes(a, host);
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++) {
    if (host[i] != 0) return false;
  }
  return true;
}

// The address a sender reaches when it sends to the unspecified address
// (the loopback one), or `a` itself.
static sockaddr_storage Destination(const sockaddr_storage &a) {
  if (!IsUnspecified(a)) return a;
  sockaddr_storage out = a;
  if (a.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in *>(&out)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    in6_addr &v6 = reinterpret_cast<sockaddr_in6 *>(&out)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // Bytes 13 and 14 are already zero, since the address was unspecified.
      v6.s6_addr[12] = 127;
      v6.s6_addr[15] = 1;
    } else {
      v6 = in6addr_loopback;
    }
  }
  return out;
}

bool ReachesListener(const sockaddr_storage &listen, const sockaddr_storage &target,
                     bool targetIsLocal) {
  if (PortOf(listen) != PortOf(target)) return false;
  uint8_t host[16];
  size_t targetLen = HostBytes(target, host);
  if (targetLen == 0) return false;
  sockaddr_storage to = Destination(target);
  if (IsUnspecified(target)) targetIsLocal = true;
  if (IsUnspecified(listen)) {
    // A socket bound to 0.0.0.0 hears IPv4 only; one bound to :: both.
    if (listen.ss_family == AF_INET && targetLen != 4) return false;
    return targetIsLocal;
  }
  // targetIsLocal plays no part for a listener on a specific address; an unspecified target
  // matches only if that address is loopback.
  return SameHost(listen, to);
}
