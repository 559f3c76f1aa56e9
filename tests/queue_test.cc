// The reorder buffer: placement by sequence number, taking out, looking,
// the window view, and the refusals that keep a hostile client from writing
// past a slot or storing a payload under another position.

#include "queue.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint16_t kSlotBytes = 8;

// A buffer of `slots` slots of kSlotBytes, freed on destruction.
class QueueTest : public ::testing::Test {
 protected:
  void Init(uint32_t slots, uint16_t slotBytes = kSlotBytes) {
    queue_init(&q_, slots, slotBytes);
    inited_ = true;
  }
  void TearDown() override {
    if (inited_) queue_free(&q_);
  }

  int Put(uint32_t seq, const std::string &payload) {
    return buffer_put(&q_, seq, Bytes(payload), static_cast<int>(payload.size()));
  }

  // What taking out the head gives: position, then the slot's text or
  // "<gap>"; empty when the buffer is empty.
  struct Taken {
    int position;
    std::string content;
  };
  Taken Take() {
    uint8_t *data = nullptr;
    int len = -2;
    int pos = circular_dequeue(&q_, &data, &len);
    if (pos == -1) return {-1, ""};
    if (len == -1) return {pos, "<gap>"};
    return {pos, std::string(reinterpret_cast<char *>(data), static_cast<size_t>(len))};
  }
  std::vector<std::string> TakeAll() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i <= q_.cap; i++) {
      Taken t = Take();
      if (t.position == -1) break;
      out.push_back(std::to_string(t.position) + ":" + t.content);
    }
    return out;
  }

  static uint8_t *Bytes(const std::string &s) {
    return reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()));
  }

  queue_t q_;
  bool inited_ = false;
};

TEST_F(QueueTest, RestartThenPutFillsGapMarkers) {
  Init(4);
  buffer_start(&q_, 10);
  EXPECT_EQ(13, Put(12, "hello"));
  EXPECT_EQ(3u, q_.len);
  EXPECT_EQ((std::vector<std::string>{"10:<gap>", "11:<gap>", "12:hello"}), TakeAll());
  EXPECT_EQ(1, queue_empty(&q_));
}

TEST_F(QueueTest, PutBeyondWindowDropsOldestAndLeavesPayloadOut) {
  Init(4);
  buffer_start(&q_, 10);
  ASSERT_EQ(13, Put(12, "hello"));
  EXPECT_EQ(-1, Put(17, "late"));
  EXPECT_EQ(1, queue_full(&q_));
  EXPECT_EQ(13u, q_.head);
  EXPECT_EQ(17u, q_.tail);
  EXPECT_EQ((std::vector<std::string>{"13:<gap>", "14:<gap>", "15:<gap>", "16:<gap>"}), TakeAll());
}

TEST_F(QueueTest, PutExactlyOneWindowAheadFillsButDropsNothing) {
  Init(4);
  buffer_start(&q_, 10);
  ASSERT_EQ(13, Put(12, "hello"));
  EXPECT_EQ(-1, Put(14, "x"));  // 14 = head + cap: markers to 13, payload out
  EXPECT_EQ((std::vector<std::string>{"10:<gap>", "11:<gap>", "12:hello", "13:<gap>"}), TakeAll());
}

TEST_F(QueueTest, PeekWithNegativePositionShowsHead) {
  Init(4);
  buffer_start(&q_, 20);
  ASSERT_EQ(22, Put(21, "abc"));
  uint8_t *data = nullptr;
  int len = 0;
  EXPECT_EQ(20, circular_peek(&q_, -1, &data, &len));
  EXPECT_EQ(-1, len);
  EXPECT_EQ(q_.buf[20 % 4].data, data);
  // Each output is served on its own; a position is looked at as given.
  len = 0;
  EXPECT_EQ(20, circular_peek(&q_, 21, nullptr, &len));
  EXPECT_EQ(3, len);
  EXPECT_EQ(2u, q_.len);  // looking takes nothing out
}

TEST_F(QueueTest, EmptyBufferRefusesTakingAndLooking) {
  Init(4);
  uint8_t sentinel = 0;
  uint8_t *data = &sentinel;
  int len = 1234;
  EXPECT_EQ(-1, circular_dequeue(&q_, &data, &len));
  EXPECT_EQ(-1, circular_peek(&q_, -1, &data, &len));
  EXPECT_EQ(&sentinel, data);
  EXPECT_EQ(1234, len);
}

