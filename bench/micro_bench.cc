// Micro-benchmarks of the data path: the checksum, building a PDU, the
// reorder buffer, and a send through the fault engine against plain sendto.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "libvornex/callshims.h"
#include "libvornex/dbg_print.h"
#include "queue.h"

using namespace vornex;  // the library's internals

static void BM_in_cksum(benchmark::State &state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in_cksum(buf.data(), static_cast<int32_t>(buf.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_in_cksum)->Arg(11)->Arg(1407);

static void BM_createPDU(benchmark::State &state) {
  uint8_t payload[kMaxPayload];
  memset(payload, 0x5A, sizeof(payload));
  uint8_t pdu[kMaxPDU];
  uint32_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(createPDU(pdu, seq++, FLAG_DATA, payload, kMaxPayload));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMaxPDU);
}
BENCHMARK(BM_createPDU);

// Puts a full window in reverse order (every put lands behind a gap), then
// takes it all out in order, as a flushing pass does.
static void BM_reorder_window(benchmark::State &state) {
  const uint32_t window = static_cast<uint32_t>(state.range(0));
  queue_t q;
  queue_init(&q, window, kMaxPayload);
  uint8_t payload[kMaxPayload];
  memset(payload, 1, sizeof(payload));
  uint32_t base = 0;
  for (auto _ : state) {
    buffer_start(&q, base);
    for (uint32_t i = window; i > 0; i--) buffer_put(&q, base + i - 1, payload, kMaxPayload);
    uint8_t *data;
    int len;
    while (circular_dequeue(&q, &data, &len) != -1) benchmark::DoNotOptimize(data);
    base += window;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * window);
  queue_free(&q);
}
BENCHMARK(BM_reorder_window)->Arg(64)->Arg(256);

// A bound loopback socket that nobody reads: datagrams are discarded by the
// kernel once its buffer is full, which is what both variants below pay.
struct Sink {
  int tx;
  int rx;
  sockaddr_in6 addr;
  Sink() {
    rx = socket(AF_INET6, SOCK_DGRAM, 0);
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len);
    tx = socket(AF_INET6, SOCK_DGRAM, 0);
  }
  ~Sink() {
    close(tx);
    close(rx);
  }
  void drain() {
    uint8_t buf[kMaxPDU];
    while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
  }
};

static void BM_plain_sendto(benchmark::State &state) {
  Sink sink;
  uint8_t pdu[kMaxPDU];
  int len = createPDU(pdu, 1, FLAG_DATA, pdu, kMaxPayload);
  for (auto _ : state) {
    sendto(sink.tx, pdu, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&sink.addr),
           sizeof(sink.addr));
    sink.drain();
  }
}
BENCHMARK(BM_plain_sendto);

static void BM_engine_sendto(benchmark::State &state) {
  static bool initialised = false;
  if (!initialised) {
    sendErr_init(0.0, 1, 1, 0, 0);
    initialised = true;
  }
  Sink sink;
  uint8_t pdu[kMaxPDU];
  int len = createPDU(pdu, 1, FLAG_DATA, pdu, kMaxPayload);
  for (auto _ : state) {
    sendtoErr(sink.tx, pdu, len, 0, reinterpret_cast<sockaddr *>(&sink.addr), sizeof(sink.addr));
    sink.drain();
  }
}
BENCHMARK(BM_engine_sendto);

BENCHMARK_MAIN();
