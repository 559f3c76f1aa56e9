// The proxy's table of clients: up to a fixed number of client endpoints,
// each with an index of its own, found through a hash index and kept in
// order of last activity. Every array is reserved when the table is made;
// finding, adding, touching and removing a flow cost constant time, and the
// flow idle longest is always at hand, for the idle sweep and for eviction
// when the table is full. No sockets and no clock: times come in as
// nanoseconds.

#ifndef VORNEX_PROXY_FLOWTABLE_H_
#define VORNEX_PROXY_FLOWTABLE_H_

#include <sys/socket.h>

#include <cstdint>
#include <vector>

class FlowTable {
 public:
  static constexpr uint32_t kNone = 0xffffffffu;

  // Reserves room for `capacity` flows (at least 1). `hashKey` keys the
  // hash of endpoints; give a secret one where senders are untrusted.
  FlowTable(uint32_t capacity, uint64_t hashKey);

  // The index of the flow of `client`, or kNone.
  uint32_t Find(const sockaddr_storage &client) const;

  // Adds `client`, which must not be in the table, as the most recently
  // active flow and returns its index (from 0 to capacity - 1). Returns
  // kNone when the table is full: Remove(Oldest()) first to make room.
  uint32_t Insert(const sockaddr_storage &client, uint64_t nowNs);

  // Marks flow `index` active at `nowNs`, making it the most recent.
  void Touch(uint32_t index, uint64_t nowNs);

  // Removes flow `index`; its index may be handed out again.
  void Remove(uint32_t index);

  // The flow active least recently, or kNone when the table is empty.
  uint32_t Oldest() const { return head_; }

  // When flow `index` was last active.
  uint64_t LastActive(uint32_t index) const { return last_[index]; }

  const sockaddr_storage &Client(uint32_t index) const { return key_[index]; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  bool full() const { return size_ == capacity_; }

 private:
  void Unlink(uint32_t index);
  void Append(uint32_t index);

  uint32_t capacity_;
  uint64_t hashKey_;
  uint32_t size_ = 0;
  std::vector<sockaddr_storage> key_;
  std::vector<uint64_t> last_;
  std::vector<uint32_t> hash_;
  // Activity order: a doubly linked list through prev_/next_, oldest at
  // head_, newest at tail_.
  std::vector<uint32_t> prev_, next_;
  uint32_t head_ = kNone, tail_ = kNone;
  std::vector<uint32_t> free_;   // indexes not in use, a stack
  std::vector<uint32_t> slot_;   // index -> its position in index_
  std::vector<uint32_t> index_;  // open addressing, linear probing; kNone empty
};

#endif  // VORNEX_PROXY_FLOWTABLE_H_
