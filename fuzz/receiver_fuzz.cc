// The selective-reject receiver fed a sequence of datagrams decoded from the
// input, and the reorder buffer driven directly, each checked against a
// reference model in the same run.
//
// Input: one mode byte; bit 0 clear drives the receiver, set the buffer.
//
// Receiver: window size (1 byte, 1..16), largest payload (2 bytes, 0..1400),
// slot slack (1 byte: the buffer size is the largest payload - 2 .. + 2, so
// some payloads do not fit a slot), then one op byte per datagram (low four
// bits the kind, high four bits pick the data flag) with its arguments. The
// payload of data PDU n is a fixed function of n. Each datagram goes through
// the real receive path (recvPDU over the in-memory wire) and then one pass
// of the receiver; a flushing pass takes no datagram, as in the server.
// Invariants after every pass:
//   - the bytes written are the true payloads of 0 .. expected - 1, in order;
//   - replies go out on the wire as valid 11-byte RR/SREJ PDUs numbered on
//     from the file-name response, and carry `expected`;
//   - the number and kind of replies and the next state follow the
//     receiver's transition table;
//   - state, expected, highest and the buffer's contents equal those of a
//     reference receiver built on the reference buffer (ref_queue.h).
//
// Buffer: slot count (1 byte, 0..12), slot size (1 byte, 0..64), then one op
// byte per buffer operation with its arguments; after each the buffer is
// compared with the model.

#include <cstdint>
#include <cstring>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "fuzz/fake_wire.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/ref_queue.h"
#include "pdu.h"
#include "queue.h"
#include "receiver.h"

namespace {

// Datagram kinds, the low four bits of an op byte.
enum : uint8_t {
  kNearExpected = 0,  // 0..4 and 14, 15: a data PDU at expected - 1 .. + window + 2
  kAtExpected = 5,
  kFarAhead = 6,   // expected + up to 65535
  kDuplicate = 7,  // a sequence number delivered before
  kCorrupt = 8,    // a data PDU with one byte changed
  kShort = 9,      // 0 to 6 bytes; with flag bits odd, a checksum of 0
  kOversize = 10,  // a data PDU with bytes appended (cut at 1407)
  kEof = 11,
  kHighSeq = 12,  // a sequence number of 2^31 or more
  kAnySeq = 13,   // any sequence number below 2^31
};

// Data flags: anything but 10 (EOF) is data in this phase.
const flag_t kDataFlags[16] = {
    FLAG_DATA, FLAG_RESENT, FLAG_TIMEOUT_RESENT, FLAG_DATA2, FLAG_RESENT2, FLAG_TIMEOUT_RESENT2,
    0,         FLAG_FNAME,  FLAG_FNAME_RESP,     FLAG_RR,    FLAG_SREJ,    FLAG_EOF_ACK,
    255,       FLAG_SETUP,  FLAG_SETUP_RESP,     12};

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// The true payload of data PDU n: its length and bytes depend on n alone,
// and it starts with n itself, so a payload under another number shows.
std::vector<uint8_t> truePayload(uint32_t n, int maxPayload) {
  // Bytes are cut from a fixed noise table at an offset set by n.
  static uint8_t s_noise[4096 + kMaxPayload];
  static bool s_ready = false;
  if (!s_ready) {
    for (size_t i = 0; i < sizeof(s_noise); i++) s_noise[i] = static_cast<uint8_t>(mix(i));
    s_ready = true;
  }
  size_t len = mix(n) % static_cast<uint32_t>(maxPayload + 1);
  const uint8_t *from = s_noise + mix(n ^ 0x9e3779b9U) % 4096;
  std::vector<uint8_t> p(from, from + len);
  uint8_t be[4];
  EncodeFixed32BE(be, n);
  for (size_t i = 0; i < len && i < 4; i++) p[i] = be[i];
  return p;
}

std::vector<uint8_t> makePDU(uint32_t seq, flag_t flag, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> pdu(kHeaderLen + payload.size());
  EncodeFixed32BE(&pdu[kSeqOffset], seq);
  pdu[kFlagOffset] = flag;
  if (!payload.empty()) memcpy(&pdu[kHeaderLen], payload.data(), payload.size());
  uint16_t sum = in_cksum(pdu.data(), static_cast<int32_t>(pdu.size()));
  memcpy(&pdu[kChecksumOffset], &sum, 2);
  return pdu;
}

struct Reply {
  flag_t flag;
  uint32_t value;
};

// The receiver as its transition table describes it, over the model buffer.
struct RefReceiver {
  RefReceiver(uint32_t window, int slotBytes) : buffer(window, slotBytes) {}

