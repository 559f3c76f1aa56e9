/*
 * Keeps a fixed number of flows in parallel arrays, where a flow's index stays the same until
 * Remove. A linear-probing hash index finds a flow by client address, and a linked list orders
 * flows from least recently touched at head_ to most recent at tail_. Find leaves that order
 * alone; Touch changes it. Insert does not look for duplicates, so call Find first.
 */
#include "proxy/flowtable.h"

#include "proxy/endpoint.h"

FlowTable::FlowTable(uint32_t capacity, uint64_t hashKey)
    : capacity_(capacity > 0 ? capacity : 1), hashKey_(hashKey) {
  key_.resize(capacity_);
  last_.assign(capacity_, 0);
  hash_.assign(capacity_, 0);
  prev_.assign(capacity_, kNone);
  next_.assign(capacity_, kNone);
  slot_.assign(capacity_, kNone);
  free_.reserve(capacity_);
  for (uint32_t i = capacity_; i > 0; i--) free_.push_back(i - 1);
  // At most half full, so that probe runs stay short.
  size_t slots = 16;
  while (slots < 2 * static_cast<size_t>(capacity_)) slots *= 2;
  // The power-of-two size lets a mask replace modulo; capacity 100 gives 256 slots. The empty half
  // also guarantees that probe loops end.
  index_.assign(slots, kNone);
}

uint32_t FlowTable::Find(const sockaddr_storage &client) const {
  size_t mask = index_.size() - 1;
  for (size_t i = HashEndpoint(client, hashKey_) & mask;; i = (i + 1) & mask) {
    uint32_t f = index_[i];
    if (f == kNone) return kNone;
    if (SameEndpoint(key_[f], client)) return f;
  }
}

uint32_t FlowTable::Insert(const sockaddr_storage &client, uint64_t nowNs) {
  if (free_.empty()) return kNone;
  uint32_t f = free_.back();
  free_.pop_back();
  key_[f] = client;
  last_[f] = nowNs;
  // Cached so that Remove can compute home slots without rehashing addresses.
  hash_[f] = HashEndpoint(client, hashKey_);
  size_t mask = index_.size() - 1;
  size_t i = hash_[f] & mask;
  while (index_[i] != kNone) i = (i + 1) & mask;
  index_[i] = f;
  slot_[f] = static_cast<uint32_t>(i);
  Append(f);
  size_++;
  return f;
}

void FlowTable::Touch(uint32_t index, uint64_t nowNs) {
  last_[index] = nowNs;
  if (tail_ == index) return;
  Unlink(index);
  Append(index);
}

void FlowTable::Remove(uint32_t index) {
  Unlink(index);
  // Deletion without tombstones: later members of the probe run move back
  // into the hole when their home position allows it.
  size_t mask = index_.size() - 1;
  size_t hole = slot_[index];
  index_[hole] = kNone;
  slot_[index] = kNone;
  for (size_t j = (hole + 1) & mask; index_[j] != kNone; j = (j + 1) & mask) {
    size_t home = hash_[index_[j]] & mask;
    // The member at j stays when its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    // With 16 slots, hole 14 and j 0, a member with home 15 stays, while one with home 14 moves
    // back; otherwise Find would stop at the hole and miss it.
    if (stays) continue;
    index_[hole] = index_[j];
    slot_[index_[hole]] = static_cast<uint32_t>(hole);
    index_[j] = kNone;
    hole = j;
  }
  free_.push_back(index);
  size_--;
}

void FlowTable::Unlink(uint32_t index) {
  uint32_t p = prev_[index], n = next_[index];
  if (p != kNone) {
    next_[p] = n;
  } else {
    head_ = n;
  }
  if (n != kNone) {
    prev_[n] = p;
  } else {
    tail_ = p;
  }
  prev_[index] = next_[index] = kNone;
}

void FlowTable::Append(uint32_t index) {
  prev_[index] = tail_;
  next_[index] = kNone;
  if (tail_ != kNone) {
    next_[tail_] = index;
  } else {
    head_ = index;
  }
  tail_ = index;
}
