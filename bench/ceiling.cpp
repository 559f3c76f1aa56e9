// The ceiling for this protocol on this machine: a minimal sender and
// receiver of the same shape (1407-byte datagrams, a window of 64, one
// 11-byte acknowledgement per datagram). The receiver does poll, recvfrom,
// write and sendto per datagram and nothing else. No fault injection, no
// trace; loss is recovered by a go-back-N resend after a quiet 200 ms.
//
//   ceiling recv OUTFILE            prints "PORT n", then receives one file
//   ceiling send FILE PORT [WINDOW]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Bytes 0 to 3 hold the sequence number, 4 and 5 are sent as zero in data and acknowledgements,
// and 6 is the flag. An acknowledgement adds a 4-byte number after the header, hence 7 + 4 = 11
// bytes.
static const int kHeader = 7;
static const int kPayload = 1400;
static const uint8_t kData = 3;
static const uint8_t kEof = 10;

// Most significant byte first, whatever the machine's order: 0x01020304 is stored as 01 02 03 04.
static void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

static uint32_t get32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

static int receiver(const char *outPath) {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return 1;
  socklen_t alen = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &alen);
  printf("PORT %d\n", ntohs(a.sin6_port));
  // Without the flush the line could sit in the buffer when stdout is a pipe, and whoever starts
  // the sender would wait for the port.
  fflush(stdout);
  int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return 1;
  uint32_t expected = 0;
  uint8_t buf[kHeader + kPayload];
  uint8_t ack[11];
  for (;;) {
    struct pollfd pfd = {s, POLLIN, 0};
    // Ten seconds without a datagram end the run as failed, the wait for the first one included.
    if (poll(&pfd, 1, 10000) <= 0) return 1;
    struct sockaddr_in6 from;
    socklen_t flen = sizeof(from);
    ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < kHeader) continue;
    uint32_t seq = get32(buf);
    // The sender sends this only once all its data is acknowledged, so nothing is left to write.
    if (buf[6] == kEof) {
      put32(ack, 0);
      ack[6] = kEof;
      sendto(s, ack, kHeader, 0, reinterpret_cast<sockaddr *>(&from), flen);
      close(out);
      return 0;
    }
    // Only the next datagram in order is written. With 5 expected, an arriving 7 is dropped, and
    // its acknowledgement still carries 5 as the number wanted next.
    if (seq == expected) {
      if (write(out, buf + kHeader, static_cast<size_t>(n - kHeader)) < 0) return 1;
      expected++;
    }
    put32(ack, seq);
    ack[4] = ack[5] = 0;
    ack[6] = 5;
    put32(ack + 7, expected);
    sendto(s, ack, sizeof(ack), 0, reinterpret_cast<sockaddr *>(&from), flen);
  }
}

static int sender(const char *path, int port, uint32_t window) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return 1;
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + got);
  fclose(f);
  // Rounded up: 1401 bytes make 2 datagrams. An empty file makes 0, which skips the data loop and
  // goes straight to the end marker.
  uint32_t total = static_cast<uint32_t>((data.size() + kPayload - 1) / kPayload);

  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  // Connecting fixes the destination for send and makes the kernel pass on only datagrams from
  // that address.
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return 1;

  uint8_t pdu[kHeader + kPayload];
  auto sendOne = [&](uint32_t seq) {
    size_t off = static_cast<size_t>(seq) * kPayload;
    // The last datagram may be short: of 3000 bytes, number 2 starts at 2800 and carries 200.
    size_t len = data.size() - off < static_cast<size_t>(kPayload) ? data.size() - off : kPayload;
    put32(pdu, seq);
    pdu[4] = pdu[5] = 0;
    pdu[6] = kData;
    memcpy(pdu + kHeader, data.data() + off, len);
    send(s, pdu, kHeader + len, 0);
  };
  uint32_t base = 0;
  uint32_t next = 0;
  uint8_t ack[64];
  // base is the oldest datagram not acknowledged, next the one to send. With base 10 and a window
  // of 64, numbers 10 to 73 may be out.
  while (base < total) {
    while (next < total && next < base + window) sendOne(next++);
    struct pollfd pfd = {s, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) {
      // The receiver keeps nothing that came behind a gap, so everything from base on has to go
      // again.
      next = base;  // go back N
      continue;
    }
    ssize_t n = recv(s, ack, sizeof(ack), 0);
    if (n >= 11 && ack[6] == 5) {
      uint32_t upTo = get32(ack + 7);
      // Acknowledgements are cumulative, so a late or repeated one with a lower number must not
      // pull base back.
      if (upTo > base) base = upTo;
    }
  }
  // Up to 50 tries of 200 ms, about ten seconds against a silent receiver. A leftover data
  // acknowledgement also uses up a try.
  for (int tries = 0; tries < 50; tries++) {
    put32(pdu, total);
    pdu[6] = kEof;
    send(s, pdu, kHeader, 0);
    struct pollfd pfd = {s, POLLIN, 0};
    if (poll(&pfd, 1, 200) > 0) {
      ssize_t n = recv(s, ack, sizeof(ack), 0);
      if (n >= kHeader && ack[6] == kEof) return 0;
    }
  }
  return 1;
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "recv") == 0) return receiver(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "send") == 0) {
    uint32_t window = argc >= 5 ? static_cast<uint32_t>(atoi(argv[4])) : 64;
    // A window of 0, which atoi also gives for text that is no number, would never let a datagram
    // out.
    return sender(argv[2], atoi(argv[3]), window == 0 ? 1 : window);
  }
  fprintf(stderr, "usage: ceiling recv OUTFILE | ceiling send FILE PORT [WINDOW]\n");
  return 2;
}
