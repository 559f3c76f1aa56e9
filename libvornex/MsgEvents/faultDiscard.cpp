/*
 * Decides for each message number whether the datagram is lost. run() starts from the drop-all
 * flag and then searches the list, so a listed number can turn dropping on but not off. The copy
 * itself is left untouched; the verdict travels in the return value.
 */
#include "libvornex/MsgEvents/faultDiscard.h"

#include <unistd.h>

#include "libvornex/dbg_print.h"
#include "libvornex/errline.h"

namespace vornex {

static const char *__classname = "faultDiscard";
static const char *kUnit = "libvornex/MsgEvents/faultDiscard";

faultDiscard::faultDiscard() : dropAll(true) {}

faultDiscard::~faultDiscard() {}

int faultDiscard::run(void **msgData, unsigned long * /*msgLen*/, unsigned int msgNum,
                      bool /*runFlag*/) {
  if (msgData == nullptr || *msgData == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "NULL Pointer\n", static_cast<unsigned>(getpid()), kUnit,
              static_cast<unsigned>(__LINE__), "run");
    return -1;
  }
  bool drop = dropAll;
  for (uint32_t n : dropList) {
    if (n == msgNum) {
      drop = true;
      break;
    }
  }
  if (!drop) return eMsgEvent_Unchanged;
  dbg_print(1, " - DROPPED ");
  return eMsgEvent_Swallow;
}

int faultDiscard::report() { return 0; }

const char *faultDiscard::getName() { return __classname; }

int faultDiscard::setDropAll(bool on) {
  dropAll = on;
  return 0;
}

int faultDiscard::setDropSpecific(const std::list<uint32_t> &list) {
  // Must be cleared, because run() drops whatever the list holds while it is set. With it cleared,
  // an empty list drops nothing.
  dropAll = false;
  dropList = list;
  return 0;
}

}  // namespace vornex
