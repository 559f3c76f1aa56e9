/*
 * Carries datagrams between the caller and the system calls, tracing them and letting message
 * events alter or drop what is sent. A send takes the next message number, reads the header for
 * the trace, copies the data, runs the events over the copy and then transmits it unless an event
 * swallowed it. A receive calls the system first and then just traces what arrived. The sends
 * share the message counter, the event chains and one reusable working copy, while the random
 * choices draw on the process-wide drand48 sequence.
 */
#include "libvornex/FaultEngine.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libvornex/dbg_print.h"
#include "libvornex/errline.h"
#include "libvornex/inet_sum.h"
#include "pdu.h"

namespace vornex {

static const char *kUnit = "libvornex/FaultEngine";

// Size of the working copy set aside when the engine is built. A longer
// stream send, or a send made while another is still inside the engine (a
// signal handler), gets a buffer of its own for the duration of the call.
// The copy is never on the caller's stack: a thread may have a small one.
static const size_t kWorkCopy = 65536;

static unsigned pid() { return static_cast<unsigned>(getpid()); }

// The private copy of one send: the engine's working copy when it is free
// and large enough, else a buffer of this call's own.
class FaultEngine::WorkCopy {
 public:
  WorkCopy(FaultEngine *engine, unsigned long len) : engine_(engine), own_(false) {
    // A send of exactly 65536 bytes still fits the shared copy; one of 65537 takes the heap
    // buffer.
    if (!engine_->workCopyInUse && len <= engine_->workCopy.size()) {
      engine_->workCopyInUse = true;
      own_ = true;
      data_ = engine_->workCopy.data();
    } else {
      heap_.resize(len);
      data_ = heap_.data();
    }
  }
  ~WorkCopy() {
    // A nested send that used its own heap buffer must leave the flag set, because the outer send
    // is still working in the shared copy.
    if (own_) engine_->workCopyInUse = false;
  }
  // A duplicate would clear the flag a second time, or keep a data_ pointer into the other
  // object's heap_.
  WorkCopy(const WorkCopy &) = delete;
  WorkCopy &operator=(const WorkCopy &) = delete;

  void *data() { return data_; }

 private:
  FaultEngine *engine_;
  bool own_;
  void *data_;
  std::vector<uint8_t> heap_;
};

FaultEngine::FaultEngine()
    : errorRate(0.0f),
      msgCount(0),
      sys{::sendto, ::send, ::recvfrom, ::recv},
      workCopy(kWorkCopy),
      workCopyInUse(false) {
  // The drand48 state belongs to the whole process, so building an engine restarts the sequence
  // for every user of it. For a repeatable pattern, call setRandSeed after construction.
  srand48(time(nullptr));
}

FaultEngine::~FaultEngine() {
  clearMsgEvents(msgEvents_Standard);
  clearMsgEvents(msgEvents_Random);
  dbg_flush();
}

// Deletes from the back, so the event added last goes first. Each pointer leaves the chain before
// its event is deleted, and the chain never holds a dead one.
int FaultEngine::clearMsgEvents(std::vector<IMsgEvent *> &chain) {
  int removed = 0;
  while (!chain.empty()) {
    IMsgEvent *e = chain.back();
    chain.pop_back();
    delete e;
    removed++;
  }
  return removed;
}

int FaultEngine::setRandSeed(long seed) {
  srand48(seed);
  return 0;
}

int FaultEngine::setErrorRate(float rate) {
  // The rate is stored unclamped. Since the draw lies between 0 and 1, a rate of 1 or more fires
  // each time and a negative one never does; a rate of 0 fires only on a draw of exactly 0.
  errorRate = rate;
  return 0;
}

// Ownership passes to the engine, which releases events with delete. An event must therefore come
// from new and be added once, to one chain only, or it would be deleted twice.
int FaultEngine::addMsgEvent_Standard(IMsgEvent *event) {
  if (event == nullptr) return -1;
  msgEvents_Standard.push_back(event);
  return 0;
}

int FaultEngine::addMsgEvent_Random(IMsgEvent *event) {
  if (event == nullptr) return -1;
  msgEvents_Random.push_back(event);
  return 0;
}

// Runs the events in the order they were added, each seeing the data pointer and length its
// predecessors left. A failure or a swallow ends the chain at once. A change is remembered, so the
// results unchanged, changed, unchanged add up to changed.
int FaultEngine::runMsgEvents(std::vector<IMsgEvent *> &chain, void **msgData,
                              unsigned long *msgLen, unsigned int msgNum) {
  if (msgData == nullptr || *msgData == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "NULL Pointer\n", pid(), kUnit, static_cast<unsigned>(__LINE__),
              "runMsgEvents");
    return -1;
  }
  bool changed = false;
  for (size_t i = 0; i < chain.size(); i++) {
    int r = chain[i]->run(msgData, msgLen, msgNum, true);
    if (r < 0) {
      dbg_print(-1, VORNEX_ERR_HEAD "ErrorCase Run '%s' Failed", pid(), kUnit,
                static_cast<unsigned>(__LINE__), "runMsgEvents", chain[i]->getName());
      return -1;
    }
    if (r == eMsgEvent_Swallow) return eMsgEvent_Swallow;
    if (r == eMsgEvent_Changed) changed = true;
  }
  return changed ? eMsgEvent_Changed : eMsgEvent_Unchanged;
}