  uint8_t state = eRecv_InOrder;
  uint32_t expected = 0;
  uint32_t highest = 0;
  RefQueue buffer;
  std::vector<Reply> replies;

  // Returns true for an EOF.
  bool pass(int seq, flag_t flag, const uint8_t *data, int len) {
    replies.clear();
    if (state == eRecv_Flushing) {
      flush();
      return false;
    }
    if (seq < 0) return false;
    if (flag == FLAG_EOF) return true;
    uint32_t s = static_cast<uint32_t>(seq);
    if (state == eRecv_InOrder) {
      if (s == expected) {
        highest = s;
        expected++;
        replies.push_back({FLAG_RR, expected});
      } else if (s > expected) {
        buffer.start(expected);
        buffer.put(s, data, len);
        highest = s;
        replies.push_back({FLAG_SREJ, expected});
        state = eRecv_Buffering;
      } else {
        replies.push_back({FLAG_RR, expected});
      }
    } else if (s == expected) {
      if (!buffer.empty() && buffer.head == s) buffer.dequeue(nullptr);
      expected++;
      state = eRecv_Flushing;
    } else if (s < expected) {
      replies.push_back({FLAG_RR, expected});
    } else {
      buffer.put(s, data, len);
      highest = s;
    }
    return false;
  }

