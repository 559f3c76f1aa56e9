// The packets waiting for their departure time, earliest first; packets due
// at the same time leave in the order they arrived. Room for every packet
// that may be held is reserved once, so pushing never allocates.
//
// `Entry` is the caller's record of a waiting packet; it needs the fields
// `uint64_t atNs` (departure, CLOCK_MONOTONIC) and `uint64_t order`, which
// Push fills in.

#ifndef VORNEX_NETPATH_DEPARTURES_H_
#define VORNEX_NETPATH_DEPARTURES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

template <typename Entry>
class DepartureHeap {
 public:
  // Reserves room for `count` waiting packets.
  void Reserve(size_t count) { heap_.reserve(count); }

  // Adds `e`, stamped with the next arrival order.
  void Push(Entry e) {
    e.order = order_++;
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }

  // The earliest departure; only when !empty().
  const Entry &Top() const { return heap_.front(); }

  // Removes the earliest departure into *out; only when !empty().
  void Pop(Entry *out) {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    *out = heap_.back();
    heap_.pop_back();
  }

  // The earliest departure time, or 0 when nothing waits.
  uint64_t NextNs() const { return heap_.empty() ? 0 : heap_.front().atNs; }

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

 private:
  static bool Later(const Entry &a, const Entry &b) {
    if (a.atNs != b.atNs) return a.atNs > b.atNs;
    return a.order > b.order;
  }

  std::vector<Entry> heap_;
  uint64_t order_ = 0;
};

#endif  // VORNEX_NETPATH_DEPARTURES_H_