int FaultEngine::processEvents(void **msgData, unsigned long *msgLen, unsigned int msgNum) {
  if (msgData == nullptr || *msgData == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "NULL Pointer\n", pid(), kUnit, static_cast<unsigned>(__LINE__),
              "processEvents");
    return -1;
  }
  bool swallowed = false;
  bool changed = false;
  int r = runMsgEvents(msgEvents_Standard, msgData, msgLen, msgNum);
  if (r < 0) return r;
  // A swallow here does not end the call: the random stage still runs, so the draw below is taken
  // for swallowed datagrams too.
  if (r == eMsgEvent_Swallow) swallowed = true;
  if (r == eMsgEvent_Changed) changed = true;

  // One draw for every datagram, fired or not: a seed fixes the pattern.
  float draw = static_cast<float>(drand48());
  if (!msgEvents_Random.empty() && draw <= errorRate) {
    // This second draw is taken only when the stage fires, so a fired datagram uses two numbers of
    // the sequence and a quiet one uses one. Changing the rate or emptying the chain therefore
    // shifts the later draws.
    double u = drand48();
    // Scales u to an index: with three events, 0.5 gives 1.5 and picks index 1, and 0.99 gives
    // 2.97 and picks index 2. The next line keeps the index in range should the product round up
    // to the size.
    size_t index = static_cast<size_t>(u * static_cast<double>(msgEvents_Random.size()));
    if (index >= msgEvents_Random.size()) index = msgEvents_Random.size() - 1;
    int rr = msgEvents_Random[index]->run(msgData, msgLen, msgNum, true);
    if (rr < 0) return rr;
    if (rr == eMsgEvent_Swallow) swallowed = true;
    if (rr == eMsgEvent_Changed) changed = true;
  }
  // Swallow outranks changed, whichever stage reported it.
  if (swallowed) return eMsgEvent_Swallow;
  return changed ? eMsgEvent_Changed : eMsgEvent_Unchanged;
}

