// A pcap file of the datagrams the proxy forwarded, or of the IP packets the
// link forwarded. Layout: the 24-byte file header, then per datagram a 16-byte
// record header and an IPv4 (20-byte) or IPv6 (40-byte) header, an 8-byte UDP
// header and the payload; per IP packet the record header and the packet. Link type 101
// (raw IP), timestamps in nanoseconds. Every field of the file headers is in
// this machine's byte order (readers tell it from the magic number); IP and
// UDP headers are in network byte order.

#ifndef VORNEX_NETPATH_PCAP_H_
#define VORNEX_NETPATH_PCAP_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "netpath/outqueue.h"

static const uint32_t kPcapMagicNs = 0xa1b23c4d;
static const uint32_t kPcapLinkRaw = 101;
static const size_t kPcapFileHeaderLen = 24;
static const size_t kPcapRecordHeaderLen = 16;
static const size_t kIPv4HeaderLen = 20;
static const size_t kIPv6HeaderLen = 40;
static const size_t kUdpHeaderLen = 8;

// Writes never wait for the file: a reader of a pipe that falls behind
// loses whole records (counted), not the path's time.
class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  // Creates (or truncates) `path` and writes the file header. Returns false,
  // with errno set, when the file cannot be written.
  bool Open(const char *path);

  // Appends one UDP datagram from `src` to `dst` (IPv4, IPv6 or IPv4-mapped
  // IPv6 addresses; both of one kind) at wall-clock time `sec`.`nsec`.
  // Datagrams of other address kinds are skipped. Returns false, with errno
  // set, when writing the file failed (now or when held bytes were written
  // out); the caller should Close() it then. A record dropped for a reader
  // that is behind is no failure: see dropped().
  bool Write(const sockaddr_storage &src, const sockaddr_storage &dst, const uint8_t *data,
             size_t len, int64_t sec, long nsec);

  // Appends one whole IP packet, `len` bytes at `packet`, as it was sent, at
  // wall-clock time `sec`.`nsec`. Bytes past the file's snapshot length are
  // left out (the record keeps the packet's full length). Returns as Write.
  bool WriteRaw(const uint8_t *packet, size_t len, int64_t sec, long nsec);

  // Writes what the file takes now without waiting; false as Write.
  bool Pump();

  // Writes what is held, waiting at most until `deadlineNs`
  // (CLOCK_MONOTONIC), and closes the file. Returns false, with errno set,
  // when a write or the close failed; what the deadline cut off is counted
  // in dropped().
  bool Close(uint64_t deadlineNs = 0);

  bool open() const { return fd_ >= 0; }
  // Records lost because the reader was behind, and their bytes.
  uint64_t dropped() const { return out_.droppedRecords(); }
  uint64_t droppedBytes() const { return out_.droppedBytes(); }
  uint64_t cutBytes() const { return out_.cutBytes(); }

 private:
  int fd_ = -1;
  OutputQueue out_;
};

#endif  // VORNEX_NETPATH_PCAP_H_
