#include "queue.h"

#include <cstdlib>
#include <cstring>

#include "failfast.h"

void queue_init(queue_t *q, uint32_t windowSize, uint16_t bufferSize) {
  q->buf = static_cast<slice_t *>(sCalloc(windowSize, sizeof(slice_t)));
  // One block holds every slot's storage: a single allocation, made once.
  uint8_t *block =
      static_cast<uint8_t *>(sCalloc(static_cast<size_t>(windowSize) * bufferSize + 1, 1));
  for (uint32_t i = 0; i < windowSize; i++) {
    q->buf[i].data = block + static_cast<size_t>(i) * bufferSize;
    q->buf[i].len = 0;
    q->buf[i].cap = bufferSize;
  }
  q->block = block;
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

static slice_t *slotAt(queue_t *q, uint32_t position) { return &q->buf[position % q->cap]; }

// Copies a payload into a slot, or makes it a gap marker (len < 0). A payload
// longer than the slot is refused and the slot left as it was, so nothing is
// written past it and nothing is cut.
static bool fillSlot(slice_t *slot, uint8_t *data, int len) {
  if (len > slot->cap) return false;
  if (len > 0) memcpy(slot->data, data, static_cast<size_t>(len));
  slot->len = len < 0 ? -1 : len;
  return true;
}

int circular_enqueue(queue_t *q, uint8_t *data, int len) {
  if (queue_full(q)) return -1;
  uint32_t position = q->tail;
  q->tail++;
  q->len++;
  slice_t *slot = slotAt(q, position);
  if (!fillSlot(slot, data, len)) {
    slot->len = -1;  // the position is held, as a gap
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
    *len = slotAt(q, position)->len;
  }
  q->len--;
  return static_cast<int>(position);
}

int circular_peek(queue_t *q, int at, uint8_t **data, int *len) {
  if (queue_empty(q)) return -1;
  uint32_t position = at >= 0 ? static_cast<uint32_t>(at) : q->head;
  if (data != nullptr) *data = slotAt(q, position)->data;
  if (len != nullptr) *len = slotAt(q, position)->len;
  return static_cast<int>(q->head);
}

int buffer_start(queue_t *q, uint32_t seq) {
  q->head = seq;
  q->tail = seq;
  q->len = 0;
  return 0;
}

int buffer_put(queue_t *q, uint32_t seq, uint8_t *data, int len) {
  if (q->cap == 0) return -1;  // no slots: nothing can ever be stored
  // Below tail: a position already held. Between head and tail the payload
  // replaces what the position holds; below head it is ignored.
  if (seq < q->tail) {
    if (seq < q->head) return -1;
    if (!fillSlot(slotAt(q, seq), data, len)) return -1;
    return static_cast<int>(q->tail);
  }
  if (seq - q->head >= q->cap) {
    // As far ahead as the buffer has slots, or farther: it ends full of the
    // positions seq - cap .. seq - 1, the new ones gap markers, and the
    // payload is left out. Done in at most cap steps, however far seq is.
    uint32_t newHead = seq - q->cap;
    uint32_t from = q->tail > newHead ? q->tail : newHead;
    for (uint32_t p = from; p != seq; p++) slotAt(q, p)->len = -1;
    q->head = newHead;
    q->tail = seq;
    q->len = q->cap;
    return -1;
  }
  while (q->tail != seq) circular_enqueue(q, nullptr, -1);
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
