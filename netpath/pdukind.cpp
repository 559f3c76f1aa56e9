#include "netpath/pdukind.h"

#include <cstring>

#include "checksum.h"
#include "pdu.h"

// An RR or SREJ names a sequence number in its first four payload bytes.
static const size_t kAckNumLen = static_cast<size_t>(kHeaderLen) + 4;

PduClass ClassifyPdu(const uint8_t *data, size_t len) {
  PduClass c;
  if (len < static_cast<size_t>(kHeaderLen) || len > 0x7fffffff) return c;
  if (in_cksum(data, static_cast<int32_t>(len)) != 0) return c;
  switch (data[kFlagOffset]) {
    case FLAG_FNAME:
      c.kind = ePduKind_Fname;
      break;
    case FLAG_FNAME_RESP:
      c.kind = ePduKind_FnameResp;
      break;
    case FLAG_RR:
      c.kind = ePduKind_Rr;
      break;
    case FLAG_SREJ:
      c.kind = ePduKind_Srej;
      break;
    case FLAG_EOF:
      c.kind = ePduKind_Eof;
      break;
    case FLAG_EOF_ACK:
      c.kind = ePduKind_EofAck;
      break;
    default:
      c.kind = ePduKind_Data;
      break;
  }
  if (c.kind == ePduKind_Rr || c.kind == ePduKind_Srej) {
    if (len >= kAckNumLen) {
      c.hasNum = true;
      c.num = DecodeFixed32BE(data + kHeaderLen);
    }
  } else {
    c.hasNum = true;
    c.num = DecodeFixed32BE(data + kSeqOffset);
  }
  return c;
}

static const char *const kKindNames[ePduKind_Count] = {"",   "data", "fname", "fname_resp",
                                                       "rr", "srej", "eof",   "eof_ack"};

const char *PduKindName(ePduKind_t kind) {
  return kind > ePduKind_None && kind < ePduKind_Count ? kKindNames[kind] : "";
}

bool PduKindByName(const char *name, size_t n, ePduKind_t *kind) {
  for (int k = ePduKind_None + 1; k < ePduKind_Count; k++) {
    if (strlen(kKindNames[k]) == n && memcmp(kKindNames[k], name, n) == 0) {
      *kind = static_cast<ePduKind_t>(k);
      return true;
    }
  }
  return false;
}

size_t UdpPayloadOffset(const uint8_t *ip, size_t len) {
  static const size_t kUdpHeader = 8, kIPv6Header = 40;
  static const uint8_t kProtoUdp = 17;
  if (len < 1) return 0;
  int version = ip[0] >> 4;
  if (version == 4) {
    size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl + kUdpHeader) return 0;
    bool first = (DecodeFixed16BE(ip + 6) & 0x1fff) == 0;
    return ip[9] == kProtoUdp && first ? ihl + kUdpHeader : 0;
  }
  if (version == 6) {
    if (len < kIPv6Header + kUdpHeader) return 0;
    return ip[6] == kProtoUdp ? kIPv6Header + kUdpHeader : 0;
  }
  return 0;
}
