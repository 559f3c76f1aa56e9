/*
 * Keeps a fixed array of finished transfers and scans it linearly for both adding and looking up.
 * Entries are not cleared when they age: expired treats them as free, so finished_init must run
 * before the first use.
 */
#include "finished.h"

// An entry ended at 5000 still counts at 34999 and is expired at 35000.
static bool expired(const finishedEntry &e, int64_t nowMs) {
  return e.endMs == 0 || nowMs - e.endMs >= kFinishedKeepMs;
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

static bool sameName(const char *a, const char *b) {
  size_t i = 0;
  for (; a[i] != '\0' && a[i] == b[i]; i++) {
  }
  // Equal only if both names ended together: "ab" and "abc" stop at index 2 and differ.
  return a[i] == b[i];
}

void finished_init(finishedTable *t) {
  for (finishedEntry &e : t->entries) e.endMs = 0;
}

void finished_add(finishedTable *t, const struct in6_addr *addr, in_port_t port, const char *name,
                  int64_t nowMs) {
  finishedEntry *slot = &t->entries[0];
  for (finishedEntry &e : t->entries) {
    if (expired(e, nowMs)) {
      slot = &e;
      break;
    }
    // Reached only by live entries, so without a break slot ends as the oldest.
    if (e.endMs < slot->endMs) slot = &e;
  }
  slot->endMs = nowMs;
  slot->addr = *addr;
  slot->port = port;
  size_t i = 0;
  for (; i < sizeof(slot->name) - 1 && name[i] != '\0'; i++) slot->name[i] = name[i];
  slot->name[i] = '\0';
}

bool finished_contains(const finishedTable *t, const struct in6_addr *addr, in_port_t port,
                       const char *name, int64_t nowMs) {
  for (const finishedEntry &e : t->entries) {
    // Expiry comes first because finished_init leaves a free entry's other fields unset.
    if (expired(e, nowMs) || e.port != port) continue;
    if (sameBytes(&e.addr, addr, sizeof(e.addr)) && sameName(e.name, name)) return true;
  }
  return false;
}
