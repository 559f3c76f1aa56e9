// The server's memory of transfers that ended well: who sent which file,
// kept for a while after its child has gone, so that a client's late repeat
// of its request is not served a second time (which would truncate the file
// it was told is stored).
//
// The table never forgets an entry younger than kFinishedKeepMs: when it
// holds that many, finished_add refuses. The server keeps room for every
// live child (finished_room), so that the refusal does not happen.

#ifndef VORNEX_FINISHED_H_
#define VORNEX_FINISHED_H_

#include <netinet/in.h>

#include <cstdint>

#include "pdu.h"

// How long a finished transfer is remembered: well beyond the longest time
// a client repeats a request (10 s by default), twice over and more.
static const int64_t kFinishedKeepMs = 30000;

// Finished transfers the server remembers at once by default: room for
// over 8,000 transfers a second for kFinishedKeepMs, above what one server
// was measured to finish (about 6,000 tiny uploads a second from three
// senders on loopback), in 12 MiB taken once at start-up.
static const uint32_t kFinishedEntries = 262144;

// One finished transfer: the client's address and port, and a 64-bit hash
// of them and the file's name under a seed drawn at start-up (a name of
// 100 bytes would triple the table). Two names match by mistake with a
// chance of one in 2^64 per lookup, and no sender can choose names to
// make them, not knowing the seed.
struct finishedEntry {
  int64_t endMs;  // when it ended (monotonic milliseconds)
  uint64_t key;   // the hash
  struct in6_addr addr;
  uint32_t next;   // the next entry of its hash chain, plus 1; 0 ends the chain
  in_port_t port;  // network byte order
};

// A ring of entries in the order they ended, and hash chains over them.
struct finishedTable {
  finishedEntry *entries;  // `capacity` of them
  uint32_t *chains;        // `chainCount` heads: an entry's index plus 1, 0 for none
  uint32_t capacity;
  uint32_t chainCount;  // a power of two
  uint32_t first;       // index of the oldest entry
  uint32_t count;       // entries held, expired ones at the front included
  int64_t lastMs;       // endMs of the newest entry
  uint64_t seed;        // of the hash, drawn at init
};

// Takes the memory of a table of `capacity` entries (1 or more), once;
// returns false when there is not enough.
bool finished_init(finishedTable *t, uint32_t capacity);

// Gives the memory back.
void finished_free(finishedTable *t);

// Forgets entries kFinishedKeepMs old or older at `nowMs`. Returns the
// number still held.
uint32_t finished_expire(finishedTable *t, int64_t nowMs);

// Remembers that the client at `addr` and `port` stored `name`, at time
// `nowMs` (a time before the newest entry's counts as that entry's).
// Forgets expired entries to make room, but none younger: returns false,
// remembering nothing, when `capacity` entries are younger than
// kFinishedKeepMs. Safe in a signal handler: it calls nothing.
bool finished_add(finishedTable *t, const struct in6_addr *addr, in_port_t port, const char *name,
                  int64_t nowMs);

// True when the same address, port and name (by its hash) ended well less
// than kFinishedKeepMs before `nowMs`. Looks at one hash chain only.
bool finished_contains(const finishedTable *t, const struct in6_addr *addr, in_port_t port,
                       const char *name, int64_t nowMs);

#endif  // VORNEX_FINISHED_H_
