/* PDU layout and flag values of the transfer protocol, for C and C++.

   A PDU is a 7-byte header and 0 to 1400 payload bytes. The sequence number
   (offset 0, 4 bytes) and every multi-byte payload field are big-endian; the
   checksum (offset 4, 2 bytes) is in_cksum (checksum.h) over the whole PDU
   with the field zero, stored back in memory order; the flag is one byte at
   offset 6. There is no length field: the payload is the rest of the
   datagram. */

#ifndef VORNEX_VORNEX_PDU_H_
#define VORNEX_VORNEX_PDU_H_

/* Header offsets and sizes, in bytes. */
enum {
  VORNEX_SEQ_OFFSET = 0,
  VORNEX_CHECKSUM_OFFSET = 4,
  VORNEX_FLAG_OFFSET = 6,
  VORNEX_HEADER_LEN = 7,
  VORNEX_MAX_PAYLOAD = 1400,
  VORNEX_MAX_PDU = VORNEX_HEADER_LEN + VORNEX_MAX_PAYLOAD /* 1407 */
};

/* File-name request payload (flag 8): window size (4 bytes), buffer size
   (2 bytes), then the name of 1 to 100 bytes, optionally zero-ended.
   Offsets count from the start of the payload. */
enum {
  VORNEX_REQ_WINDOW_OFFSET = 0,
  VORNEX_REQ_BUFFER_OFFSET = 4,
  VORNEX_REQ_NAME_OFFSET = 6,
  VORNEX_MAX_NAME_LEN = 100
};

/* Flag values. Every value not listed here is data as well. RR and SREJ
   carry a 4-byte data sequence number; the file-name response a 4-byte
   status (0, or the error number of the failed open). */
enum {
  VORNEX_FLAG_SETUP = 1,
  VORNEX_FLAG_SETUP_RESP = 2,
  VORNEX_FLAG_DATA = 3,
  VORNEX_FLAG_RESENT = 4,
  VORNEX_FLAG_RR = 5,
  VORNEX_FLAG_SREJ = 6,
  VORNEX_FLAG_TIMEOUT_RESENT = 7,
  VORNEX_FLAG_FNAME = 8,
  VORNEX_FLAG_FNAME_RESP = 9,
  VORNEX_FLAG_EOF = 10,
  VORNEX_FLAG_EOF_ACK = 11,
  VORNEX_FLAG_DATA2 = 16,
  VORNEX_FLAG_RESENT2 = 17,
  VORNEX_FLAG_TIMEOUT_RESENT2 = 18
};

#endif /* VORNEX_VORNEX_PDU_H_ */
