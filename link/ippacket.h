// What the link reads of an IP packet: where the part its impairments act on
// begins. Pure byte arithmetic over the packet, which may be malformed.

#ifndef VORNEX_LINK_IPPACKET_H_
#define VORNEX_LINK_IPPACKET_H_

#include <cstddef>
#include <cstdint>

static const size_t kIPv4MinHeader = 20;
static const size_t kIPv6Header = 40;
static const size_t kUdpHeader = 8;
static const size_t kIPv4ProtoOffset = 9;
static const size_t kIPv4FragOffset = 6;  // flags and fragment offset, 16 bits
static const size_t kIPv6NextOffset = 6;
static const uint8_t kProtoUdp = 17;

// The offset of the payload a packet's impairments see: past the IP header,
// and past the UDP header too for UDP (so a datagram is seen as the proxy
// sees it, and its trace shows the same header). 0 for a packet too short
// or of no IP version this knows: it is then impaired whole.
size_t ImpairedPayloadOffset(const uint8_t *p, size_t len);

#endif  // VORNEX_LINK_IPPACKET_H_
