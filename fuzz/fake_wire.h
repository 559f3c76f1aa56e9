// An in-memory wire for the library's engine: receives hand out the one
// datagram queued last, sends are recorded. With it the application's real
// receive and send path (recvPDU, safeRecvfrom, the hooks, the engine) runs
// without a socket.

#ifndef VORNEX_FUZZ_FAKE_WIRE_H_
#define VORNEX_FUZZ_FAKE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// Points g_FaultEngine's system calls at the wire. Call once, at start-up;
// aborts when the environment put fault events on the engine.
void fakeWire_install();

// The datagram the next receive returns (cut to the receiver's capacity, as
// the kernel does). A receive with nothing queued aborts: a harness fault.
void fakeWire_queue(const uint8_t *data, size_t len);

// Every datagram sent since the last clear, in order.
const std::vector<std::vector<uint8_t>> &fakeWire_sent();
void fakeWire_clearSent();

#endif  // VORNEX_FUZZ_FAKE_WIRE_H_
