// The fault engine's handling of datagrams of any length (1 to 70000 bytes)
// through its send and receive hooks, with the system calls replaced by
// fakes (no socket) and events on both chains.
//
// Input: a set-up byte (bit 0 statTally on the standard chain, bit 1 a
// faultDiscard with a list there, bit 2 a faultGarble with a list there,
// bits 3 and 4 a faultDiscard and a faultGarble on the random chain, bit 5
// one more faultDiscard there, bits 6-7 the debug level), a rate byte (0:
// never, 255: always, 254: 2.0, else n/253), a 2-byte seed, the lists (a
// count byte, then one byte per message number) for bits 1 and 2, then up
// to 16 operations:
//   op byte: bits 0-1 sendto_Err, send_Err, recvfrom_Mod, recv_Mod; bits 2-3
//   the size class (up to 16, up to 1500, up to 70000, or a boundary such as
//   7, 1407, 65536); bits 4-5 what the fake call returns (all, short, -1, 0;
//   for receives: what fits, more than fits as with MSG_TRUNC, -1, 0); bit 6
//   make the bytes a valid PDU; bit 7 (receives) no source address wanted.
//   A send then has its size, a byte for how short a short send falls, a
//   fill byte and up to 64 bytes of content; a receive has its capacity, a
//   shape byte (bits 0-1 the datagram's size class, bit 2 a capacity of 0),
//   the datagram's size, a fill byte and up to 64 bytes of content.
//
// Invariants: the caller's buffer is never changed by a send and never
// read or written past its length; the fake send is called at most once,
// with exactly the length given, with bytes that differ from the caller's
// only by whole-byte inversions, one per flip event that may run; nothing is
// sent only when a drop event ran; the result is the length given, or what
// the system returned when it fell short; every send is numbered and
// counted; a receive returns what the system returned and leaves the bytes
// as the system put them. The process-ending paths (null buffer, zero
// length, null destination) are tried once at start-up in child processes.
//
// The engine traces on standard error at debug levels 1 and up, so run with
// -close_fd_mask=2 (run.sh does).

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "checksum.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "libvornex/FaultEngine.h"
#include "libvornex/MsgEvents/faultDiscard.h"
#include "libvornex/MsgEvents/faultGarble.h"
#include "libvornex/MsgEvents/statTally.h"
#include "libvornex/dbg_print.h"
#include "pdu.h"

using namespace vornex;  // the library's internals

