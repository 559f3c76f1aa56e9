// PDU wire format.
//
// A PDU is a 7-byte header followed by 0 to 1400 payload bytes:
//   offset 0  sequence number, unsigned 32-bit, network byte order
//   offset 4  Internet checksum over the whole PDU, stored in memory order
//   offset 6  flag (flag_t)
// There is no length field: the payload length is the datagram length - 7.
// Multi-byte payload fields are big-endian too; read and write them with the
// helpers below, never by casting a struct over a buffer.

#ifndef VORNEX_PDU_H_
#define VORNEX_PDU_H_

#include <cstddef>
#include <cstdint>

#include "libvornex/vornex_pdu.h"

typedef uint8_t flag_t;

// The values come from the installed layout header, so the two cannot drift.
static const int kSeqOffset = VORNEX_SEQ_OFFSET;
static const int kChecksumOffset = VORNEX_CHECKSUM_OFFSET;
static const int kFlagOffset = VORNEX_FLAG_OFFSET;
static const int kHeaderLen = VORNEX_HEADER_LEN;
static const int kMaxPayload = VORNEX_MAX_PAYLOAD;
static const int kMaxPDU = VORNEX_MAX_PDU;  // 1407

// File-name request payload: window size, buffer size, then the name.
static const int kReqWindowOffset = VORNEX_REQ_WINDOW_OFFSET;
static const int kReqBufferOffset = VORNEX_REQ_BUFFER_OFFSET;
static const int kReqNameOffset = VORNEX_REQ_NAME_OFFSET;
static const int kMaxNameLen = VORNEX_MAX_NAME_LEN;

// Flag values.
enum : flag_t {
  FLAG_SETUP = VORNEX_FLAG_SETUP,
  FLAG_SETUP_RESP = VORNEX_FLAG_SETUP_RESP,
  FLAG_DATA = VORNEX_FLAG_DATA,
  FLAG_RESENT = VORNEX_FLAG_RESENT,
  FLAG_RR = VORNEX_FLAG_RR,
  FLAG_SREJ = VORNEX_FLAG_SREJ,
  FLAG_TIMEOUT_RESENT = VORNEX_FLAG_TIMEOUT_RESENT,
  FLAG_FNAME = VORNEX_FLAG_FNAME,
  FLAG_FNAME_RESP = VORNEX_FLAG_FNAME_RESP,
  FLAG_EOF = VORNEX_FLAG_EOF,
  FLAG_EOF_ACK = VORNEX_FLAG_EOF_ACK,
  FLAG_DATA2 = VORNEX_FLAG_DATA2,
  FLAG_RESENT2 = VORNEX_FLAG_RESENT2,
  FLAG_TIMEOUT_RESENT2 = VORNEX_FLAG_TIMEOUT_RESENT2,
};

inline uint32_t DecodeFixed32BE(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint16_t DecodeFixed16BE(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void EncodeFixed32BE(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void EncodeFixed16BE(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Reads a big-endian 32-bit field at `off` of a datagram of `len` bytes;
// bytes beyond `len` count as zero, so a short datagram is never over-read.
inline uint32_t DecodeFixed32BEBounded(const uint8_t *p, size_t len, size_t off) {
  uint8_t b[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4; i++) {
    if (off + i < len) b[i] = p[off + i];
  }
  return DecodeFixed32BE(b);
}

#endif  // VORNEX_PDU_H_