TEST_F(QueueTest, DequeueWithOneOutputHandsOutNeither) {
  Init(4);
  buffer_start(&q_, 5);
  ASSERT_EQ(7, Put(6, "ab"));
  uint8_t sentinel = 0;
  uint8_t *data = &sentinel;
  int len = 1234;
  EXPECT_EQ(5, circular_dequeue(&q_, &data, nullptr));
  EXPECT_EQ(&sentinel, data);
  EXPECT_EQ(6, circular_dequeue(&q_, nullptr, &len));
  EXPECT_EQ(1234, len);
  EXPECT_EQ(1, queue_empty(&q_));
}

TEST_F(QueueTest, EnqueueOnFullBufferChangesNothing) {
  Init(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(1, circular_enqueue(&q_, Bytes(a), 1));
  EXPECT_EQ(2, circular_enqueue(&q_, Bytes(b), 1));
  EXPECT_EQ(-1, circular_enqueue(&q_, Bytes(c), 1));
  EXPECT_EQ(2u, q_.tail);
  EXPECT_EQ((std::vector<std::string>{"0:a", "1:b"}), TakeAll());
}

TEST_F(QueueTest, WindowView) {
  Init(4);
  buffer_start(&q_, 10);
  ASSERT_EQ(12, Put(11, "x"));
  EXPECT_EQ(10, window_lower(&q_));
  EXPECT_EQ(12, window_current(&q_));
  EXPECT_EQ(14, window_upper(&q_));
  EXPECT_EQ(0, window_closed(&q_));
  EXPECT_EQ(-1, window_peek(&q_, 9));
  EXPECT_EQ(0, window_peek(&q_, 10));
  EXPECT_EQ(0, window_peek(&q_, 12));  // the tail itself counts as inside
  EXPECT_EQ(-1, window_peek(&q_, 13));
  ASSERT_EQ(14, Put(13, "y"));
  EXPECT_EQ(1, window_closed(&q_));
}

TEST_F(QueueTest, WindowSlide) {
  Init(4);
  buffer_start(&q_, 10);
  ASSERT_EQ(13, Put(12, "x"));
  EXPECT_EQ(2, window_slide(&q_, 11));  // within: tail stays
  EXPECT_EQ(13u, q_.tail);
  EXPECT_EQ(0, window_slide(&q_, 30));  // beyond tail: empty at 30
  EXPECT_EQ(30u, q_.head);
  EXPECT_EQ(30u, q_.tail);
  EXPECT_EQ(1, queue_empty(&q_));
}

// Positions map to slots modulo the slot count: payloads survive the ring
// wrapping around several times.
TEST_F(QueueTest, RoundTripAcrossManyWraps) {
  Init(3);
  for (uint32_t p = 0; p < 20; p++) {
    std::string payload = "p" + std::to_string(p);
    ASSERT_EQ(static_cast<int>(p + 1), Put(p, payload));
    if (p % 2 == 1) {
      Taken a = Take();
      Taken b = Take();
      EXPECT_EQ(static_cast<int>(p - 1), a.position);
      EXPECT_EQ("p" + std::to_string(p - 1), a.content);
      EXPECT_EQ(static_cast<int>(p), b.position);
      EXPECT_EQ(payload, b.content);
    }
  }
}

// A payload longer than a slot is not stored and nothing is written past
// the slot; the slots share one block, so a neighbour would show it.
TEST_F(QueueTest, OversizePayloadLeavesGapMarker) {
  Init(4, 4);
  buffer_start(&q_, 0);
  ASSERT_EQ(2, Put(1, "BBBB"));
  EXPECT_EQ(-1, Put(0, "AAAAA"));  // between head and tail, too long
  EXPECT_EQ(-1, Put(2, "CCCCC"));  // at tail, too long: position held as a gap
  EXPECT_EQ(3u, q_.tail);
  EXPECT_EQ((std::vector<std::string>{"0:<gap>", "1:BBBB", "2:<gap>"}), TakeAll());
}

TEST_F(QueueTest, OversizeCopyKeepsEarlierCopy) {
  Init(4, 4);
  buffer_start(&q_, 0);
  ASSERT_EQ(2, Put(1, "ok"));
  EXPECT_EQ(-1, Put(1, "toolong"));
  EXPECT_EQ((std::vector<std::string>{"0:<gap>", "1:ok"}), TakeAll());
}

TEST_F(QueueTest, PutBetweenHeadAndTailGoesToOwnPosition) {
  Init(4);
  buffer_start(&q_, 10);
  ASSERT_EQ(14, Put(13, "d"));
  EXPECT_EQ(14, Put(11, "b"));   // fills its gap marker
  EXPECT_EQ(14, Put(13, "D2"));  // a second copy replaces the first
  EXPECT_EQ(14u, q_.tail);
  EXPECT_EQ(4u, q_.len);
  EXPECT_EQ((std::vector<std::string>{"10:<gap>", "11:b", "12:<gap>", "13:D2"}), TakeAll());
}

TEST_F(QueueTest, PutBelowHeadIsIgnored) {
  Init(4);
  buffer_start(&q_, 10);
  ASSERT_EQ(12, Put(11, "b"));
  ASSERT_EQ(10, circular_dequeue(&q_, nullptr, nullptr));
  ASSERT_EQ(11u, q_.head);
  EXPECT_EQ(-1, Put(10, "a"));
  EXPECT_EQ(-1, Put(3, "z"));
  EXPECT_EQ(12u, q_.tail);
  EXPECT_EQ((std::vector<std::string>{"11:b"}), TakeAll());
}

// A sequence number billions ahead is handled in a bounded number of steps
// and leaves the buffer full of markers just below it.
TEST_F(QueueTest, FarAheadSequenceNumber) {
  Init(4);
  buffer_start(&q_, 5);
  ASSERT_EQ(7, Put(6, "keep?"));
  const uint32_t far = 0x80000000u;
  EXPECT_EQ(-1, Put(far, "far"));
  EXPECT_EQ(1, queue_full(&q_));
  EXPECT_EQ(far - 4, q_.head);
  EXPECT_EQ(far, q_.tail);
  std::vector<std::string> want;
  for (uint32_t p = far - 4; p < far; p++)
    want.push_back(std::to_string(static_cast<int>(p)) + ":<gap>");
  EXPECT_EQ(want, TakeAll());
}

TEST_F(QueueTest, FarAheadKeepsSlotsStillInWindow) {
  Init(4);
  buffer_start(&q_, 10);
  ASSERT_EQ(13, Put(12, "c"));
  EXPECT_EQ(-1, Put(16, "g"));  // head becomes 12: 12 is kept
  EXPECT_EQ((std::vector<std::string>{"12:c", "13:<gap>", "14:<gap>", "15:<gap>"}), TakeAll());
}

TEST_F(QueueTest, ZeroSlotsRefuseEverything) {
  Init(0);
  EXPECT_EQ(1, queue_empty(&q_));
  EXPECT_EQ(1, queue_full(&q_));
  buffer_start(&q_, 0);
  EXPECT_EQ(-1, Put(0, "a"));
  EXPECT_EQ(-1, Put(1000, "b"));
  std::string c = "c";
  EXPECT_EQ(-1, circular_enqueue(&q_, Bytes(c), 1));
  EXPECT_EQ(-1, circular_dequeue(&q_, nullptr, nullptr));
  EXPECT_EQ(-1, circular_peek(&q_, -1, nullptr, nullptr));
}

// Pages of [p, p + bytes) that the process holds (mincore): a page counts
// once it was read or written.
size_t ResidentPages(const void *p, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  size_t pages = (end - start + page - 1) / page;
  std::vector<unsigned char> vec(pages);
  if (mincore(reinterpret_cast<void *>(start), end - start, vec.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// A large buffer is not touched before it is used, and placing PDUs far
// ahead (inside the window, beyond it, far beyond it) reads and writes only
// the slots those PDUs land in: no slot-by-slot work for the gap markers.
TEST_F(QueueTest, LargeBufferIsTouchedOnlyWhereUsed) {
  const uint32_t slots = 1u << 20;  // a slot array of 24 MiB
  Init(slots, 1);
  size_t arrayBytes = static_cast<size_t>(slots) * sizeof(slice_t);
  ASSERT_NE(ResidentPages(q_.buf, arrayBytes), SIZE_MAX) << strerror(errno);
  EXPECT_LE(ResidentPages(q_.buf, arrayBytes), 2u) << "queue_init touched the slot array";

  buffer_start(&q_, 0);
  const uint32_t far[] = {slots / 2, slots - 1, slots + 5, 7 * slots + 3, 300 * slots};
  for (uint32_t seq : far) Put(seq, "x");
  uint8_t *data = nullptr;
  int len = 0;
  EXPECT_EQ(static_cast<int>(299 * slots), circular_dequeue(&q_, &data, &len));
  EXPECT_EQ(-1, len);  // a gap marker, though nothing was written there
  // Each put above landed in one slot (or none): a few pages at most.
  EXPECT_LE(ResidentPages(q_.buf, arrayBytes), 2u + 2 * (sizeof(far) / sizeof(far[0])));
}

}  // namespace
