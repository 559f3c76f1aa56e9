/*
 * Builds, sends, receives and checks PDUs over a UDP socket, keeping all state in the caller's
 * connection record. Sends go through createPDU into sendBuf, which keeps the last PDU so that it
 * can be repeated. Receives go through recvPDU, which checks the sender, and pdu_parse, which
 * checks the bytes. mustRecv adds deadlines and a timeout callback on top. openSocket must run
 * before the first send or receive.
 */
#include "application.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "checksum.h"
#include "failfast.h"
#include "networks.h"
#include "util/monoclock.h"
#include "waitset.h"

int createPDU(uint8_t *pduBuffer, uint32_t sequenceNumber, flag_t flag, uint8_t *payload,
              int payloadLen) {
  if (payloadLen >= 0) EncodeFixed32BE(pduBuffer + kSeqOffset, sequenceNumber);
  // The checksum covers its own field, so the sum left by an earlier PDU in a reused buffer must
  // be zeroed first.
  pduBuffer[kChecksumOffset] = 0;
  pduBuffer[kChecksumOffset + 1] = 0;
  if (flag != 0) pduBuffer[kFlagOffset] = flag;
  if (payloadLen > 0) memcpy(pduBuffer + kHeaderLen, payload, static_cast<size_t>(payloadLen));
  int length = kHeaderLen + (payloadLen > 0 ? payloadLen : 0);
  uint16_t sum = in_cksum(pduBuffer, length);
  memcpy(pduBuffer + kChecksumOffset, &sum, 2);
  return length;
}

void printPDU(uint8_t *aPDU, int pduLength) {
  uint16_t sum = in_cksum(aPDU, pduLength);
  if (sum != 0) {
    printf("  Error: Invalid Checksum (%u)\n", static_cast<unsigned>(sum));
    return;
  }
  // Header bytes beyond pduLength count as zero.
  size_t len = static_cast<size_t>(pduLength);
  printf("  Seq: %08x ", DecodeFixed32BEBounded(aPDU, len, kSeqOffset));
  printf("Flag: %u ", len > static_cast<size_t>(kFlagOffset) ? aPDU[kFlagOffset] : 0u);
}

int openSocket(struct connection *conn) {
  int s;
  if (conn->kind == kConnClient) {
    s = setupUdpClientToServer(&conn->srcAddr, conn->hostname, conn->portNumber);
  } else {
    s = safeUdpSocket();
  }
  addToPollSet(s);
  // The new socket was opened while the old one was still open, so their descriptor numbers differ
  // and removing the old one cannot hit the new.
  if (conn->socketNumber != -1) {
    close(conn->socketNumber);
    removeFromPollSet(conn->socketNumber);
  }
  conn->socketNumber = s;
  return s;
}

int sendPDUWithSeq(struct connection *conn, uint32_t seq, flag_t flag, uint8_t *payload,
                   int payloadLen) {
  int length = conn->sendLen;
  // An unchanged repeat takes its length from sendLen, so it needs an earlier send on this
  // connection.
  if (!(flag == 0 && payloadLen < 0))
    length = createPDU(conn->sendBuf, seq, flag, payload, payloadLen);
  conn->sendLen = safeSendto(conn->socketNumber, conn->sendBuf, length, 0,
                             reinterpret_cast<struct sockaddr *>(&conn->srcAddr),
                             static_cast<int>(sizeof(struct sockaddr_in6)));
  // Read from the buffer because a negative payloadLen ignores seq: after PDU 11, a header resend
  // with seq 12 returns 11.
  return static_cast<int>(DecodeFixed32BE(conn->sendBuf + kSeqOffset));
}

int sendPDU(struct connection *conn, flag_t flag, uint8_t *payload, int payloadLen) {
  return sendPDUWithSeq(conn, conn->seq, flag, payload, payloadLen);
}

static bool samePeer(const struct sockaddr_in6 *a, const struct sockaddr_in6 *b) {
  return a->sin6_family == b->sin6_family && a->sin6_port == b->sin6_port &&
         memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
}

int pdu_parse(uint8_t *pdu, int n, flag_t *flag, uint8_t **buf, int *len) {
  // Tested before the checksum, since summing n bytes would read past a kMaxPDU buffer.
  if (n > kMaxPDU) return -1;
  if (in_cksum(pdu, n) != 0) return -1;
  if (n < kHeaderLen) return -1;
  *flag = pdu[kFlagOffset];
  *buf = pdu + kHeaderLen;
  *len = n - kHeaderLen;
  return static_cast<int>(DecodeFixed32BE(pdu + kSeqOffset));
}

int recvPDU(struct connection *conn, flag_t *flag, uint8_t **buf, int *len) {
  struct sockaddr_in6 from;
  memset(&from, 0, sizeof(from));
  int fromLen = static_cast<int>(sizeof(from));
  // MSG_TRUNC makes the call report a longer datagram's true length; one
  // that does not fit the buffer is corrupt, never taken cut short.
  int n = safeRecvfrom(conn->socketNumber, conn->recvBuf, kMaxPDU, MSG_TRUNC,
                       reinterpret_cast<struct sockaddr *>(&from), &fromLen);
  // Must come before srcAddr is overwritten, or a stranger would become the destination of
  // replies.
  if (conn->peerLocked && !samePeer(&from, &conn->srcAddr)) return -1;
  conn->srcAddr = from;
  conn->addrLen = fromLen;
  // recvLen counts the bytes really stored, while pdu_parse gets the true n so it can reject an
  // oversized datagram.
  conn->recvLen = n < kMaxPDU ? n : kMaxPDU;
  return pdu_parse(conn->recvBuf, n, flag, buf, len);
}

int resendLast(struct connection *conn) {
  // The 0 returned below lets mustRecv go on waiting when this is its fn.
  sendPDU(conn, FLAG_TIMEOUT_RESENT, nullptr, -1);
  return 0;
}

// The shared clock in milliseconds, signed for deadlines that may lie behind.
static int64_t monotonicMs() { return static_cast<int64_t>(MonoMs()); }

int mustRecv(struct connection *conn, flag_t *flag, uint8_t **buf, int *len, int timeout,
             timeout_cb fn) {
  // With a timeout of 1000 and a silent peer, fn runs nine times, also after the last wait, and -1
  // follows after about nine seconds.
  int waits = timeout > 9999 ? 1 : 9;
  int timedOut = 0;
  // A datagram that is not taken (corrupt, short, from a stranger) does not
  // count as a wait, nor does it restart one: the wait goes on to its end.
  int64_t end = monotonicMs() + timeout;
  while (timedOut < waits) {
    int64_t left = end - monotonicMs();
    if (left < 0) left = 0;
    if (left == 0 || pollCall(static_cast<int>(left)) == -1) {
      if (monotonicMs() < end) continue;  // a signal ended the wait early
      if (fn != nullptr) {
        int r = fn(conn);
        if (r != 0) return r;
      }
      timedOut++;
      // Measured after fn returns, so time spent there does not shorten the next wait.
      end = monotonicMs() + timeout;
      continue;
    }
    if (recvPDU(conn, flag, buf, len) != -1) return 0;
  }
  return -1;
}