// Adds its label to the current trace line without ending it; the send and receive methods print
// the newline.
void FaultEngine::printType(int flag, const void *buf, unsigned long len) {
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  switch (static_cast<unsigned>(flag)) {
    case FLAG_SETUP:
      dbg_print(1, "  -SETUP Init    ");
      break;
    case FLAG_SETUP_RESP:
      dbg_print(1, "  -SETUP Response");
      break;
    case FLAG_DATA:
    case FLAG_DATA2:
      dbg_print(1, "  -Data #: %4u", DecodeFixed32BEBounded(b, len, kSeqOffset));
      break;
    case FLAG_RESENT:
    case FLAG_RESENT2:
      dbg_print(1, "  -Resent Data #: %4u", DecodeFixed32BEBounded(b, len, kSeqOffset));
      break;
    case FLAG_RR:
      // For RR and SREJ the number shown is read from just behind the header, not from the
      // sequence field that the data cases use.
      dbg_print(1, "  -RR #:   %4u", DecodeFixed32BEBounded(b, len, kHeaderLen));
      break;
    case FLAG_SREJ:
      dbg_print(1, "  -SREJ #: %4u", DecodeFixed32BEBounded(b, len, kHeaderLen));
      break;
    case FLAG_TIMEOUT_RESENT:
    case FLAG_TIMEOUT_RESENT2:
      dbg_print(1, "  -Timeout resent data #: %4u", DecodeFixed32BEBounded(b, len, kSeqOffset));
      break;
    case FLAG_FNAME:
      dbg_print(1, "  -FNAME request");
      break;
    case FLAG_FNAME_RESP:
      dbg_print(1, "  -FNAME response");
      break;
    default:
      dbg_print(1, "  -User defined ");
      break;
  }
}

// Header fields of a datagram of `len` bytes; bytes past `len` read as zero.
static void readHeader(const void *buf, unsigned long len, uint32_t *seq, int *flag) {
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  *seq = DecodeFixed32BEBounded(b, len, kSeqOffset);
  *flag = len > static_cast<unsigned long>(kFlagOffset) ? b[kFlagOffset] : 0;
}

ssize_t FaultEngine::sendto_Err(int s, const void *buf, unsigned long len, int flags,
                                const struct sockaddr *dest, unsigned int destLen) {
  if (buf == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "buf pointer == NULL\n", pid(), kUnit,
              static_cast<unsigned>(__LINE__), "sendto_Err");
    exit(1);
  }
  if (len == 0) {
    dbg_print(-1, VORNEX_ERR_HEAD "len == 0: %u\n", pid(), kUnit, static_cast<unsigned>(__LINE__),
              "sendto_Err", static_cast<unsigned>(len));
    exit(1);
  }
  if (dest == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "sockaddr pointer == NULL\n", pid(), kUnit,
              static_cast<unsigned>(__LINE__), "sendto_Err");
    exit(1);
  }
  // Numbering starts at 1 and comes after the argument checks. A swallowed datagram uses up its
  // number as well.
  msgCount++;
  uint32_t seq;
  int flag;
  // Read from the caller's buffer before any event runs, so the trace shows the datagram as it was
  // handed in.
  readHeader(buf, len, &seq, &flag);
  if (dbg_getlevel() >= 1) {
    dbg_print(1, "SEND MSG# %3u SEQ# %3u LEN %4u FLAGS %2d ", msgCount, seq,
              static_cast<unsigned>(len), flag);
    printType(flag, buf, len);
  }

  WorkCopy hold(this, len);
  void *copy = hold.data();
  memcpy(copy, buf, len);
  unsigned long copyLen = len;
  // The events receive the address of this pointer and may redirect it, so the send below uses
  // data and copyLen rather than copy and len.
  void *data = copy;

  int r = processEvents(&data, &copyLen, msgCount);
  // Printed after the events so that whatever they trace stays on this datagram's line.
  dbg_print(1, "\n");
  if (r < 0) {
    dbg_print(-1, VORNEX_ERR_HEAD "prcoessEvents\n", pid(), kUnit, static_cast<unsigned>(__LINE__),
              "sendto_Err");
    return r;
  }
  if (r == eMsgEvent_Swallow) return static_cast<ssize_t>(len);
  ssize_t sent = sys.sendto(s, data, copyLen, flags, dest, destLen);
  // An event may have changed the length, so success is judged against copyLen but reported as
  // len. If 100 bytes were cut to 60 and 60 went out, the caller sees 100; if 40 went out, it sees
  // 40, and an error comes back as it is.
  if (sent == static_cast<ssize_t>(copyLen)) return static_cast<ssize_t>(len);
  return sent;
}