namespace {

const size_t kLargest = 70000;

// What the fakes do and saw.
enum eFakeReturn { kAll = 0, kShort = 1, kFail = 2, kZero = 3 };
struct FakeSys {
  int mode = kAll;
  size_t shortBy = 0;
  int calls = 0;
  std::vector<uint8_t> sent;      // bytes handed to send
  std::vector<uint8_t> datagram;  // what a receive delivers
  ssize_t returned = 0;           // what the fake call returned
};
FakeSys s_fake;

ssize_t fakeSendto(int, const void *buf, size_t len, int, const struct sockaddr *, socklen_t) {
  s_fake.calls++;
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  s_fake.sent.assign(b, b + len);
  switch (s_fake.mode) {
    case kShort:
      s_fake.returned = static_cast<ssize_t>(len > s_fake.shortBy ? len - s_fake.shortBy : 0);
      break;
    case kFail:
      errno = EIO;
      s_fake.returned = -1;
      break;
    case kZero:
      s_fake.returned = 0;
      break;
    default:
      s_fake.returned = static_cast<ssize_t>(len);
      break;
  }
  return s_fake.returned;
}

ssize_t fakeSend(int s, const void *buf, size_t len, int flags) {
  return fakeSendto(s, buf, len, flags, nullptr, 0);
}

ssize_t fakeRecvfrom(int, void *buf, size_t cap, int, struct sockaddr *src, socklen_t *srcLen) {
  s_fake.calls++;
  size_t fits = s_fake.datagram.size() < cap ? s_fake.datagram.size() : cap;
  if (s_fake.mode == kFail) {
    errno = EAGAIN;
    s_fake.returned = -1;
    return -1;
  }
  if (s_fake.mode == kZero) {
    s_fake.returned = 0;
    return 0;
  }
  if (fits > 0) memcpy(buf, s_fake.datagram.data(), fits);
  if (src != nullptr && srcLen != nullptr) {
    struct sockaddr_in6 peer;
    memset(&peer, 0, sizeof(peer));
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(4242);
    memcpy(src, &peer, *srcLen < sizeof(peer) ? *srcLen : sizeof(peer));
    *srcLen = sizeof(peer);
  }
  s_fake.returned = static_cast<ssize_t>(s_fake.mode == kShort ? s_fake.datagram.size() : fits);
  return s_fake.returned;
}

ssize_t fakeRecv(int s, void *buf, size_t cap, int flags) {
  return fakeRecvfrom(s, buf, cap, flags, nullptr, nullptr);
}

const FaultEngineSysCalls kFakes = {fakeSendto, fakeSend, fakeRecvfrom, fakeRecv};

size_t readSize(FuzzInput &in, int sizeClass) {
  static const size_t kBoundaries[12] = {1,    2,    6,     7,     8,     11,
                                         1407, 1408, 65535, 65536, 65537, kLargest};
  switch (sizeClass) {
    case 0:
      return in.range(1, 16);
    case 1:
      return in.range(1, 1500);
    case 2:
      return in.range(1, kLargest);
    default:
      return kBoundaries[in.u8() % 12];
  }
}

// The bytes of a datagram: up to 64 from the input, the rest one fill byte
// (large datagrams are about lengths, not content).
std::vector<uint8_t> readBytes(FuzzInput &in, size_t len, bool makePDU) {
  std::vector<uint8_t> b(len, in.u8());
  in.take(b.data(), len < 64 ? len : 64);
  if (makePDU && len >= static_cast<size_t>(kHeaderLen)) {
    b[kChecksumOffset] = 0;
    b[kChecksumOffset + 1] = 0;
    uint16_t sum = in_cksum(b.data(), static_cast<int32_t>(len < kMaxPDU ? len : kMaxPDU));
    memcpy(&b[kChecksumOffset], &sum, 2);
  }
  return b;
}

std::list<uint32_t> readList(FuzzInput &in) {
  std::list<uint32_t> l;
  int count = in.u8() % 8;
  for (int i = 0; i < count; i++) l.push_back(in.u8());
  return l;
}

// Counts the bytes in which `got` differs from `want`, checking that each
// is an inversion. Equal blocks are skipped with memcmp: datagrams are
// large and differences few.
size_t countInversions(const uint8_t *got, const uint8_t *want, size_t len) {
  const size_t kBlock = 512;
  size_t changed = 0;
  for (size_t at = 0; at < len; at += kBlock) {
    size_t n = len - at < kBlock ? len - at : kBlock;
    if (memcmp(got + at, want + at, n) == 0) continue;
    for (size_t i = at; i < at + n; i++) {
      if (got[i] == want[i]) continue;
      fuzzCheck(got[i] == static_cast<uint8_t>(~want[i]),
                "a sent byte changed other than by inversion");
      changed++;
    }
  }
  return changed;
}

bool contains(const std::list<uint32_t> &l, uint32_t n) {
  for (uint32_t v : l) {
    if (v == n) return true;
  }
  return false;
}

// The process-ending argument checks, each in a child of its own.
void checkEndsWithStatusOne(int which) {
  fflush(nullptr);
  pid_t pid = fork();
  fuzzCheck(pid >= 0, "fork");
  if (pid == 0) {
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);
    FaultEngine engine;
    engine.setSysCalls(kFakes);
    uint8_t b[8] = {0};
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof(to));
    const struct sockaddr *dest = reinterpret_cast<const struct sockaddr *>(&to);
    switch (which) {
      case 0:
        engine.sendto_Err(3, nullptr, sizeof(b), 0, dest, sizeof(to));
        break;
      case 1:
        engine.sendto_Err(3, b, 0, 0, dest, sizeof(to));
        break;
      case 2:
        engine.sendto_Err(3, b, sizeof(b), 0, nullptr, 0);
        break;
      case 3:
        engine.send_Err(3, nullptr, sizeof(b), 0);
        break;
      default:
        engine.send_Err(3, b, 0, 0);
        break;
    }
    _exit(0);
  }
  int status = 0;
  fuzzCheck(waitpid(pid, &status, 0) == pid, "waitpid");
  fuzzCheck(WIFEXITED(status) && WEXITSTATUS(status) == 1,
            "a send with a null buffer, zero length or null destination did not end "
            "the process with status 1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  keepReportFd();
  for (int which = 0; which < 5; which++) checkEndsWithStatusOne(which);
  dbg_setlevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  uint8_t setup = in.u8();
  uint8_t rateByte = in.u8();
  long seed = in.u16();
  float rate = rateByte == 0     ? -1.0f
               : rateByte == 255 ? 1.0f
               : rateByte == 254 ? 2.0f
                                 : static_cast<float>(rateByte) / 253.0f;
  bool randomNever = rate < 0;
  bool randomAlways = rate >= 1;

  dbg_setlevel(setup >> 6);
  FaultEngine engine;
  engine.setSysCalls(kFakes);
  engine.setRandSeed(seed);
  engine.setErrorRate(rate);

  statTally *tally = nullptr;
  if (setup & 1) {
    tally = new statTally();
    engine.addMsgEvent_Standard(tally);
  }
  std::list<uint32_t> dropList, flipList;
  bool dropListed = (setup & 2) != 0;
  bool flipListed = (setup & 4) != 0;
  if (dropListed) {
    dropList = readList(in);
    faultDiscard *d = new faultDiscard();
    d->setDropSpecific(dropList);
    engine.addMsgEvent_Standard(d);
  }
  if (flipListed) {
    flipList = readList(in);
    faultGarble *g = new faultGarble();
    g->setFlipSpecific(flipList);
    engine.addMsgEvent_Standard(g);
  }
  int randomDrops = 0;
  int randomFlips = 0;
  if (setup & 8) {
    engine.addMsgEvent_Random(new faultDiscard());
    randomDrops++;
  }
  if (setup & 16) {
    engine.addMsgEvent_Random(new faultGarble());
    randomFlips++;
  }
  if (setup & 32) {
    engine.addMsgEvent_Random(new faultDiscard());
    randomDrops++;
  }
  bool randomRuns = !randomNever && (randomDrops + randomFlips) > 0;

  size_t sends = 0;
  for (int step = 0; step < 16 && !in.empty(); step++) {
    uint8_t op = in.u8();
    int kind = op & 3;
    int sizeClass = (op >> 2) & 3;
    s_fake.mode = (op >> 4) & 3;
    s_fake.calls = 0;
    s_fake.sent.clear();
    bool makePDU = (op & 0x40) != 0;

    if (kind < 2) {
      size_t len = readSize(in, sizeClass);
      s_fake.shortBy = in.u8() % 8 + 1;
      std::vector<uint8_t> orig = readBytes(in, len, makePDU);
      // The caller's buffer, exactly `len` bytes, so any access past it shows.
      std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
      memcpy(buf.get(), orig.data(), len);
      unsigned int countBefore = engine.getMsgCount();
      ssize_t r;
      if (kind == 0) {
        struct sockaddr_in6 to;
        memset(&to, 0, sizeof(to));
        to.sin6_family = AF_INET6;
        r = engine.sendto_Err(3, buf.get(), len, 0, reinterpret_cast<struct sockaddr *>(&to),
                              sizeof(to));
      } else {
        r = engine.send_Err(3, buf.get(), len, 0);
      }
      sends++;
      unsigned int msgNum = engine.getMsgCount();
      fuzzCheck(msgNum == countBefore + 1, "each send is numbered once");
      fuzzCheck(memcmp(buf.get(), orig.data(), len) == 0, "a send changed the caller's buffer");
      fuzzCheck(s_fake.calls <= 1, "the system send was called more than once");
      if (tally != nullptr) fuzzCheck(tally->totalSeen() == sends, "statTally count");

      bool droppedByList = dropListed && contains(dropList, msgNum);
      bool flippedByList = flipListed && contains(flipList, msgNum) && !droppedByList;
      if (s_fake.calls == 0) {
        fuzzCheck(droppedByList || (randomRuns && randomDrops > 0), "swallowed without a drop");
        fuzzCheck(r == static_cast<ssize_t>(len), "a swallowed send reports its full length");
        continue;
      }
      fuzzCheck(!droppedByList, "a listed message was sent");
      fuzzCheck(!(randomAlways && randomFlips == 0 && randomDrops > 0),
                "sent although every random event drops and the rate is 1");
      fuzzCheck(s_fake.sent.size() == len, "the system send got another length than given");
      size_t changed = countInversions(s_fake.sent.data(), orig.data(), len);
      // Flips that may have run, and those that surely did.
      int mayFlip = (flippedByList ? 1 : 0) + (randomRuns && randomFlips > 0 ? 1 : 0);
      int sureFlip =
          (flippedByList ? 1 : 0) + (randomAlways && randomDrops == 0 && randomFlips > 0 ? 1 : 0);
      fuzzCheck(changed <= static_cast<size_t>(mayFlip), "more bytes changed than flips ran");
      if (mayFlip == 1 && sureFlip == 1) fuzzCheck(changed == 1, "a flip changed no byte");
      ssize_t want = s_fake.returned == static_cast<ssize_t>(len) ? static_cast<ssize_t>(len)
                                                                  : s_fake.returned;
      fuzzCheck(r == want, "a send's result");
    } else {
      size_t cap = readSize(in, sizeClass);
      uint8_t shape = in.u8();
      if (shape & 4) cap = 0;
      size_t dlen = readSize(in, shape & 3);
      s_fake.datagram = readBytes(in, dlen, makePDU);
      std::unique_ptr<uint8_t[]> buf(new uint8_t[cap > 0 ? cap : 1]);
      memset(buf.get(), 0x5a, cap > 0 ? cap : 1);
      unsigned int countBefore = engine.getMsgCount();
      ssize_t r;
      if (kind == 2) {
        struct sockaddr_in6 from;
        memset(&from, 0xee, sizeof(from));
        unsigned int fromLen = sizeof(from);
        bool wantSource = (op & 0x80) == 0;
        r = engine.recvfrom_Mod(3, buf.get(), cap, 0,
                                wantSource ? reinterpret_cast<struct sockaddr *>(&from) : nullptr,
                                wantSource ? &fromLen : nullptr);
        if (wantSource && r >= 0 && s_fake.mode != kZero) {
          fuzzCheck(fromLen == sizeof(from) && from.sin6_port == htons(4242),
                    "the sender's address did not come through");
        }
      } else {
        r = engine.recv_Mod(3, buf.get(), cap, 0);
      }
      fuzzCheck(s_fake.calls == 1, "a receive calls the system once");
      fuzzCheck(r == s_fake.returned, "a receive returns what the system returned");
      fuzzCheck(engine.getMsgCount() == countBefore, "a receive is not numbered");
      size_t fits = s_fake.mode == kFail || s_fake.mode == kZero ? 0 : (dlen < cap ? dlen : cap);
      fuzzCheck(fits == 0 || memcmp(buf.get(), s_fake.datagram.data(), fits) == 0,
                "a receive changed the received bytes");
      static const std::vector<uint8_t> untouched(kLargest, 0x5a);
      fuzzCheck(memcmp(buf.get() + fits, untouched.data(), cap - fits) == 0,
                "a receive wrote past what was received");
    }
  }
  dbg_setlevel(0);
  return 0;
}
