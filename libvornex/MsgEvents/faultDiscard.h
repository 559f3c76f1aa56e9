#ifndef VORNEX_FAULTDISCARD_H_
#define VORNEX_FAULTDISCARD_H_

#include <cstdint>
#include <list>

#include "libvornex/MsgEvents/IMsgEvent.h"

namespace vornex {

// Swallows datagrams: every one it is run on (the constructed state), or only
// those whose message number is listed.
class faultDiscard : public IMsgEvent {
 public:
  faultDiscard();
  ~faultDiscard() override;

  int run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool runFlag) override;
  int report() override;
  const char *getName() override;

  // Drop every datagram (true) or only the listed ones (false). Returns 0.
  int setDropAll(bool on);
  // Drops exactly the listed message numbers from now on; copies the list.
  // Returns 0.
  int setDropSpecific(const std::list<uint32_t> &list);

 private:
  bool dropAll;
  std::list<uint32_t> dropList;
};

}  // namespace vornex

#endif  // VORNEX_FAULTDISCARD_H_
