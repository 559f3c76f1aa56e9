#ifndef VORNEX_FAULTGARBLE_H_
#define VORNEX_FAULTGARBLE_H_

#include <cstdint>
#include <list>

#include "libvornex/MsgEvents/IMsgEvent.h"

namespace vornex {

// Inverts all eight bits of one byte of the datagram, chosen with drand48:
// on every datagram it is run on (the constructed state), or only on those
// whose message number is listed.
class faultGarble : public IMsgEvent {
 public:
  faultGarble();
  ~faultGarble() override;

  int run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool runFlag) override;
  int report() override;
  const char *getName() override;

  // Flips exactly the listed message numbers from now on, nothing else;
  // copies the list. Returns 0.
  int setFlipSpecific(const std::list<uint32_t> &list);

 private:
  bool flipAll;
  std::list<uint32_t> flipList;
};

}  // namespace vornex

#endif  // VORNEX_FAULTGARBLE_H_
