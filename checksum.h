// Internet checksum (RFC 1071).

#ifndef VORNEX_CHECKSUM_H_
#define VORNEX_CHECKSUM_H_

#include <cstdint>

// Returns the ones'-complement checksum of `len` bytes at `addr`, summed as
// 16-bit words in memory order (an odd length is padded with one zero byte).
// Stored back in memory order it gives the same wire bytes on any machine.
// A length of 0 or less gives 0xFFFF. A datagram is valid when the checksum
// over all of it, checksum field included, is 0.
uint16_t in_cksum(const void *addr, int32_t len);

#endif  // VORNEX_CHECKSUM_H_
