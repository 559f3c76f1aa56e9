#include "checksum.h"

#include <cstring>

uint16_t in_cksum(const void *addr, int32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(addr);
  // 64-bit accumulator: any length sums without overflow.
  uint64_t sum = 0;
  int32_t left = len;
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
