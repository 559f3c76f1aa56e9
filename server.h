// The transfer server: entry point, state driver and the three states of one
// client's transfer (file name, data, EOF handshake).

#ifndef VORNEX_SERVER_H_
#define VORNEX_SERVER_H_

#include <sys/types.h>

#include <cstdint>

#include "application.h"

// A state function returns the next state to run, or a null `fn` to stop.
struct state_t;
typedef state_t (*state_fn)(struct connection *conn, uint32_t *expected, uint32_t *highest);
struct state_t {
  state_fn fn;
};

state_t state_filename(struct connection *conn, uint32_t *_, uint32_t *__);
state_t state_recvData(struct connection *conn, uint32_t *expected, uint32_t *highest);
state_t state_ackEOF(struct connection *conn, uint32_t *_, uint32_t *__);

// Milliseconds a child waits for a PDU from its client before its transfer
// ends, and for the client's reply to its EOF acknowledgement.
static const int kRecvTimeoutMs = 10000;

// Children alive at once at most. Each holds a process, a socket, a file and
// a reorder buffer of up to 64 MiB, and one that hears nothing lives 10 s,
// so a flood of requests would otherwise fill the machine. A request that
// arrives while this many are running is refused with EAGAIN.
static const int kMaxChildren = 128;

// Children that clients at one address (IPv4) or one /64 (IPv6) may hold at
// once, so that one sender cannot lock everyone else out: room for 64
// transfers at once and more, with a quarter of the slots left to others. A
// request beyond it is refused with EAGAIN. VORNEX_SERVER_PER_ADDRESS sets
// another share.
static const int kMaxChildrenPerAddress = 96;

// Seconds a child may go without writing anything new before it ends and
// frees its name and its slot, however often its client sends. Keeps a
// client that repeats old PDUs from holding a name or a slot for good.
// VORNEX_SERVER_STALL_SECONDS sets another time, up to a day.
static const long kStallSeconds = 60;
static const long kMaxStallSeconds = 86400;

// Environment variables the server reads at start-up: its children's total
// reorder-buffer budget in MiB (default: a quarter of physical memory;
// a request beyond it is refused with ENOMEM), and the share and the time
// above.
static const char kEnvBudget[] = "VORNEX_SERVER_BUDGET_MIB";
static const char kEnvPerAddress[] = "VORNEX_SERVER_PER_ADDRESS";
static const char kEnvStallSeconds[] = "VORNEX_SERVER_STALL_SECONDS";
// For tests only, not documented for users: the number of stored transfers
// the server remembers (default kFinishedEntries), so that a test can fill
// the table.
static const char kEnvFinishedEntries[] = "VORNEX_SERVER_TEST_FINISHED_ENTRIES";

void parseArgs(int argc, char **argv, struct connection *conn, double *errorRate);
void processClient(struct connection *conn);
void handleZombies(int sig);

#endif  // VORNEX_SERVER_H_