// Follows the same path as sendto_Err, for a socket that needs no destination.
ssize_t FaultEngine::send_Err(int s, const void *buf, unsigned long len, int flags) {
  if (buf == nullptr) {
    dbg_print(-1, VORNEX_ERR_HEAD "buf pointer == NULL\n", pid(), kUnit,
              static_cast<unsigned>(__LINE__), "send_Err");
    exit(1);
  }
  if (len == 0) {
    dbg_print(-1, VORNEX_ERR_HEAD "len == 0: %u\n", pid(), kUnit, static_cast<unsigned>(__LINE__),
              "send_Err", static_cast<unsigned>(len));
    exit(1);
  }
  msgCount++;
  uint32_t seq;
  int flag;
  readHeader(buf, len, &seq, &flag);
  if (dbg_getlevel() >= 1) {
    dbg_print(1, "MSG# %3u SEQ# %3u LEN %4u FLAG %2d ", msgCount, seq, static_cast<unsigned>(len),
              flag);
    printType(flag, buf, len);
  }

  WorkCopy hold(this, len);
  void *copy = hold.data();
  memcpy(copy, buf, len);
  unsigned long copyLen = len;
  void *data = copy;

  int r = processEvents(&data, &copyLen, msgCount);
  if (r < 0) return r;
  // This value stands for a swallowed datagram and for a full send; only a short or failed send
  // replaces it.
  ssize_t result = static_cast<ssize_t>(len);
  if (r != eMsgEvent_Swallow) {
    ssize_t sent = sys.send(s, data, copyLen, flags);
    if (sent != static_cast<ssize_t>(copyLen)) result = sent;
  }
  dbg_print(1, "\n");
  return result;
}

ssize_t FaultEngine::recvfrom_Mod(int s, void *buf, unsigned long cap, int flags,
                                  struct sockaddr *src, unsigned int *srcLen) {
  ssize_t n = sys.recvfrom(s, buf, cap, flags, src, srcLen);
  if (dbg_getlevel() >= 1) {
    // An error or an empty receive counts as zero bytes, so the header fields read as zero and old
    // buffer contents are not traced.
    unsigned long got = n > 0 ? static_cast<unsigned long>(n) : 0;
    if (got > cap) got = cap;  // MSG_TRUNC may report more than was stored
    uint32_t seq;
    int flag;
    readHeader(buf, got, &seq, &flag);
    dbg_print(1, "RECV          SEQ# %3u LEN %4u FLAGS %2d ", seq, static_cast<unsigned>(n), flag);
    printType(flag, buf, got);
    // A non-zero sum only adds a mark to the trace; the datagram and the return value reach the
    // caller unchanged.
    if (inetSum(buf, static_cast<int32_t>(got)) != 0) dbg_print(1, " - RECV Corrupted packet");
    dbg_print(1, "\n");
  }
  return n;
}

ssize_t FaultEngine::recv_Mod(int s, void *buf, unsigned long cap, int flags) {
  ssize_t n = sys.recv(s, buf, cap, flags);
  if (dbg_getlevel() >= 1) {
    unsigned long got = n > 0 ? static_cast<unsigned long>(n) : 0;
    // Bounds what the trace reads, not what is returned: with a cap of 100 and a reported length
    // of 1400, 100 bytes are examined and 1400 is returned.
    if (got > cap) got = cap;
    uint32_t seq;
    int flag;
    readHeader(buf, got, &seq, &flag);
    dbg_print(1, "RECV         SEQ# %3u LEN %4u FLAGS %2d ", seq, static_cast<unsigned>(n), flag);
    printType(flag, buf, got);
    if (inetSum(buf, static_cast<int32_t>(got)) != 0) dbg_print(1, "  - RECV Corrupted packet");
    dbg_print(1, "\n");
  }
  return n;
}

}  // namespace vornex
