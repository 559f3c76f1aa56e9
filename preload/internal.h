// What the parts of libvornex-preload.so ask of one another: the wait
// calls (waits.cpp) of the receive side, the process calls (process.cpp) of
// the reports. Internal to the library.

#ifndef VORNEX_PRELOAD_INTERNAL_H_
#define VORNEX_PRELOAD_INTERNAL_H_

#include <cstdint>

namespace vornex {
namespace preload {

// The definition of `name` that follows this library in the lookup order
// (the C library's), or null when there is none. A `required` one that is
// missing is reported on standard error and ends the process.
void *nextDefinition(const char *name, bool required);

// nextDefinition, typed: fills *slot.
template <typename Fn>
void resolveNext(Fn *slot, const char *name, bool required = true) {
  *slot = reinterpret_cast<Fn>(nextDefinition(name, required));
}

// True when datagrams received may be dropped or held by the injector, so
// that a wait for input must look at what is queued before it reports.
bool receivesFiltered();

// True for an IPv4 or IPv6 UDP socket. Leaves errno alone.
bool isUdpSocket(int fd);

// True when a copy of a datagram is held for fd's next receive (the system
// does not know of it).
bool copyWaiting(int fd);

// Decides the fate of the datagrams queued on fd, once each, and takes off
// the queue those the program would never be handed. True when the program's
// next receive will be handed a datagram (or an error) without waiting, as
// far as can be known; false when only dropped ones were queued.
bool readableAfterDrops(int fd);

// True while datagrams sent are held by the delay, to leave later.
bool sendsHeld();

// Sends the held datagrams that are due. Leaves errno alone.
void sendDueDatagrams();

// Nanoseconds until the next held datagram is due (0 when one is due now),
// or -1 when none is held: a wait must end by then.
int64_t nsUntilDue();

// Forgets what the wait calls knew of descriptor fd (closed or reused).
void forgetWaits(int fd);

// True once the library is set up in this process and until it is torn
// down.
bool injectorActive();

// Prints the report of what this process moved, before an exec replaces
// it, and counts afresh. Nothing for a process that moved nothing, or for a
// child of vfork (its counts are its parent's). Leaves errno alone.
void reportBeforeExec();

// Writes one line of the injector to its own copy of standard error, at
// level 0 and above.
void notice(const char *line);

}  // namespace preload
}  // namespace vornex

#endif  // VORNEX_PRELOAD_INTERNAL_H_
