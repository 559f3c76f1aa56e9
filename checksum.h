// Internet checksum (RFC 1071). The header is C and C++; in_cksum has C
// linkage.

#ifndef VORNEX_CHECKSUM_H_
#define VORNEX_CHECKSUM_H_

#include <stdint.h>

#ifndef VORNEX_API
#define VORNEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Returns the ones'-complement checksum of `len` bytes at `addr`, summed as
// 16-bit words in memory order (an odd length is padded with one zero byte).
// Stored back in memory order it gives the same wire bytes on any machine.
// A length of 0 or less gives 0xFFFF. A datagram is valid when the checksum
// over all of it, checksum field included, is 0. The library's own checks do
// not call this name, so a program may define an in_cksum of its own.
VORNEX_API uint16_t in_cksum(const void *addr, int32_t len);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VORNEX_CHECKSUM_H_
