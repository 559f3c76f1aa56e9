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

typedef uint8_t flag_t;

static const int kSeqOffset = 0;
static const int kChecksumOffset = 4;
static const int kFlagOffset = 6;
static const int kHeaderLen = 7;
static const int kMaxPayload = 1400;
static const int kMaxPDU = kHeaderLen + kMaxPayload;  // 1407

// File-name request payload: window size, buffer size, then the name.
static const int kReqWindowOffset = 0;
static const int kReqBufferOffset = 4;
static const int kReqNameOffset = 6;
static const int kMaxNameLen = 100;

// Flag values.
enum : flag_t {
  FLAG_SETUP = 1,
  FLAG_SETUP_RESP = 2,
  FLAG_DATA = 3,
  FLAG_RESENT = 4,
  FLAG_RR = 5,
  FLAG_SREJ = 6,
  FLAG_TIMEOUT_RESENT = 7,
  FLAG_FNAME = 8,
  FLAG_FNAME_RESP = 9,
  FLAG_EOF = 10,
  FLAG_EOF_ACK = 11,
  FLAG_DATA2 = 16,
  FLAG_RESENT2 = 17,
  FLAG_TIMEOUT_RESENT2 = 18,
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
