/*
 * Implements in_cksum by handing its arguments unchanged to vornex::inetSum.
 */
#include "checksum.h"

#include "libvornex/inet_sum.h"

uint16_t in_cksum(const void *addr, int32_t len) { return vornex::inetSum(addr, len); }
