// The selective-reject receiver, one pass at a time, through a recording
// stand-in for the file and the socket: every reply in order and every byte
// written.

#include "receiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "queue.h"

namespace {

// Payload of data PDU n: distinct for every n, so a payload written under
// another number shows in the file.
std::string P(uint32_t n) { return "<" + std::to_string(n) + ">"; }

std::string Stream(uint32_t from, uint32_t to) {
  std::string s;
  for (uint32_t n = from; n < to; n++) s += P(n);
  return s;
}

class ReceiverTest : public ::testing::Test {
 protected:
  void Init(uint32_t window, uint16_t slotBytes = 16) {
    queue_init(&buffer_, window, slotBytes);
    inited_ = true;
    receiver_init(&r_, &buffer_);
    io_.writeData = &ReceiverTest::OnWrite;
    io_.sendReply = &ReceiverTest::OnReply;
    io_.ctx = this;
  }
  void TearDown() override {
    if (inited_) queue_free(&buffer_);
  }

  // One pass with a received PDU.
  int Pass(int seq, const std::string &payload, flag_t flag = FLAG_DATA) {
    EXPECT_TRUE(receiver_wantsPDU(&r_)) << "pass for PDU " << seq << " while flushing";
    std::string copy = payload;  // the receiver must not keep this pointer
    return receiver_pass(&r_, seq, flag, reinterpret_cast<uint8_t *>(&copy[0]),
                         static_cast<int>(copy.size()), &io_);
  }
  int Pass(uint32_t seq) { return Pass(static_cast<int>(seq), P(seq)); }
  // The flushing pass that follows a wake-up; no PDU is read in it.
  int Wake() {
    EXPECT_FALSE(receiver_wantsPDU(&r_)) << "wake-up outside the flushing state";
    return receiver_pass(&r_, -1, 0, nullptr, 0, &io_);
  }
  // Replies since the last call, as "RR n" / "SREJ n".
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    out.swap(replies_);
    return out;
  }

