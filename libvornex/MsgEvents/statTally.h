#ifndef VORNEX_STATTALLY_H_
#define VORNEX_STATTALLY_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "libvornex/MsgEvents/IMsgEvent.h"

namespace vornex {

// Counts the datagrams it sees and the distinct sequence numbers (first four
// bytes, network order) among them, and prints a report on standard error
// when destroyed.
class statTally : public IMsgEvent {
 public:
  statTally();
  ~statTally() override;

  int run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool runFlag) override;
  int report() override;
  const char *getName() override;

  size_t totalSeen() const { return seqTotal; }
  size_t uniqueSeen() const { return seqUnique; }

 private:
  // Records seq; true when it was not seen before.
  bool addSeq(uint32_t seq);

  size_t seqTotal;
  size_t seqUnique;
  // The distinct numbers seen, as sorted, disjoint runs [first, last]. A
  // sender numbers its datagrams one after another, so the runs stay few and
  // memory does not grow with the length of a transfer.
  std::vector<std::pair<uint32_t, uint32_t>> seqRuns;
};

}  // namespace vornex

#endif  // VORNEX_STATTALLY_H_
