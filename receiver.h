// The selective-reject receiver's inner state machine, one pass at a time,
// free of sockets and timers: the server's data state drives it from its
// wait-and-receive loop, and tests drive it directly.

#ifndef VORNEX_RECEIVER_H_
#define VORNEX_RECEIVER_H_

#include <cstdint>

#include "pdu.h"
#include "queue.h"

enum eRecvState_t : uint8_t {
  eRecv_InOrder = 0,
  eRecv_Buffering = 1,
  eRecv_Flushing = 2,
};

// Where a pass puts its effects: payloads to write to the file in order, and
// replies (RR or SREJ carrying a data sequence number). writeData returns
// false when the payload could not be written whole; the pass then stops
// without a reply and without counting the payload as written.
struct receiverIO {
  bool (*writeData)(void *ctx, const uint8_t *data, int len);
  void (*sendReply)(void *ctx, flag_t flag, uint32_t value);
  void *ctx;
};

struct receiver_t {
  uint8_t state;      // eRecvState_t; in-order on entry
  uint32_t expected;  // next data sequence number to write
  uint32_t highest;   // last number written in order or buffered
  queue_t *buffer;    // the reorder buffer
};

enum eRecvPass_t {
  eRecvPass_Next = 0,         // wait for the next datagram
  eRecvPass_EOF = 1,          // an EOF arrived: the data phase is over
  eRecvPass_WriteFailed = 2,  // a write failed: nothing at or past it is acknowledged
};

// Starts a receiver over `buffer` with expected and highest at 0.
void receiver_init(receiver_t *r, queue_t *buffer);

// True when the next pass takes a PDU (every state but flushing).
bool receiver_wantsPDU(const receiver_t *r);

// Works one pass. When receiver_wantsPDU, `seq` is recvPDU's result (negative
// for a datagram to ignore) and flag/data/len describe the PDU; in the
// flushing state they are not looked at. Returns eRecvPass_EOF when the PDU
// was an EOF, eRecvPass_WriteFailed when a write failed (no reply was sent
// for it, `expected` stays at the payload that failed), else eRecvPass_Next.
int receiver_pass(receiver_t *r, int seq, flag_t flag, uint8_t *data, int len,
                  const receiverIO *io);

// What the receiver leaves unwritten when its data phase ends in the
// buffering state (a gap open): `missing`, the PDUs from `expected` up to
// the highest one received that are neither written nor held, and
// `buffered`, those held behind the gap. Both are 0 in the other states,
// where everything received has been written.
void receiver_unwritten(const receiver_t *r, uint32_t *missing, uint32_t *buffered);

// A file-name request's payload, checked. `err` is 0 for a request to
// accept, else the error number to answer with.
struct fnameRequest_t {
  uint32_t windowSize;
  uint16_t bufferSize;
  char name[kMaxNameLen + 1];  // zero-terminated
  uint32_t err;
};

// True for a PDU that repeats, byte for byte, the file-name request of
// `requestLen` bytes at `request` that started a transfer: its client did not
// hear the response and asks again. A requestLen of 0 matches nothing.
bool isRepeatedRequest(const uint8_t *request, int requestLen, flag_t flag, const uint8_t *data,
                       int len);

// Largest reorder buffer a client may ask for: slot array and storage
// together (queue_bytes).
static const uint64_t kMaxBufferBytes = 64ull * 1024 * 1024;

// Reads a file-name request payload of `len` bytes. Returns false for one
// without a name (no answer is due); else fills `out`, refusing a window of 0
// (EINVAL), a buffer over kMaxBufferBytes (ENOMEM) and a name over 100 bytes
// not counting one trailing zero (ENAMETOOLONG). Never reads past `len`.
bool parseFilenameRequest(const uint8_t *payload, int len, fnameRequest_t *out);

// Opens a file named by the client for writing, beneath the working
// directory `dirfd` (AT_FDCWD for the current one): created (mode 0700) or
// truncated, but only once it holds the file's exclusive lock, which the
// descriptor keeps until it is closed. Never blocks. Returns the descriptor,
// or -1 with errno set: EACCES for a name that is absolute, climbs with "..",
// or resolves outside (through a symbolic link too); ENXIO or EINVAL for a
// FIFO, socket or device; EMLINK for a file with more than one hard link;
// EBUSY for a file another writer holds.
int openBeneath(int dirfd, const char *name);

#endif  // VORNEX_RECEIVER_H_
