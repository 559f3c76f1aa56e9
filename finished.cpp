/*
 * Keeps recent transfers in a fixed ring ordered by end time, with hash chains threaded through
 * the same entries by index. Adding first expires entries from the front of the ring, then fills
 * the slot behind the newest and links it at its chain's head. A lookup hashes the same fields
 * under the same seed and walks one chain, changing nothing. After finished_init no memory is
 * allocated.
 */
#include "finished.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

// The limit itself counts as expired: with 30000 ms, an entry aged 29999 is kept and one aged
// 30000 is not.
static bool expired(const finishedEntry &e, int64_t nowMs) {
  return nowMs - e.endMs >= kFinishedKeepMs;
}

// Byte by byte, so that a signal handler may call it.
static bool sameBytes(const void *a, const void *b, size_t n) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; i++) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// FNV-1a, 64 bits, over the seed, the address, the port and the name.
static uint64_t hashOf(uint64_t seed, const struct in6_addr *addr, in_port_t port,
                       const char *name) {
  const uint64_t kPrime = 1099511628211ull;
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < 8; i++) h = (h ^ ((seed >> (8 * i)) & 0xff)) * kPrime;
  const unsigned char *a = addr->s6_addr;
  for (size_t i = 0; i < sizeof(addr->s6_addr); i++) h = (h ^ a[i]) * kPrime;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&port);
  for (size_t i = 0; i < sizeof(port); i++) h = (h ^ p[i]) * kPrime;
  for (size_t i = 0; name[i] != '\0' && i < kMaxNameLen; i++) {
    h = (h ^ static_cast<unsigned char>(name[i])) * kPrime;
  }
  return h;
}

// Folds the key's high half into its low half; the mask stands in for a modulo only because
// chainCount is a power of two.
static uint32_t *chainOf(const finishedTable *t, uint64_t key) {
  return &t->chains[(key ^ (key >> 32)) & (t->chainCount - 1)];
}

bool finished_init(finishedTable *t, uint32_t capacity) {
  // The upper bound keeps 2 * capacity, and the doubling below, within 32 bits. A capacity of 3
  // gives 8 chains.
  if (capacity == 0 || capacity > (1u << 30)) return false;
  uint32_t chains = 1;
  while (chains < 2 * capacity) chains *= 2;
  t->entries = static_cast<finishedEntry *>(calloc(capacity, sizeof(finishedEntry)));
  // Zeroed heads mean empty chains, since links hold an index plus 1.
  t->chains = static_cast<uint32_t *>(calloc(chains, sizeof(uint32_t)));
  if (t->entries == nullptr || t->chains == nullptr) {
    finished_free(t);
    return false;
  }
  t->capacity = capacity;
  t->chainCount = chains;
  t->first = 0;
  t->count = 0;
  t->lastMs = 0;
  if (getrandom(&t->seed, sizeof(t->seed), GRND_NONBLOCK) != sizeof(t->seed)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t->seed = static_cast<uint64_t>(ts.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(ts.tv_nsec) ^
              static_cast<uint64_t>(getpid()) << 40;
  }
  return true;
}

void finished_free(finishedTable *t) {
  free(t->entries);
  free(t->chains);
  t->entries = nullptr;
  t->chains = nullptr;
  // With capacity 0, finished_add and finished_contains return false before they touch the freed
  // arrays.
  t->capacity = 0;
  t->count = 0;
}

uint32_t finished_expire(finishedTable *t, int64_t nowMs) {
  // Stopping at the first unexpired entry is enough, because endMs never decreases along the ring.
  while (t->count > 0 && expired(t->entries[t->first], nowMs)) {
    // Unlinks the oldest entry from its chain, where it is the last one
    // (entries are linked at the head as they come).
    uint32_t *link = chainOf(t, t->entries[t->first].key);
    while (*link != 0 && *link != t->first + 1) link = &t->entries[*link - 1].next;
    if (*link != 0) *link = t->entries[t->first].next;
    t->first = (t->first + 1) % t->capacity;
    t->count--;
  }
  return t->count;
}

bool finished_add(finishedTable *t, const struct in6_addr *addr, in_port_t port, const char *name,
                  int64_t nowMs) {
  if (t->capacity == 0) return false;
  if (nowMs < t->lastMs) nowMs = t->lastMs;  // the ring stays in order of time
  if (finished_expire(t, nowMs) == t->capacity) return false;
  // Wraps past the array's end: capacity 4, first 3 and count 2 give slot 1.
  uint32_t index = (t->first + t->count) % t->capacity;
  finishedEntry &e = t->entries[index];
  e.endMs = nowMs;
  e.key = hashOf(t->seed, addr, port, name);
  e.addr = *addr;
  e.port = port;
  uint32_t *head = chainOf(t, e.key);
  e.next = *head;
  *head = index + 1;
  t->count++;
  t->lastMs = nowMs;
  return true;
}

bool finished_contains(const finishedTable *t, const struct in6_addr *addr, in_port_t port,
                       const char *name, int64_t nowMs) {
  if (t->capacity == 0) return false;
  uint64_t key = hashOf(t->seed, addr, port, name);
  uint32_t link = *chainOf(t, key);
  while (link != 0) {
    const finishedEntry &e = t->entries[link - 1];
    // Expired entries may still be linked here, so age is tested too; the name is compared only
    // through the key.
    if (e.key == key && !expired(e, nowMs) && e.port == port &&
        sameBytes(&e.addr, addr, sizeof(e.addr))) {
      return true;
    }
    link = e.next;
  }
  return false;
}
