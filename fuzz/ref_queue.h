// A reference model of the reorder buffer, written for plainness rather
// than speed: an ordered map from position to content holding exactly the
// positions head .. tail - 1. The fuzz targets run it next to queue.cpp and
// compare the two after every operation.
//
// It follows the buffer's documented rules literally, with the project's
// choices where the rules leave room: a payload longer than a slot is
// refused (a new position then holds a gap marker, a held one keeps what it
// had, and the result is -1); buffer_put below tail replaces a held position
// and ignores one below head; a buffer of no slots stores nothing. Positions are kept far from
// 2^31 by the targets, so plain comparisons serve.

#ifndef VORNEX_FUZZ_REF_QUEUE_H_
#define VORNEX_FUZZ_REF_QUEUE_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "queue.h"

struct RefSlot {
  bool gap = true;
  std::vector<uint8_t> bytes;
};

class RefQueue {
 public:
  RefQueue(uint32_t slots, int slotBytes) : cap(slots), slotCap(slotBytes) {}

  bool empty() const { return tail == head; }
  bool full() const { return tail - head == cap; }

  // circular_enqueue: the new tail, or -1 (full, or a payload too long).
  int enqueue(const uint8_t *data, int len) {
    if (full()) return -1;
    uint32_t position = tail++;
    RefSlot &slot = held[position];
    slot = RefSlot();
    if (len > slotCap) return -1;  // the position is held, as a gap
    if (len >= 0) {
      slot.gap = false;
      slot.bytes.assign(data, data + len);
    }
    return static_cast<int>(tail);
  }

  // circular_dequeue: the position taken out (its content into *out), or -1.
  int dequeue(RefSlot *out) {
    if (empty()) return -1;
    uint32_t position = head++;
    if (out != nullptr) *out = held[position];
    held.erase(position);
    return static_cast<int>(position);
  }

  // buffer_start.
  void start(uint32_t seq) {
    held.clear();
    head = tail = seq;
  }

  // buffer_put, by the rule: gap markers up to seq - 1 (the oldest dropped
  // when full), then the payload at seq if there is room.
  int put(uint32_t seq, const uint8_t *data, int len) {
    if (cap == 0) return -1;
    if (seq < tail) {
      if (seq < head) return -1;
      if (len > slotCap) return -1;  // not stored; the position keeps its content
      RefSlot &slot = held[seq];
      slot.gap = len < 0;
      slot.bytes.clear();
      if (len > 0) slot.bytes.assign(data, data + len);
      return static_cast<int>(tail);
    }
    if (seq - tail > cap) {
      // Every position held now would be dropped on the way: skip ahead.
      start(seq - cap);
    }
    while (tail < seq) {
      if (full()) dequeue(nullptr);
      enqueue(nullptr, -1);
    }
    return enqueue(data, len);
  }

  // window_slide, for `to` at or above head.
  int slide(uint32_t to) {
    while (head < to && head < tail) dequeue(nullptr);
    head = to;
    if (tail < to) tail = to;
    return static_cast<int>(tail - head);
  }

  uint32_t head = 0;
  uint32_t tail = 0;
  uint32_t cap;
  int slotCap;
  std::map<uint32_t, RefSlot> held;
};

// Compares a real buffer with the model: fields, and every held position's
// length and bytes (read through circular_peek).
inline void compareQueue(queue_t *q, const RefQueue &m) {
  fuzzCheck(q->head == m.head, "buffer head differs from the model");
  fuzzCheck(q->tail == m.tail, "buffer tail differs from the model");
  fuzzCheck(q->len == m.tail - m.head, "buffer len is not tail - head");
  fuzzCheck(q->cap == m.cap, "buffer cap changed");
  fuzzCheck(queue_empty(q) == (m.empty() ? 1 : 0), "queue_empty differs from the model");
  fuzzCheck(queue_full(q) == (m.full() ? 1 : 0), "queue_full differs from the model");
  fuzzCheck(m.held.size() == m.tail - m.head, "model holds a position outside head..tail");
  for (const auto &entry : m.held) {
    uint8_t *data = nullptr;
    int len = -2;
    int r = circular_peek(q, static_cast<int>(entry.first), &data, &len);
    fuzzCheck(r == static_cast<int>(q->head), "circular_peek result is not head");
    if (entry.second.gap) {
      fuzzCheck(len == -1, "a gap marker in the model is a payload in the buffer");
    } else {
      fuzzCheck(len == static_cast<int>(entry.second.bytes.size()),
                "a held payload's length differs from the model");
      fuzzCheck(len == 0 || memcmp(data, entry.second.bytes.data(), entry.second.bytes.size()) == 0,
                "a held payload's bytes differ from the model");
    }
  }
}

#endif  // VORNEX_FUZZ_REF_QUEUE_H_
