// The server's memory of transfers that ended well: who sent which file,
// kept for a while after its child has gone, so that a client's late repeat
// of its request is not served a second time (which would truncate the file
// it was told is stored).

#ifndef VORNEX_FINISHED_H_
#define VORNEX_FINISHED_H_

#include <netinet/in.h>

#include <cstdint>

#include "pdu.h"

// How long a finished transfer is remembered: well beyond the longest time
// a client repeats a request (10 s by default), twice over and more.
static const int64_t kFinishedKeepMs = 30000;

// Finished transfers remembered at once; when full, the oldest is forgotten.
static const int kFinishedEntries = 1024;

// One finished transfer: the client's address, port and the file's name.
struct finishedEntry {
  int64_t endMs;  // when it ended (monotonic milliseconds); 0: the entry is free
  struct in6_addr addr;
  in_port_t port;  // network byte order
  char name[kMaxNameLen + 1];
};

struct finishedTable {
  finishedEntry entries[kFinishedEntries];
};

// Empties the table.
void finished_init(finishedTable *t);

// Remembers that the client at `addr` and `port` stored `name`, at time
// `nowMs` (greater than 0). Takes a free or expired entry, or else the
// oldest. Safe in a signal handler: it calls nothing.
void finished_add(finishedTable *t, const struct in6_addr *addr, in_port_t port, const char *name,
                  int64_t nowMs);

// True when the same address, port and name ended well less than
// kFinishedKeepMs before `nowMs`.
bool finished_contains(const finishedTable *t, const struct in6_addr *addr, in_port_t port,
                       const char *name, int64_t nowMs);

#endif  // VORNEX_FINISHED_H_