  static bool OnWrite(void *ctx, const uint8_t *data, int len) {
    auto *self = static_cast<ReceiverTest *>(ctx);
    EXPECT_GE(len, 0);
    if (self->writes_ == self->failAtWrite_) return false;
    self->file_.append(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
    self->writes_++;
    return true;
  }
  static void OnReply(void *ctx, flag_t flag, uint32_t value) {
    auto *self = static_cast<ReceiverTest *>(ctx);
    std::string name = flag == FLAG_RR     ? "RR"
                       : flag == FLAG_SREJ ? "SREJ"
                                           : "flag" + std::to_string(flag);
    self->replies_.push_back(name + " " + std::to_string(value));
  }

  using V = std::vector<std::string>;
  queue_t buffer_;
  bool inited_ = false;
  receiver_t r_;
  receiverIO io_;
  std::string file_;
  int writes_ = 0;
  int failAtWrite_ = -1;  // the write (counted from 0) that fails; -1: none
  std::vector<std::string> replies_;
};

TEST_F(ReceiverTest, OneLostPDU) {
  Init(4);
  Pass(0u);
  EXPECT_EQ(V{"RR 1"}, Replies());
  Pass(1u);
  EXPECT_EQ(V{"RR 2"}, Replies());
  Pass(3u);
  EXPECT_EQ(V{"SREJ 2"}, Replies());
  EXPECT_EQ(eRecv_Buffering, r_.state);
  EXPECT_EQ(3u, r_.highest);
  Pass(4u);
  Pass(5u);
  EXPECT_EQ(V{}, Replies());
  EXPECT_EQ(5u, r_.highest);
  EXPECT_EQ(1, queue_full(&buffer_));
  Pass(2u);  // the resent PDU
  EXPECT_EQ(V{}, Replies());
  EXPECT_EQ(3u, r_.expected);
  EXPECT_EQ(Stream(0, 3), file_);
  Wake();
  EXPECT_EQ(V{"RR 6"}, Replies());
  EXPECT_EQ(Stream(0, 6), file_);
  EXPECT_EQ(eRecv_InOrder, r_.state);
  Pass(2u);  // the datagram that ended the wait
  EXPECT_EQ(V{"RR 6"}, Replies());
  EXPECT_EQ(Stream(0, 6), file_);
}

TEST_F(ReceiverTest, TwoGaps) {
  Init(4);
  Pass(0u);
  Pass(1u);
  EXPECT_EQ((V{"RR 1", "RR 2"}), Replies());
  Pass(3u);
  EXPECT_EQ(V{"SREJ 2"}, Replies());
  Pass(5u);
  EXPECT_EQ(V{}, Replies());
  EXPECT_EQ(5u, r_.highest);
  Pass(2u);
  EXPECT_EQ(V{}, Replies());
  Wake();
  EXPECT_EQ((V{"SREJ 4", "RR 4"}), Replies());
  EXPECT_EQ(Stream(0, 4), file_);
  EXPECT_EQ(eRecv_Buffering, r_.state);
  Pass(2u);  // retransmission of 2
  EXPECT_EQ(V{"RR 4"}, Replies());
  Pass(4u);
  EXPECT_EQ(V{}, Replies());
  EXPECT_EQ(5u, r_.expected);
  Wake();
  EXPECT_EQ(V{"RR 6"}, Replies());
  EXPECT_EQ(Stream(0, 6), file_);
  EXPECT_EQ(eRecv_InOrder, r_.state);
}

TEST_F(ReceiverTest, DuplicateIsAnsweredNotWritten) {
  Init(4);
  Pass(0u);
  Pass(0u);
  EXPECT_EQ((V{"RR 1", "RR 1"}), Replies());
  Pass(2u);
  Pass(0u);  // while buffering
  EXPECT_EQ((V{"SREJ 1", "RR 1"}), Replies());
  EXPECT_EQ(P(0), file_);
}

TEST_F(ReceiverTest, EofEndsDataPhaseWithGapOpen) {
  Init(4);
  Pass(0u);
  Pass(2u);
  Pass(3u);
  Replies();
  EXPECT_EQ(eRecvPass_EOF, Pass(9, "", FLAG_EOF));
  EXPECT_EQ(V{}, Replies());
  EXPECT_EQ(P(0), file_);
}

TEST_F(ReceiverTest, EofInOrderWhateverItsNumber) {
  Init(4);
  Pass(0u);
  EXPECT_EQ(eRecvPass_EOF, Pass(0, "", FLAG_EOF));
  EXPECT_EQ(V{"RR 1"}, Replies());
}

TEST_F(ReceiverTest, EmptyPayloadInOrderAdvances) {
  Init(4);
  EXPECT_EQ(eRecvPass_Next, Pass(0, ""));
  EXPECT_EQ(1u, r_.expected);
  EXPECT_EQ(V{"RR 1"}, Replies());
  EXPECT_EQ("", file_);
}

TEST_F(ReceiverTest, IgnoredDatagramChangesNothing) {
  Init(4);
  Pass(0u);
  Replies();
  EXPECT_EQ(eRecvPass_Next, Pass(-1, "junk"));
  EXPECT_EQ(eRecvPass_Next, Pass(INT32_MIN, "junk", FLAG_EOF));  // 2^31: dropped, even as EOF
  EXPECT_EQ(V{}, Replies());
  EXPECT_EQ(1u, r_.expected);
  EXPECT_EQ(P(0), file_);
}

TEST_F(ReceiverTest, FileNameFlagsAreData) {
  Init(4);
  Pass(0, P(0), FLAG_FNAME);
  Pass(1, P(1), FLAG_FNAME_RESP);
  Pass(2, P(2), FLAG_EOF_ACK);
  EXPECT_EQ((V{"RR 1", "RR 2", "RR 3"}), Replies());
  EXPECT_EQ(Stream(0, 3), file_);
}

// A client that runs far past its window: the buffer drops the oldest
// positions, the receiver keeps asking for `expected`, and the file stays in
// order.
TEST_F(ReceiverTest, FarAheadBeyondWindow) {
  Init(4);
  Pass(0u);
  Pass(10u);
  EXPECT_EQ((V{"RR 1", "SREJ 1"}), Replies());
  EXPECT_EQ(10u, r_.highest);
  Pass(1u);
  Wake();  // the buffer starts at 6 now: a gap stops the run
  EXPECT_EQ((V{"SREJ 2", "RR 2"}), Replies());
  EXPECT_EQ(Stream(0, 2), file_);
  // Sending in order from here on completes the file.
  for (uint32_t n = 2; n <= 10; n++) {
    Pass(n);
    if (!receiver_wantsPDU(&r_)) Wake();
  }
  EXPECT_EQ(11u, r_.expected);
  EXPECT_EQ(Stream(0, 11), file_);
}

// Copies of PDUs already buffered, and PDUs that fill a gap behind a later
// one, go to their own positions: nothing is written under another number.
TEST_F(ReceiverTest, DuplicatesOfBufferedPDUsStayInPlace) {
  Init(5);
  Pass(0u);
  Pass(3u);
  Pass(2u);
  Pass(3u);
  Pass(5u);
  Pass(2u);
  Pass(4u);
  Pass(5u);
  EXPECT_EQ((V{"RR 1", "SREJ 1"}), Replies());
  Pass(1u);
  Wake();
  EXPECT_EQ(V{"RR 6"}, Replies());
  EXPECT_EQ(Stream(0, 6), file_);
}

// A payload longer than a slot is not buffered; its number is asked for
// again and the later copy is written whole.
TEST_F(ReceiverTest, OversizePayloadIsAskedForAgain) {
  Init(4, 4);
  const std::string big = "0123456789";
  Pass(0, "a");
  Pass(2, "c");
  Pass(3, big);
  Pass(1, "b");
  Wake();  // 2 written; 3's position is a gap marker
  EXPECT_EQ((V{"RR 1", "SREJ 1", "RR 3"}), Replies());
  EXPECT_EQ("abc", file_);
  Pass(3, big);  // in order now: written directly
  EXPECT_EQ(V{"RR 4"}, Replies());
  EXPECT_EQ("abc" + big, file_);
}

// A lossy, duplicating, reordering client driven by the replies: after every
// pass the file is exactly PDUs 0..expected-1 in order, and the transfer
// completes.
TEST_F(ReceiverTest, RandomTrafficKeepsFileInOrder) {
  const uint32_t kWindow = 5;
  const uint32_t kTotal = 60;
  for (uint32_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (inited_) queue_free(&buffer_);
    Init(kWindow, 8);
    file_.clear();
    replies_.clear();
    std::mt19937 rng(seed);
    int steps = 0;
    while (r_.expected < kTotal && steps < 20000) {
      steps++;
      if (!receiver_wantsPDU(&r_)) {
        Wake();
      } else {
        // Mostly inside the window above expected, sometimes old copies.
        uint32_t lo = r_.expected >= 3 ? r_.expected - 3 : 0;
        uint32_t n = lo + rng() % (r_.expected - lo + kWindow + 3);
        if (n >= kTotal) n = kTotal - 1;
        Pass(n);
      }
      ASSERT_EQ(Stream(0, r_.expected), file_) << "after step " << steps;
    }
    EXPECT_EQ(kTotal, r_.expected);
  }
}

// A write that fails is never acknowledged: no reply goes out for it,
// `expected` stays at the payload that failed, in whichever state the write
// happened, and the pass reports the failure.
TEST_F(ReceiverTest, FailedWriteIsNeverAcknowledged) {
  struct Case {
    const char *what;
    int failAt;
    std::vector<uint32_t> before;  // PDUs passed before the failing step
    uint32_t failing;              // the PDU whose pass fails, or (wake) the flush
    bool wake;
    uint32_t expected;  // `expected` after the failure
  } cases[] = {
      {"in order", 2, {0, 1}, 2, false, 2},
      {"the missing PDU while buffering", 1, {0, 2, 3}, 1, false, 1},
      {"in the flush behind it", 2, {0, 2, 3, 1}, 0, true, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (inited_) queue_free(&buffer_);
    Init(4);
    file_.clear();
    writes_ = 0;
    failAtWrite_ = k.failAt;
    for (uint32_t n : k.before) EXPECT_EQ(eRecvPass_Next, Pass(n));
    Replies();
    int result = k.wake ? Wake() : Pass(k.failing);
    EXPECT_EQ(eRecvPass_WriteFailed, result);
    EXPECT_EQ(V{}, Replies());
    EXPECT_EQ(k.expected, r_.expected);
    EXPECT_EQ(Stream(0, k.expected), file_);
  }
}

}  // namespace
