// What a datagram is in the transfer protocol: its kind, read from the flag
// byte, and the number it carries, for the fault lists that name datagrams by
// meaning (data=5@1, srej@2) rather than by arrival order. Pure: bytes in,
// a classification out.

#ifndef VORNEX_NETPATH_PDUKIND_H_
#define VORNEX_NETPATH_PDUKIND_H_

#include <cstddef>
#include <cstdint>

enum ePduKind_t {
  ePduKind_None = 0,  // no PDU: too short, or failing the checksum
  ePduKind_Data = 1,  // every flag the receiver takes as data
  ePduKind_Fname = 2,
  ePduKind_FnameResp = 3,
  ePduKind_Rr = 4,
  ePduKind_Srej = 5,
  ePduKind_Eof = 6,
  ePduKind_EofAck = 7,
  ePduKind_Count = 8,
};

struct PduClass {
  ePduKind_t kind = ePduKind_None;
  // The number a selector's =NUM compares: the one an RR or SREJ carries in
  // its first payload bytes, the header's sequence number for the others.
  bool hasNum = false;
  uint32_t num = 0;
};

// Classifies the `len` bytes at `data` as they arrived. A datagram shorter
// than a PDU header, or whose Internet checksum fails, has no kind; an RR or
// SREJ too short to carry its number has a kind but no number.
PduClass ClassifyPdu(const uint8_t *data, size_t len);

// The kind's name as the fault lists write it ("data", "fname_resp", ...);
// "" for ePduKind_None.
const char *PduKindName(ePduKind_t kind);

// The kind named by the `n` bytes at `name`; false for no kind's name.
bool PduKindByName(const char *name, size_t n, ePduKind_t *kind);

// Where the UDP payload starts in the IP packet of `len` bytes at `ip`: past
// the IPv4 (first fragment) or IPv6 header and the UDP header. 0 when the
// packet carries no UDP datagram there.
size_t UdpPayloadOffset(const uint8_t *ip, size_t len);

#endif  // VORNEX_NETPATH_PDUKIND_H_
