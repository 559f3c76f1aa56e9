/*
 * Resolves host names to raw IPv6 or IPv4 address bytes through getaddrinfo and turns such bytes
 * into text for printing. Both lookup entry points go through one worker and return the same
 * static byte buffer, so a lookup of either family overwrites the bytes an earlier one handed out.
 * The two text converters share a second static buffer in the same way. A caller that needs a
 * result for longer must copy it before the next call.
 */
#include "gethostbyname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

static const int kAddrText = INET6_ADDRSTRLEN;  // 46

static unsigned char s_ipAddress[kAddrText];

static unsigned char *getIPAddress46(const char *hostName, struct sockaddr_storage *aSockaddr,
                                     int addressFamily) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  if (addressFamily == AF_INET) {
    hints.ai_family = AF_INET;
  } else {
    hints.ai_family = AF_INET6;
    // With both flags the resolver returns IPv4 addresses beside the IPv6 ones, in mapped form:
    // ten zero bytes, two 0xff bytes, then the four IPv4 bytes. A result is thus 16 bytes long
    // here too.
    hints.ai_flags = AI_V4MAPPED | AI_ALL;
  }
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(hostName, nullptr, &hints, &res);
  if (rc != 0) {
    fprintf(stderr, "Error getaddrinfo (host: %s): %s\n", hostName, gai_strerror(rc));
    return nullptr;
  }
  // Just the first entry of the result list is used. The address alone is copied out; family and
  // port in aSockaddr stay as they were.
  if (res->ai_family == AF_INET) {
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr);
    struct sockaddr_in *out = reinterpret_cast<struct sockaddr_in *>(aSockaddr);
    memcpy(&out->sin_addr, &sin->sin_addr, 4);
    memcpy(s_ipAddress, &sin->sin_addr, 4);
  } else {
    const struct sockaddr_in6 *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(res->ai_addr);
    struct sockaddr_in6 *out = reinterpret_cast<struct sockaddr_in6 *>(aSockaddr);
    memcpy(&out->sin6_addr, &sin6->sin6_addr, 16);
    memcpy(s_ipAddress, &sin6->sin6_addr, 16);
  }
  // The address pointers above point into this list, so it is freed after the copies.
  freeaddrinfo(res);
  return s_ipAddress;
}

unsigned char *gethostbyname6(const char *hostName, struct sockaddr_in6 *aSockaddr6) {
  struct sockaddr_storage local;
  memset(&local, 0, sizeof(local));
  unsigned char *r = getIPAddress46(hostName, &local, AF_INET6);
  // The worker fills a local structure, so the caller's may be null and stays untouched when the
  // lookup fails.
  if (r != nullptr && aSockaddr6 != nullptr) {
    memcpy(&aSockaddr6->sin6_addr, &reinterpret_cast<struct sockaddr_in6 *>(&local)->sin6_addr, 16);
  }
  return r;
}

unsigned char *gethostbyname4(const char *hostName, struct sockaddr_in *aSockaddr) {
  struct sockaddr_storage local;
  memset(&local, 0, sizeof(local));
  unsigned char *r = getIPAddress46(hostName, &local, AF_INET);
  if (r != nullptr && aSockaddr != nullptr) {
    memcpy(&aSockaddr->sin_addr, &reinterpret_cast<struct sockaddr_in *>(&local)->sin_addr, 4);
  }
  return r;
}

static char s_ipString46[kAddrText];

static char *getIPAddressString46(unsigned char *ipAddress, int addressFamily) {
  if (ipAddress == nullptr) {
    snprintf(s_ipString46, sizeof(s_ipString46), "(IP not found)");
  } else {
    // inet_ntop reads 16 bytes for AF_INET6 and 4 for AF_INET, so the pointer must match the
    // family.
    inet_ntop(addressFamily, ipAddress, s_ipString46, sizeof(s_ipString46));
  }
  return s_ipString46;
}

char *getIPAddressString6(unsigned char *ipAddress) {
  return getIPAddressString46(ipAddress, AF_INET6);
}

char *getIPAddressString4(unsigned char *ipAddress) {
  return getIPAddressString46(ipAddress, AF_INET);
}

char *ipAddressToString(struct sockaddr_in6 *ipAddressStruct) {
  // A buffer apart from s_ipString46: this text survives calls to the other converters.
  static char ipString[kAddrText];
  inet_ntop(AF_INET6, &ipAddressStruct->sin6_addr, ipString, sizeof(ipString));
  return ipString;
}

void printIPInfo(struct sockaddr_in6 *ipAddressStruct) {
  printf("IP: %s Port: %d\n", ipAddressToString(ipAddressStruct),
         ntohs(ipAddressStruct->sin6_port));
}

void gethostbyname_test_lookup(char *hostname) {
  unsigned char *a6 = gethostbyname6(hostname, nullptr);
  if (a6 != nullptr) printf("IPV6 Host: %s IP: %s \n", hostname, getIPAddressString6(a6));
  // The IPv6 result has to be printed before this call, which reuses its buffer.
  unsigned char *a4 = gethostbyname4(hostname, nullptr);
  if (a4 != nullptr) printf("IPv4 Host: %s IP: %s \n", hostname, getIPAddressString4(a4));
  printf("\n");
}

void gethostbyname_test(void) {
  char names[4][32] = {"localhost", "ip6-localhost", "example.com", "no-such-host.invalid"};
  for (auto &name : names) gethostbyname_test_lookup(name);
}
