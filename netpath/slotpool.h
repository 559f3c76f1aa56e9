// Fixed-size slots for packet bytes, reserved once at start-up so that the
// forwarding path never allocates. Untouched pages cost no memory, and the
// most recently freed slot is reused first. A slot holds a reference count:
// a duplicated packet shares its bytes with its copy.

#ifndef VORNEX_NETPATH_SLOTPOOL_H_
#define VORNEX_NETPATH_SLOTPOOL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class SlotPool {
 public:
  SlotPool() = default;
  ~SlotPool();
  SlotPool(const SlotPool &) = delete;
  SlotPool &operator=(const SlotPool &) = delete;

  // Reserves `count` slots of `slotSize` bytes each. Returns false when the
  // memory cannot be mapped.
  bool Init(uint32_t count, size_t slotSize);

  // Takes a free slot with one reference. The caller checks FreeCount()
  // first: taking from an empty pool is a bug.
  uint32_t Take() {
    uint32_t s = free_.back();
    free_.pop_back();
    refs_[s] = 1;
    return s;
  }
  // Adds a reference to slot `s`, or drops one; the last one frees it.
  void Ref(uint32_t s) { refs_[s]++; }
  void Unref(uint32_t s) {
    if (--refs_[s] == 0) free_.push_back(s);
  }
  // The first byte of slot `s`.
  uint8_t *At(uint32_t s) { return base_ + static_cast<size_t>(s) * slotSize_; }
  size_t FreeCount() const { return free_.size(); }
  size_t slotSize() const { return slotSize_; }

 private:
  uint8_t *base_ = nullptr;
  uint32_t count_ = 0;
  size_t slotSize_ = 0;
  std::vector<uint32_t> free_;
  std::vector<uint16_t> refs_;
};

#endif  // VORNEX_NETPATH_SLOTPOOL_H_
