#include "queue.h"

#include <cstdlib>
#include <cstring>

#include "failfast.h"

uint64_t queue_bytes(uint32_t windowSize, uint16_t bufferSize) {
  return static_cast<uint64_t>(windowSize) * (sizeof(slice_t) + bufferSize);
}

void queue_init(queue_t *q, uint32_t windowSize, uint16_t bufferSize) {
  // Zeroed by calloc: a slot of generation 0 was never filled. Large blocks
  // come straight from the system as zero pages, so nothing is touched
  // here; each page is touched when a slot in it is first used.
  q->buf = static_cast<slice_t *>(sCalloc(windowSize, sizeof(slice_t)));
  // One block holds every slot's storage: a single allocation, made once.
  q->block = static_cast<uint8_t *>(sCalloc(static_cast<size_t>(windowSize) * bufferSize + 1, 1));
  q->slotBytes = bufferSize;
  q->gen = 1;
  q->head = 0;
  q->tail = 0;
  q->len = 0;
  q->cap = windowSize;
}

void queue_free(queue_t *q) {
  free(q->block);
  free(q->buf);
}

int queue_empty(queue_t *q) { return q->len == 0 ? 1 : 0; }

int queue_full(queue_t *q) { return q->len == q->cap ? 1 : 0; }

// The slot of a position, its storage set up on first use.
static slice_t *slotAt(queue_t *q, uint32_t position) {
  uint32_t i = position % q->cap;
  slice_t *slot = &q->buf[i];
  if (slot->data == nullptr) {
    slot->data = q->block + static_cast<size_t>(i) * static_cast<size_t>(q->slotBytes);
    slot->cap = q->slotBytes;
  }
  return slot;
}

// What a position holds: the slot's length when the slot was filled for
// this position since the last restart, else -1 (a gap marker). Reads the
// slot array only.
static int lengthAt(const queue_t *q, uint32_t position) {
  const slice_t *slot = &q->buf[position % q->cap];
  return slot->gen == q->gen && slot->pos == position ? slot->len : -1;
}

// Fills the slot of `position` with a payload, or makes it a gap marker
// (len < 0). A payload longer than the slot is refused and the slot left as
// it was, so nothing is written past it and nothing is cut.
static bool fillSlot(queue_t *q, uint32_t position, uint8_t *data, int len) {
  slice_t *slot = slotAt(q, position);
  if (len > slot->cap) return false;
  slot->pos = position;
  slot->gen = q->gen;
  if (len > 0) memcpy(slot->data, data, static_cast<size_t>(len));
  slot->len = len < 0 ? -1 : len;
  return true;
}

int circular_enqueue(queue_t *q, uint8_t *data, int len) {
  if (queue_full(q)) return -1;
  uint32_t position = q->tail;
  q->tail++;
  q->len++;
  if (!fillSlot(q, position, data, len)) {
    fillSlot(q, position, nullptr, -1);  // the position is held, as a gap
    return -1;
  }
  return static_cast<int>(q->tail);
}

int circular_dequeue(queue_t *q, uint8_t **data, int *len) {
  if (queue_empty(q)) return -1;
  uint32_t position = q->head;
  q->head++;
  if (data != nullptr && len != nullptr) {
    *data = slotAt(q, position)->data;
    *len = lengthAt(q, position);
  }
  q->len--;
  return static_cast<int>(position);
}

int circular_peek(queue_t *q, int at, uint8_t **data, int *len) {
  if (queue_empty(q)) return -1;
  uint32_t position = at >= 0 ? static_cast<uint32_t>(at) : q->head;
  if (data != nullptr) *data = slotAt(q, position)->data;
  if (len != nullptr) *len = lengthAt(q, position);
  return static_cast<int>(q->head);
}

int buffer_start(queue_t *q, uint32_t seq) {
  q->head = seq;
  q->tail = seq;
  q->len = 0;
  // Whatever the slots hold now belongs to the earlier generation.
  q->gen++;
  if (q->gen == 0) q->gen = 1;
  return 0;
}

int buffer_put(queue_t *q, uint32_t seq, uint8_t *data, int len) {
  if (q->cap == 0) return -1;  // no slots: nothing can ever be stored
  // Below tail: a position already held. Between head and tail the payload
  // replaces what the position holds; below head it is ignored.
  if (seq < q->tail) {
    if (seq < q->head) return -1;
    if (!fillSlot(q, seq, data, len)) return -1;
    return static_cast<int>(q->tail);
  }
  // The positions from tail to seq - 1 become gap markers by moving tail
  // alone: none of them was filled since the last restart, so each reads
  // as a gap already.
  if (seq - q->head >= q->cap) {
    // As far ahead as the buffer has slots, or farther: it ends full of the
    // positions seq - cap .. seq - 1, the oldest dropped, and the payload is
    // left out.
    q->head = seq - q->cap;
    q->tail = seq;
    q->len = q->cap;
    return -1;
  }
  q->tail = seq;
  q->len = q->tail - q->head;
  return circular_enqueue(q, data, len);
}

int window_closed(queue_t *q) { return q->tail == q->head + q->cap ? 1 : 0; }

int window_lower(queue_t *q) { return static_cast<int>(q->head); }

int window_current(queue_t *q) { return static_cast<int>(q->tail); }

int window_upper(queue_t *q) { return static_cast<int>(q->head + q->cap); }

int window_slide(queue_t *q, uint32_t to) {
  q->head = to;
  if (q->tail < to) q->tail = to;
  q->len = q->tail - q->head;
  return static_cast<int>(q->len);
}

int window_peek(queue_t *q, uint32_t at) { return (q->head <= at && at <= q->tail) ? 0 : -1; }
