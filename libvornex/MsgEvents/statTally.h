#ifndef VORNEX_STATTALLY_H_
#define VORNEX_STATTALLY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "libvornex/MsgEvents/IMsgEvent.h"

// Records the sequence number (first four bytes, network order) of every
// datagram it sees and prints a report on standard error when destroyed.
class statTally : public IMsgEvent {
 public:
  statTally();
  ~statTally() override;

  int run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool runFlag) override;
  int report() override;
  const char *getName() override;

  size_t totalSeen() const { return seqLog.size(); }
  size_t uniqueSeen() const { return seqCount.size(); }

 private:
  std::vector<uint32_t> seqLog;
  std::map<uint32_t, uint32_t> seqCount;
};

#endif  // VORNEX_STATTALLY_H_
