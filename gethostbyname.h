// Host-name lookup and address printing. Results point into static buffers
// of this module, valid until the next call of the same kind; not reentrant.

#ifndef VORNEX_GETHOSTBYNAME_H_
#define VORNEX_GETHOSTBYNAME_H_

#include <netinet/in.h>

// Looks hostName up as IPv6 (IPv4 results in mapped form); writes the address
// into aSockaddr6 (when given) and returns the 16-byte address buffer, or
// null after printing "Error getaddrinfo" on standard error.
unsigned char *gethostbyname6(const char *hostName, struct sockaddr_in6 *aSockaddr6);
// The same for IPv4, 4 bytes.
unsigned char *gethostbyname4(const char *hostName, struct sockaddr_in *aSockaddr);
// Address text, or "(IP not found)" for null.
char *getIPAddressString6(unsigned char *ipAddress);
char *getIPAddressString4(unsigned char *ipAddress);
char *ipAddressToString(struct sockaddr_in6 *ipAddressStruct);
void printIPInfo(struct sockaddr_in6 *ipAddressStruct);
void gethostbyname_test(void);
void gethostbyname_test_lookup(char *hostname);

#endif  // VORNEX_GETHOSTBYNAME_H_
