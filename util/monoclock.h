// The monotonic clock every program reads for its deadlines and time stamps.
// Depends on nothing else of this project, so that the server, the client,
// the path programs and the injector share one reading of it.

#ifndef VORNEX_UTIL_MONOCLOCK_H_
#define VORNEX_UTIL_MONOCLOCK_H_

#include <cstdint>

// Nanoseconds of CLOCK_MONOTONIC.
uint64_t MonoNs();

// Microseconds of CLOCK_MONOTONIC, the nanoseconds dropped.
uint64_t MonoUs();

// Milliseconds of CLOCK_MONOTONIC, the rest of the millisecond dropped.
uint64_t MonoMs();

#endif  // VORNEX_UTIL_MONOCLOCK_H_
