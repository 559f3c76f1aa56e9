/*
 * Checks the length before reading each header field, so a truncated packet is not read past its
 * end.
 */
#include "link/ippacket.h"

size_t ImpairedPayloadOffset(const uint8_t *p, size_t len) {
  if (len < 1) return 0;
  int version = p[0] >> 4;
  if (version == 4) {
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < kIPv4MinHeader || len < ihl) return 0;
    uint16_t frag = static_cast<uint16_t>(p[kIPv4FragOffset] << 8 | p[kIPv4FragOffset + 1]);
    // Later fragments carry no UDP header; a first one with a 20-byte IP header gives 28.
    bool first = (frag & 0x1fff) == 0;
    if (p[kIPv4ProtoOffset] == kProtoUdp && first && len >= ihl + kUdpHeader) {
      return ihl + kUdpHeader;
    }
    return ihl;
  }
  if (version == 6) {
    if (len < kIPv6Header) return 0;
    if (p[kIPv6NextOffset] == kProtoUdp && len >= kIPv6Header + kUdpHeader) {
      return kIPv6Header + kUdpHeader;
    }
    return kIPv6Header;
  }
  return 0;
}
