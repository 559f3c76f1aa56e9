// PDUs and the connection record: building and printing PDUs, and sending,
// receiving and waiting for them over one UDP conversation with one peer.

#ifndef VORNEX_APPLICATION_H_
#define VORNEX_APPLICATION_H_

#include <netinet/in.h>

#include <cstdint>

#include "pdu.h"

static const int kConnServer = 1;
static const int kConnClient = 2;

struct connection {
  int kind;                     // 1 server side, 2 client side (openSocket looks at it)
  int socketNumber;             // -1 for none
  int portNumber;               // server: port to bind; client: server's port
  char *hostname;               // client side: the server's host name
  struct sockaddr_in6 srcAddr;  // the peer: destination of every send
  int addrLen;                  // in/out length for receives; 28 when set up
  uint32_t seq;                 // sequence number of the next PDU sent
  uint8_t sendBuf[kMaxPDU];
  uint8_t recvBuf[kMaxPDU];
  int sendLen;
  int recvLen;
  flag_t sendFlag;
  flag_t recvFlag;
  uint8_t *sendData;
  uint8_t *recvData;
  // Once set, only datagrams from srcAddr are accepted; others are dropped
  // like corrupt ones and do not change where replies go.
  int peerLocked;
};

typedef int (*timeout_cb)(struct connection *conn);

// Builds a PDU in pduBuffer (at least 7 + payloadLen bytes) and returns its
// length. A negative payloadLen keeps the buffer's sequence number and makes
// a 7-byte PDU; flag 0 keeps the buffer's flag byte.
int createPDU(uint8_t *pduBuffer, uint32_t sequenceNumber, flag_t flag, uint8_t *payload,
              int payloadLen);

// Prints a description of the PDU on standard output, without a line end.
void printPDU(uint8_t *aPDU, int pduLength);

// Opens the connection's socket (toward `hostname` for the client kind),
// adds it to the poll set and closes the one it replaces. Returns it.
int openSocket(struct connection *conn);

// Builds and sends a PDU to srcAddr; flag 0 with a negative payloadLen sends
// sendBuf again unchanged. Returns the sequence number now in sendBuf.
int sendPDUWithSeq(struct connection *conn, uint32_t seq, flag_t flag, uint8_t *payload,
                   int payloadLen);
// sendPDUWithSeq with conn->seq; callers add 1 to seq after each send.
int sendPDU(struct connection *conn, flag_t flag, uint8_t *payload, int payloadLen);

// Checks a datagram of `n` bytes (as received, n may exceed kMaxPDU) at
// `pdu`: returns its sequence number and sets the flag and the payload's
// place and length, or returns -1 for one too long, too short or failing
// its checksum (the outputs are then left alone).
int pdu_parse(uint8_t *pdu, int n, flag_t *flag, uint8_t **buf, int *len);

// Receives one datagram. Returns its sequence number (host order), or -1 for
// a corrupt datagram, one shorter than a header, or one from another peer
// on a locked connection; the outputs are then left alone. *buf points into
// conn->recvBuf until the next receive.
int recvPDU(struct connection *conn, flag_t *flag, uint8_t **buf, int *len);

// Sends the header of the last PDU again with flag 7. Returns 0.
int resendLast(struct connection *conn);

// Waits for a valid PDU: one wait when timeout > 9999 ms, else up to nine,
// calling fn (if given) after each timed-out wait; a non-zero result of fn
// ends the wait with that value. Returns 0 when a PDU came, -1 when the waits
// ran out.
int mustRecv(struct connection *conn, flag_t *flag, uint8_t **buf, int *len, int timeout,
             timeout_cb fn);

#endif  // VORNEX_APPLICATION_H_
