// The fault engine: numbers and traces every datagram sent through the
// library, runs the message events over a private copy of it and then sends
// the copy or swallows it. Received datagrams are traced, never changed.

#ifndef VORNEX_FAULTENGINE_H_
#define VORNEX_FAULTENGINE_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libvornex/MsgEvents/IMsgEvent.h"

namespace vornex {

// The system calls the engine transmits and receives with. The defaults are
// the libc functions; a preloaded wrapper points them at the next definition.
struct FaultEngineSysCalls {
  ssize_t (*sendto)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
  ssize_t (*send)(int, const void *, size_t, int);
  ssize_t (*recvfrom)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
  ssize_t (*recv)(int, void *, size_t, int);
};

class FaultEngine {
 public:
  // Error rate 0, empty chains, drand48 seeded from the clock.
  FaultEngine();
  // Deletes every event of the standard chain, then of the random chain.
  ~FaultEngine();

  FaultEngine(const FaultEngine &) = delete;
  FaultEngine &operator=(const FaultEngine &) = delete;

  // srand48(seed); returns 0.
  int setRandSeed(long seed);
  // Stores the probability that the random chain fires; returns 0.
  int setErrorRate(float rate);
  // Appends an event the engine then owns; null is refused with -1.
  int addMsgEvent_Standard(IMsgEvent *event);
  int addMsgEvent_Random(IMsgEvent *event);

  // Runs the standard chain and the random stage over *msgData. Returns a
  // negative value on failure, 2 to swallow, else 0 or 1.
  int processEvents(void **msgData, unsigned long *msgLen, unsigned int msgNum);

  // Stream and datagram sends through the events. Return `len` when the
  // copy went out in full or was swallowed, else what the system returned.
  // A null buffer, zero length or (sendto) null destination ends the process
  // with status 1 after an error line.
  ssize_t send_Err(int s, const void *buf, unsigned long len, int flags);
  ssize_t sendto_Err(int s, const void *buf, unsigned long len, int flags,
                     const struct sockaddr *dest, unsigned int destLen);

  // Receives, traces the header (and marks a failed checksum) and returns
  // what the system returned; the data is not changed.
  ssize_t recv_Mod(int s, void *buf, unsigned long cap, int flags);
  ssize_t recvfrom_Mod(int s, void *buf, unsigned long cap, int flags, struct sockaddr *src,
                       unsigned int *srcLen);

  // Prints the trace label of `flag`; header fields it shows are read from
  // the first `len` bytes of buf (missing bytes count as zero).
  void printType(int flag, const void *buf, unsigned long len);

  float getErrorRate() const { return errorRate; }
  unsigned int getMsgCount() const { return msgCount; }
  // Gives back the number of the last datagram numbered, whose send failed
  // before it left: the next datagram takes that number.
  void giveBackMsgNum() {
    if (msgCount > 0) msgCount--;
  }
  const std::vector<IMsgEvent *> &standardChain() const { return msgEvents_Standard; }
  const std::vector<IMsgEvent *> &randomChain() const { return msgEvents_Random; }

  void setSysCalls(const FaultEngineSysCalls &calls) { sys = calls; }

 private:
  int runMsgEvents(std::vector<IMsgEvent *> &chain, void **msgData, unsigned long *msgLen,
                   unsigned int msgNum);
  int clearMsgEvents(std::vector<IMsgEvent *> &chain);
  void traceHead(const char *fmt, const void *buf, unsigned long len, unsigned long shownLen);

  float errorRate;
  unsigned int msgCount;
  std::vector<IMsgEvent *> msgEvents_Standard;
  std::vector<IMsgEvent *> msgEvents_Random;
  FaultEngineSysCalls sys;

  // The working copy of a datagram being sent, set aside once.
  class WorkCopy;
  std::vector<uint8_t> workCopy;
  bool workCopyInUse;
};

}  // namespace vornex

#endif  // VORNEX_FAULTENGINE_H_
