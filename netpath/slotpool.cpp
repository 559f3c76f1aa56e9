/*
 * Maps one anonymous region for all slots and fills the free list and reference counts that the
 * inline methods work on.
 */
#include "netpath/slotpool.h"

#include <sys/mman.h>

SlotPool::~SlotPool() {
  if (base_ != nullptr) munmap(base_, static_cast<size_t>(count_) * slotSize_);
}

bool SlotPool::Init(uint32_t count, size_t slotSize) {
  void *m = mmap(nullptr, static_cast<size_t>(count) * slotSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  base_ = static_cast<uint8_t *>(m);
  count_ = count;
  slotSize_ = slotSize;
  free_.reserve(count);
  // Pushed highest first, so Take, which pops the back, hands out slot 0 first.
  for (uint32_t i = count; i > 0; i--) free_.push_back(i - 1);
  refs_.assign(count, 0);
  return true;
}
