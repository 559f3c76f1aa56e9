// How the client's sender and EOF exchange appear on the wire, free of
// sockets and clocks: the flag each kind of sending carries, the word the
// event log gives its cause, and the EOF exchange's waits. The client and
// the simulator both use these, so their datagrams and timings agree.

#ifndef VORNEX_CLIENT_WIRE_H_
#define VORNEX_CLIENT_WIRE_H_

#include <cstdint>

#include "client/rtt.h"
#include "client/sender.h"
#include "pdu.h"

static const int kEofTries = 8;               // EOFs sent at most
static const int kEofAckCopies = 3;           // copies of our EOF acknowledgement
static const uint64_t kEofMinWaitMs = 10;     // shortest wait for an EOF acknowledgement
static const uint64_t kEofMaxWaitFactor = 4;  // longest wait, in multiples of the shortest

// The flag a data sending of `kind` carries (a probe goes as a resend).
flag_t wire_sendFlag(eSendKind_t kind);

// Builds the probe numbered `seq` at `out` (kHeaderLen bytes): a header-only
// PDU with the resend flag, the bytes createPDU makes. Returns its length.
int wire_buildProbe(uint8_t *out, uint32_t seq);

// A probe is header-only, and the server takes any PDU that passes the
// checksum, whatever its flag, as the data of the position it names: an
// empty one at `expected` would be written as that position's data. Two
// inverted bytes can cancel in the Internet checksum: b and ~b at offsets
// of the same parity, or two 0x00 (or two 0xFF) bytes at offsets of
// different parity; one changed byte never does. Chooses in *seq a number
// whose probe, damaged so, names only a PDU the server has written (below
// `base`), a number it drops (2^31 and above), or one past next + window,
// beyond any PDU sent so far and the server's buffer: base-1 when that is
// such a number, else the nearest found below base, else a number the
// server drops (the probe then wakes it but is not answered). Returns false
// when there is none.
bool wire_probeSeq(uint32_t base, uint32_t next, uint32_t window, uint32_t *seq);

// The event log's word for why a resend or probe went out ("srej", ...).
const char *wire_causeName(eSendCause_t cause);

// The sending last seen, for numbering the copies sent back to back.
// Zero-initialise it; set `count` to 0 where a new run of sendings begins.
struct wireCopies {
  uint32_t seq;
  eSendKind_t kind;
  uint32_t count;  // sendings of it so far, 0 for none
};

// The event log's `copy` number for a sending of `kind` and `seq`: 2, 3,
// ... for a further copy of the PDU sent last, the same way; 0 for a first
// one, and for every timeout resend.
uint32_t wire_copyNumber(wireCopies *c, eSendKind_t kind, uint32_t seq);

// The first wait for the EOF's acknowledgement: the retransmission timeout
// of `rtt` without backoff, in whole milliseconds, at least kEofMinWaitMs.
uint64_t wire_eofFirstWaitMs(const rttEstimator *rtt);

// The wait after one of `waitMs` went unanswered: doubled, up to
// kEofMaxWaitFactor times the first.
uint64_t wire_eofNextWaitMs(uint64_t waitMs, uint64_t firstWaitMs);

#endif  // VORNEX_CLIENT_WIRE_H_