  void flush() {
    bool stoppedAtGap = false;
    RefSlot slot;
    for (;;) {
      int position = buffer.dequeue(&slot);
      if (position == -1) break;
      if (static_cast<uint32_t>(position) != expected || slot.gap) {
        stoppedAtGap = slot.gap;
        break;
      }
      expected++;
    }
    if (expected < highest && stoppedAtGap) {
      replies.push_back({FLAG_SREJ, expected});
      replies.push_back({FLAG_RR, expected});
      state = eRecv_Buffering;
    } else {
      replies.push_back({FLAG_RR, expected});
      state = eRecv_InOrder;
    }
  }
};

// What the receiver's callbacks see.
struct Sink {
  struct connection *conn;
  int maxPayload;
  uint32_t written;  // data PDUs written so far
};

bool writeData(void *ctx, const uint8_t *data, int len) {
  Sink *sink = static_cast<Sink *>(ctx);
  std::vector<uint8_t> want = truePayload(sink->written, sink->maxPayload);
  fuzzCheck(len == static_cast<int>(want.size()), "written payload has the wrong length");
  fuzzCheck(len == 0 || memcmp(data, want.data(), want.size()) == 0,
            "written payload is not the next one of the file");
  sink->written++;
  return true;
}

// As the server's data state does: one PDU under the connection's number.
void sendReply(void *ctx, flag_t flag, uint32_t value) {
  Sink *sink = static_cast<Sink *>(ctx);
  uint8_t seqBuf[4];
  EncodeFixed32BE(seqBuf, value);
  sendPDU(sink->conn, flag, seqBuf, 4);
  sink->conn->seq++;
}

// Reads the replies of one pass off the wire.
std::vector<Reply> takeReplies(uint32_t *wireSeq) {
  std::vector<Reply> out;
  for (const std::vector<uint8_t> &d : fakeWire_sent()) {
    fuzzCheck(d.size() == static_cast<size_t>(kHeaderLen + 4), "a reply is not 11 bytes");
    fuzzCheck(in_cksum(d.data(), static_cast<int32_t>(d.size())) == 0, "a reply's checksum");
    fuzzCheck(DecodeFixed32BE(&d[kSeqOffset]) == *wireSeq, "replies are not numbered in turn");
    (*wireSeq)++;
    out.push_back({d[kFlagOffset], DecodeFixed32BE(&d[kHeaderLen])});
  }
  fakeWire_clearSent();
  return out;
}

// The transition table, checked on its own terms.
void checkTable(uint8_t before, uint32_t expBefore, int seq, bool eof,
                const std::vector<Reply> &replies, const receiver_t &r) {
  for (const Reply &rep : replies) {
    fuzzCheck(rep.flag == FLAG_RR || rep.flag == FLAG_SREJ, "a reply is neither RR nor SREJ");
    fuzzCheck(rep.value == r.expected, "a reply does not carry expected");
  }
  if (before == eRecv_Flushing) {
    bool toInOrder = replies.size() == 1 && replies[0].flag == FLAG_RR && r.state == eRecv_InOrder;
    bool toBuffering = replies.size() == 2 && replies[0].flag == FLAG_SREJ &&
                       replies[1].flag == FLAG_RR && r.state == eRecv_Buffering;
    fuzzCheck(toInOrder || toBuffering, "a flushing pass ends with RR, or SREJ and RR");
    fuzzCheck(r.expected >= expBefore, "expected went back");
    return;
  }
  if (seq < 0 || eof) {
    fuzzCheck(replies.empty(), "a reply to a dropped datagram or an EOF");
    fuzzCheck(r.state == before && r.expected == expBefore, "a dropped datagram changed state");
    return;
  }
  uint32_t s = static_cast<uint32_t>(seq);
  if (before == eRecv_InOrder) {
    fuzzCheck(replies.size() == 1, "in order, a data PDU gets exactly one reply");
    if (s == expBefore) {
      fuzzCheck(
          replies[0].flag == FLAG_RR && r.expected == expBefore + 1 && r.state == eRecv_InOrder,
          "the expected PDU is written and acknowledged");
    } else if (s > expBefore) {
      fuzzCheck(
          replies[0].flag == FLAG_SREJ && r.expected == expBefore && r.state == eRecv_Buffering,
          "a gap is answered with SREJ and opens buffering");
    } else {
      fuzzCheck(replies[0].flag == FLAG_RR && r.expected == expBefore && r.state == eRecv_InOrder,
                "an old PDU is answered with RR");
    }
    return;
  }
  if (s == expBefore) {
    fuzzCheck(replies.empty() && r.expected == expBefore + 1 && r.state == eRecv_Flushing,
              "the missing PDU is written silently and flushing follows");
  } else if (s < expBefore) {
    fuzzCheck(replies.size() == 1 && replies[0].flag == FLAG_RR && r.state == eRecv_Buffering &&
                  r.expected == expBefore,
              "an old PDU while buffering is answered with RR");
  } else {
    fuzzCheck(replies.empty() && r.state == eRecv_Buffering && r.expected == expBefore,
              "a PDU above the gap is buffered silently");
  }
}

// Builds the next datagram from the input.
std::vector<uint8_t> nextDatagram(FuzzInput &in, const receiver_t &r, uint32_t window,
                                  int maxPayload, const std::vector<uint32_t> &history) {
  uint8_t op = in.u8();
  uint8_t kind = op & 0x0f;
  flag_t flag = kDataFlags[op >> 4];
  uint32_t seq = r.expected;
  switch (kind) {
    case kAtExpected:
      break;
    case kFarAhead:
      seq = r.expected + in.u16();
      break;
    case kDuplicate:
      if (!history.empty()) seq = history[in.u8() % history.size()];
      break;
    case kCorrupt: {
      seq += in.range(0, window);
      std::vector<uint8_t> pdu = makePDU(seq, flag, truePayload(seq, maxPayload));
      size_t at = in.u16() % pdu.size();
      pdu[at] ^= static_cast<uint8_t>(in.u8() | 1);
      return pdu;
    }
    case kShort: {
      std::vector<uint8_t> d(in.range(0, kHeaderLen - 1));
      in.take(d.data(), d.size());
      if ((op & 0x10) != 0 && d.size() >= 2) {
        d[0] = 0;
        d[1] = 0;
        uint16_t sum = in_cksum(d.data(), static_cast<int32_t>(d.size()));
        memcpy(&d[0], &sum, 2);
      }
      return d;
    }
    case kOversize: {
      seq += in.range(0, window);
      std::vector<uint8_t> pdu = makePDU(seq, flag, truePayload(seq, maxPayload));
      pdu.resize(pdu.size() + in.u16() % 3000, in.u8());
      return pdu;
    }
    case kEof: {
      std::vector<uint8_t> junk(in.range(0, 8), 0);
      return makePDU(in.u32(), FLAG_EOF, junk);
    }
    case kHighSeq:
      seq = in.u32() | 0x80000000U;
      break;
    case kAnySeq:
      seq = in.u32() & 0x7fffffffU;
      break;
    default: {
      int delta = static_cast<int>(in.range(0, window + 3)) - 1;
      seq = delta < 0 && r.expected == 0 ? 0 : r.expected + delta;
      break;
    }
  }
  if (seq >= 0x80000000U && kind != kHighSeq) seq &= 0x7fffffffU;
  return makePDU(seq, flag, truePayload(seq, maxPayload));
}

void runReceiver(FuzzInput &in) {
  uint32_t window = in.range(1, 16);
  int maxPayload = static_cast<int>(in.range(0, kMaxPayload));
  int slotBytes = maxPayload + static_cast<int>(in.range(0, 4)) - 2;
  if (slotBytes < 0) slotBytes = 0;

  queue_t buffer;
  queue_init(&buffer, window, static_cast<uint16_t>(slotBytes));
  receiver_t r;
  receiver_init(&r, &buffer);
  RefReceiver ref(window, slotBytes);

  struct connection conn;
  memset(&conn, 0, sizeof(conn));
  conn.kind = kConnServer;
  conn.socketNumber = 3;
  conn.addrLen = static_cast<int>(sizeof(conn.srcAddr));
  conn.seq = 1;  // the file-name response went out as 0
  uint32_t wireSeq = 1;
  Sink sink = {&conn, maxPayload, 0};
  receiverIO io = {writeData, sendReply, &sink};
  fakeWire_clearSent();

  std::vector<uint32_t> history;
  for (int step = 0; step < 4096; step++) {
    uint8_t before = r.state;
    uint32_t expBefore = r.expected;
    int seq = 0;
    flag_t flag = 0;
    uint8_t *data = nullptr;
    int len = 0;
    if (receiver_wantsPDU(&r)) {
      if (in.empty()) break;
      std::vector<uint8_t> d = nextDatagram(in, r, window, maxPayload, history);
      fakeWire_queue(d.data(), d.size());
      seq = recvPDU(&conn, &flag, &data, &len);
      size_t got = d.size() < static_cast<size_t>(kMaxPDU) ? d.size() : kMaxPDU;
      bool valid = got >= static_cast<size_t>(kHeaderLen) &&
                   in_cksum(d.data(), static_cast<int32_t>(got)) == 0;
      fuzzCheck(seq == (valid ? static_cast<int>(DecodeFixed32BE(d.data())) : -1),
                "recvPDU's verdict on a datagram");
      if (valid) {
        fuzzCheck(len == static_cast<int>(got) - kHeaderLen && flag == d[kFlagOffset],
                  "recvPDU's payload length or flag");
      }
      if (seq >= 0 && flag != FLAG_EOF) {
        // Bytes appended to a whole PDU may keep the checksum right; such a
        // datagram tells a different payload for its number, so it is not
        // part of the file this run sends.
        std::vector<uint8_t> want = truePayload(static_cast<uint32_t>(seq), maxPayload);
        if (len != static_cast<int>(want.size()) ||
            (len > 0 && memcmp(data, want.data(), want.size()) != 0)) {
          continue;
        }
        history.push_back(static_cast<uint32_t>(seq));
      }
    }
    int result = receiver_pass(&r, seq, flag, data, len, &io);
    bool refEof = ref.pass(seq, flag, data, len);
    fuzzCheck((result == eRecvPass_EOF) == refEof, "EOF seen differently from the model");
    fuzzCheck(refEof == (before != eRecv_Flushing && seq >= 0 && flag == FLAG_EOF),
              "an EOF ends the data phase, nothing else does");
    std::vector<Reply> replies = takeReplies(&wireSeq);
    checkTable(before, expBefore, seq, refEof, replies, r);
    fuzzCheck(sink.written == r.expected, "PDUs written differ from expected");
    fuzzCheck(r.state == ref.state && r.expected == ref.expected && r.highest == ref.highest,
              "receiver state differs from the model");
    fuzzCheck(replies.size() == ref.replies.size(), "reply count differs from the model");
    for (size_t i = 0; i < replies.size(); i++) {
      fuzzCheck(replies[i].flag == ref.replies[i].flag && replies[i].value == ref.replies[i].value,
                "a reply differs from the model");
    }
    compareQueue(&buffer, ref.buffer);
    if (result == eRecvPass_EOF) break;
  }
  queue_free(&buffer);
}

// A payload for a buffer operation: -1 (gap) up to two bytes over the slot.
std::vector<uint8_t> opPayload(FuzzInput &in, int slotBytes, int *len) {
  *len = static_cast<int>(in.range(0, static_cast<uint32_t>(slotBytes) + 3)) - 1;
  std::vector<uint8_t> p(*len > 0 ? *len : 0);
  uint8_t fill = in.u8();
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(fill + i);
  return p;
}

void runBuffer(FuzzInput &in) {
  uint32_t slots = in.range(0, 12);
  int slotBytes = static_cast<int>(in.range(0, 64));
  queue_t q;
  queue_init(&q, slots, static_cast<uint16_t>(slotBytes));
  RefQueue m(slots, slotBytes);
  // Positions stay below 2^30: far from where an int result turns negative.
  const uint32_t kLimit = 1u << 30;

  for (int step = 0; step < 4096 && !in.empty(); step++) {
    uint8_t op = in.u8();
    switch (op % 10) {
      case 0: {
        int len;
        std::vector<uint8_t> p = opPayload(in, slotBytes, &len);
        int want = m.enqueue(p.data(), len);
        fuzzCheck(circular_enqueue(&q, p.data(), len) == want, "circular_enqueue result");
        break;
      }
      case 1:
      case 2: {
        // Both outputs, data only, length only, or none.
        int which = op % 10 == 1 ? 0 : 1 + in.u8() % 3;
        RefSlot slot;
        int want = m.dequeue(&slot);
        uint8_t *data = nullptr;
        int len = -7;
        int got = circular_dequeue(&q, which == 0 || which == 1 ? &data : nullptr,
                                   which == 0 || which == 2 ? &len : nullptr);
        fuzzCheck(got == want, "circular_dequeue position");
        if (which == 0 && want != -1) {
          int wantLen = slot.gap ? -1 : static_cast<int>(slot.bytes.size());
          fuzzCheck(len == wantLen, "circular_dequeue length");
          fuzzCheck(wantLen <= 0 || memcmp(data, slot.bytes.data(), slot.bytes.size()) == 0,
                    "circular_dequeue bytes");
        } else {
          fuzzCheck(data == nullptr && len == -7, "circular_dequeue wrote an output not asked");
        }
        break;
      }
      case 3: {
        // At head (-1), at a held position, or anywhere (only memory safety
        // and the result can be checked there).
        uint8_t how = in.u8();
        int at = -1;
        if (how % 3 == 1) at = static_cast<int>(m.head + in.u8() % (m.tail - m.head + 1));
        if (how % 3 == 2) at = static_cast<int>(in.u32() % kLimit);
        uint8_t *data = nullptr;
        int len = -7;
        int got = circular_peek(&q, at, (how & 4) != 0 ? &data : nullptr,
                                (how & 8) != 0 ? &len : nullptr);
        fuzzCheck(got == (m.empty() ? -1 : static_cast<int>(m.head)), "circular_peek result");
        if (m.empty()) {
          fuzzCheck(data == nullptr && len == -7, "circular_peek wrote outputs while empty");
        } else {
          fuzzCheck(((how & 4) != 0) == (data != nullptr), "circular_peek data output");
          fuzzCheck(((how & 8) != 0) == (len != -7), "circular_peek length output");
        }
        uint32_t pos = at < 0 ? m.head : static_cast<uint32_t>(at);
        auto it = m.held.find(pos);
        if (!m.empty() && (how & 8) != 0 && it != m.held.end()) {
          int wantLen = it->second.gap ? -1 : static_cast<int>(it->second.bytes.size());
          fuzzCheck(len == wantLen, "circular_peek length");
          if ((how & 4) != 0 && wantLen > 0) {
            fuzzCheck(memcmp(data, it->second.bytes.data(), it->second.bytes.size()) == 0,
                      "circular_peek bytes");
          }
        }
        break;
      }
      case 4: {
        uint8_t how = in.u8();
        uint32_t seq = (how & 1) != 0 ? in.u32() % kLimit : m.tail + in.u8() % 16;
        if (seq >= kLimit) seq = 0;
        m.start(seq);
        fuzzCheck(buffer_start(&q, seq) == 0, "buffer_start result");
        break;
      }
      case 5:
      case 6: {
        uint8_t how = in.u8();
        uint32_t seq;
        if ((how & 7) == 0) {
          seq = in.u32() % kLimit;
        } else {
          int delta = static_cast<int>(in.range(0, 3 * slots + 6)) - 3;
          seq = delta < 0 && m.head < 3 ? m.head : m.head + delta;
        }
        if (seq >= kLimit) seq = m.head;
        int len;
        std::vector<uint8_t> p = opPayload(in, slotBytes, &len);
        int want = m.put(seq, p.data(), len);
        fuzzCheck(buffer_put(&q, seq, p.data(), len) == want, "buffer_put result");
        break;
      }
      case 7:
        fuzzCheck(window_closed(&q) == (m.tail == m.head + m.cap ? 1 : 0), "window_closed");
        fuzzCheck(window_lower(&q) == static_cast<int>(m.head), "window_lower");
        fuzzCheck(window_current(&q) == static_cast<int>(m.tail), "window_current");
        fuzzCheck(window_upper(&q) == static_cast<int>(m.head + m.cap), "window_upper");
        break;
      case 8: {
        uint32_t to = m.head + in.u8() % (m.tail - m.head + 3);
        fuzzCheck(window_slide(&q, to) == m.slide(to), "window_slide result");
        break;
      }
      default: {
        int delta = static_cast<int>(in.u8() % (m.tail - m.head + 3)) - 1;
        if (delta < 0 && m.head == 0) delta = 0;
        uint32_t at = m.head + delta;
        int want = m.head <= at && at <= m.tail ? 0 : -1;
        fuzzCheck(window_peek(&q, at) == want, "window_peek");
        break;
      }
    }
    compareQueue(&q, m);
  }
  queue_free(&q);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fakeWire_install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  if ((in.u8() & 1) == 0) {
    runReceiver(in);
  } else {
    runBuffer(in);
  }
  return 0;
}
