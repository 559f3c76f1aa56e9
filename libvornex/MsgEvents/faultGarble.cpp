/*
 * Corrupts a datagram in place by inverting one byte of the copy, leaving its length alone. run()
 * first settles whether msgNum qualifies, then draws a position and reports the change;
 * setFlipSpecific() replaces the flip-everything state with a list. Unlisted datagrams return
 * before the draw, so they use up no random number.
 */
#include "libvornex/MsgEvents/faultGarble.h"

#include <unistd.h>

#include <cstdlib>

#include "libvornex/dbg_print.h"
#include "libvornex/errline.h"

namespace vornex {

static const char *__classname = "faultGarble";
static const char *kUnit = "libvornex/MsgEvents/faultGarble";

faultGarble::faultGarble() : flipAll(true) {}

faultGarble::~faultGarble() {}

int faultGarble::run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool /*runFlag*/) {
  if (msgData == nullptr || *msgData == nullptr || msgLen == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "NULL Pointer\n", static_cast<unsigned>(getpid()), kUnit,
              static_cast<unsigned>(__LINE__), "run");
    return -1;
  }
  if (!flipAll) {
    bool listed = false;
    for (uint32_t n : flipList) {
      if (n == msgNum) {
        listed = true;
        break;
      }
    }
    if (!listed) return eMsgEvent_Unchanged;
  }
  dbg_print(1, " - FLIPPED BITS ");
  // The draw is made even for an empty copy, so the generator advances the
  // same way whatever the length.
  double r = drand48();
  if (*msgLen == 0) return eMsgEvent_Unchanged;
  // Scales a draw from [0, 1) to a byte position: 8 bytes and 0.5 give index 4. The clamp below
  // covers a product that rounds up to the length itself.
  unsigned long index = static_cast<unsigned long>(static_cast<double>(*msgLen) * r);
  if (index >= *msgLen) index = *msgLen - 1;
  uint8_t *data = static_cast<uint8_t *>(*msgData);
  data[index] = static_cast<uint8_t>(~data[index]);
  return eMsgEvent_Changed;
}

int faultGarble::report() { return 0; }

const char *faultGarble::getName() { return __classname; }

int faultGarble::setFlipSpecific(const std::list<uint32_t> &list) {
  flipAll = false;
  flipList = list;
  return 0;
}

}  // namespace vornex
