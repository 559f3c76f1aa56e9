#include "libvornex/MsgEvents/statTally.h"

#include <unistd.h>

#include <cstdio>

#include "libvornex/dbg_print.h"
#include "libvornex/errline.h"
#include "pdu.h"

static const char *__classname = "statTally";
static const char *kUnit = "libvornex/MsgEvents/statTally";

statTally::statTally() {}

statTally::~statTally() { statTally::report(); }

int statTally::run(void **msgData, unsigned long *msgLen, unsigned int /*msgNum*/,
                   bool /*runFlag*/) {
  if (msgData == nullptr || *msgData == nullptr || msgLen == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "NULL Pointer\n", static_cast<unsigned>(getpid()), kUnit,
              static_cast<unsigned>(__LINE__), "run");
    return -1;
  }
  // A datagram shorter than four bytes: the missing bytes count as zero.
  uint32_t seq = DecodeFixed32BEBounded(static_cast<const uint8_t *>(*msgData), *msgLen, 0);
  seqLog.push_back(seq);
  seqCount[seq]++;
  return eMsgEvent_Unchanged;
}

int statTally::report() {
  dbg_flush();
  fprintf(stderr,
          "======== SeqNo Report ========\n"
          "  Msgs (Total)       : %5lu\n"
          "  Msgs (Unique SeqNo): %5lu\n"
          "==============================\n",
          static_cast<unsigned long>(seqLog.size()), static_cast<unsigned long>(seqCount.size()));
  fflush(stderr);
  return 0;
}

const char *statTally::getName() { return __classname; }
