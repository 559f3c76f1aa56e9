// The reorder buffer: a fixed ring of equal-sized slots addressed by
// ever-growing unsigned 32-bit positions (position p lives in slot p % cap).
// All memory is taken by queue_init, but no slot is touched before it is
// used: a slot counts only for the position (and restart) it was last
// filled for, and reads as a gap marker (length -1) for any other, so
// gap markers cost no work however many positions they cover.

#ifndef VORNEX_QUEUE_H_
#define VORNEX_QUEUE_H_

#include <cstdint>

typedef struct {
  uint8_t *data;  // cap bytes of the one block; set when first used
  int len;        // payload bytes held; -1 for a gap marker
  int cap;
  uint32_t pos;  // the position the slot was last filled for
  uint32_t gen;  // the queue's restart count then; 0: never filled
} slice_t;

typedef struct {
  slice_t *buf;
  uint32_t head;   // position of the oldest slot held
  uint32_t tail;   // position one past the newest slot held
  uint32_t len;    // tail - head
  uint32_t cap;    // number of slots
  uint8_t *block;  // the storage of all slots, one allocation
  int slotBytes;   // bytes per slot
  uint32_t gen;    // restart count, bumped by buffer_start; never 0
} queue_t;

// The memory queue_init takes for windowSize slots of bufferSize bytes: the
// slot array and the storage together.
uint64_t queue_bytes(uint32_t windowSize, uint16_t bufferSize);

// windowSize slots of bufferSize bytes each; ends the process when memory
// runs out. The memory is zeroed by the system and left untouched until
// slots are used.
void queue_init(queue_t *q, uint32_t windowSize, uint16_t bufferSize);
void queue_free(queue_t *q);
int queue_empty(queue_t *q);
int queue_full(queue_t *q);

// Appends at tail (len -1: a gap marker). Returns the new tail, or -1 when
// the buffer is full or the payload is longer than a slot (nothing stored).
int circular_enqueue(queue_t *q, uint8_t *data, int len);
// Takes the head slot out; hands out its storage and length when both
// outputs are given. Returns the position taken, or -1 when empty.
int circular_dequeue(queue_t *q, uint8_t **data, int *len);
// Looks at position `at` (head when negative). Returns head, or -1 when empty.
int circular_peek(queue_t *q, int at, uint8_t **data, int *len);

// Empties the buffer and restarts its positions at seq; what the slots held
// before reads as gap markers from now on. Returns 0.
int buffer_start(queue_t *q, uint32_t seq);
// Stores the payload at position seq: above tail, gap markers fill the
// positions between (the oldest dropped to make room); between head and tail
// it replaces that position's content; below head it is ignored. Returns the
// new tail (or tail when placed below it), or -1 when not stored. Takes the
// same small work however far ahead seq is.
int buffer_put(queue_t *q, uint32_t seq, uint8_t *data, int len);

int window_closed(queue_t *q);
int window_lower(queue_t *q);
int window_current(queue_t *q);
int window_upper(queue_t *q);
int window_slide(queue_t *q, uint32_t to);
int window_peek(queue_t *q, uint32_t at);

#endif  // VORNEX_QUEUE_H_
