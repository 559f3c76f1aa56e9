// The interface of a message event: an action the fault engine runs over its
// private copy of every datagram sent.

#ifndef VORNEX_IMSGEVENT_H_
#define VORNEX_IMSGEVENT_H_

namespace vornex {

// Results of run().
enum eMsgEventResult_t {
  eMsgEvent_Unchanged = 0,
  eMsgEvent_Changed = 1,
  eMsgEvent_Swallow = 2,
};

class IMsgEvent {
 public:
  virtual ~IMsgEvent() {}

  // Runs the event over the copy at *msgData of *msgLen bytes; msgNum is the
  // engine's count of datagrams sent, this one included. Returns a negative
  // value on failure, 0 for unchanged, 1 for changed in place, 2 to swallow.
  // An event may lower *msgLen but never raise it.
  virtual int run(void **msgData, unsigned long *msgLen, unsigned int msgNum, bool runFlag) = 0;

  // Prints the event's summary; returns 0.
  virtual int report() = 0;

  // The event's class name.
  virtual const char *getName() = 0;
};

}  // namespace vornex

#endif  // VORNEX_IMSGEVENT_H_
