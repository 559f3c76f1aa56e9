// The Internet checksum as the library computes it for itself. The public
// in_cksum (checksum.h) is a wrapper of its own object file around this, so
// that a program defining its own in_cksum never collides with the library
// nor changes what the library computes.

#ifndef VORNEX_INET_SUM_H_
#define VORNEX_INET_SUM_H_

#include <cstdint>
#include <cstring>

namespace vornex {

// The ones'-complement sum of in_cksum (checksum.h): 16-bit words in memory
// order, an odd length padded with one zero byte, 0xFFFF for a length of 0
// or less.
inline uint16_t inetSum(const void *addr, int32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(addr);
  // Eight bytes are added at a time, the carry out of the top bit brought
  // back in at the bottom: 2^16 counts as 1 in a ones'-complement sum, so
  // 64-bit words in memory order fold to the same 16-bit result as their
  // four 16-bit words.
  uint64_t sum = 0;
  int32_t left = len;
  while (left > 7) {
    uint64_t word;
    memcpy(&word, p, 8);
    sum += word;
    if (sum < word) sum++;
    p += 8;
    left -= 8;
  }
  sum = (sum >> 32) + (sum & 0xffffffffu);
  while (left > 1) {
    uint16_t word;
    memcpy(&word, p, 2);
    sum += word;
    p += 2;
    left -= 2;
  }
  if (left == 1) {
    uint8_t pad[2] = {*p, 0};
    uint16_t word;
    memcpy(&word, pad, 2);
    sum += word;
  }
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16_t>(~sum & 0xffff);
}

}  // namespace vornex

#endif  // VORNEX_INET_SUM_H_
