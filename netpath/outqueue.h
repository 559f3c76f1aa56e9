// An output file of a running path (its pcap file, its event log) that
// never makes the path wait: a pipe to a viewer that stops reading, or a
// FIFO, must not stop forwarding. Records are copied into a buffer reserved
// once and written without blocking; a record that finds the buffer full is
// dropped whole and counted, so the file holds only whole records.

#ifndef VORNEX_NETPATH_OUTQUEUE_H_
#define VORNEX_NETPATH_OUTQUEUE_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

class OutputQueue {
 public:
  // Bytes held for a reader that is behind.
  static const size_t kCapacity = 4 << 20;
  // Held bytes are written once this many wait (and by Pump()).
  static const size_t kWriteAt = 256 << 10;

  OutputQueue() = default;
  ~OutputQueue();
  OutputQueue(const OutputQueue &) = delete;
  OutputQueue &operator=(const OutputQueue &) = delete;

  // Takes `fd` (not owned; made non-blocking) and reserves the buffer.
  // Returns false with errno set.
  bool Init(int fd);

  // Adds one record of the `n` pieces at `iov`, whole or not at all. Returns
  // false when it was dropped, for want of room or because writing failed
  // before (see failed()).
  bool Add(const iovec *iov, int n);
  bool Add(const void *data, size_t len);

  // Writes what the file takes now. Returns false when writing failed (with
  // errno set, and failed() true from then on); a full pipe is no failure.
  bool Pump();

  // Writes what is held, waiting for the file until `deadlineNs`
  // (CLOCK_MONOTONIC) at the most. Returns false when writing failed or
  // bytes are still held at the deadline (they are counted in cutBytes()).
  bool Drain(uint64_t deadlineNs);

  size_t held() const { return len_; }
  bool failed() const { return failed_; }
  int error() const { return err_; }
  uint64_t droppedRecords() const { return droppedRecords_; }
  uint64_t droppedBytes() const { return droppedBytes_; }
  // Bytes Drain() gave up on (the file may end inside a record).
  uint64_t cutBytes() const { return cutBytes_; }

 private:
  int fd_ = -1;
  char *buf_ = nullptr;
  size_t off_ = 0;  // the held bytes are [off_, off_ + len_)
  size_t len_ = 0;
  bool failed_ = false;
  int err_ = 0;
  uint64_t droppedRecords_ = 0, droppedBytes_ = 0, cutBytes_ = 0;
};

#endif  // VORNEX_NETPATH_OUTQUEUE_H_
