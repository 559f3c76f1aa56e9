#include "netpath/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// 65535 + 40 + 8 = 65583, more than the longest record Write can build, so only WriteRaw ever has
// to cut a packet.
static const uint32_t kSnapLen = 65535 + kIPv6HeaderLen + kUdpHeaderLen;

static void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Ones' complement sum of `len` bytes, big-endian words, added to `sum`.
static uint32_t SumBytes(const uint8_t *p, size_t len, uint32_t sum) {
  // Carries pile up in the upper 16 bits until Fold. A full datagram is under 32768 words of at
  // most 65535 each, so 32 bits hold the sum.
  size_t i = 0;
  for (; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte is the high half of a word padded with zero, so only the last range chained
  // into a sum may have an odd length.
  if (i < len) sum += static_cast<uint32_t>(p[i] << 8);
  return sum;
}

// Adds the carries back in until 16 bits remain, then inverts: 0x2ddf0 becomes 0xddf2, and the
// result is 0x220d.
static uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The 4-byte IPv4 address of `a` (plain or IPv4-mapped), or false.
static bool V4Of(const sockaddr_storage &a, uint8_t out[4], uint16_t *port) {
  if (a.ss_family == AF_INET) {
    const sockaddr_in *s = reinterpret_cast<const sockaddr_in *>(&a);
    memcpy(out, &s->sin_addr, 4);
    *port = ntohs(s->sin_port);
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const sockaddr_in6 *s = reinterpret_cast<const sockaddr_in6 *>(&a);
    if (!IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) return false;
    // An IPv4-mapped address keeps the IPv4 address in its last 4 of 16 bytes.
    memcpy(out, s->sin6_addr.s6_addr + 12, 4);
    *port = ntohs(s->sin6_port);
    return true;
  }
  return false;
}

static bool V6Of(const sockaddr_storage &a, uint8_t out[16], uint16_t *port) {
  if (a.ss_family != AF_INET6) return false;
  const sockaddr_in6 *s = reinterpret_cast<const sockaddr_in6 *>(&a);
  // Mapped addresses are left to V4Of, so a pair of one mapped and one real IPv6 address matches
  // neither branch in Write.
  if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) return false;
  memcpy(out, s->sin6_addr.s6_addr, 16);
  *port = ntohs(s->sin6_port);
  return true;
}

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const char *path) {
  // Closed on exec: the link runs commands.
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  if (!out_.Init(fd_)) {
    int e = errno;
    close(fd_);
    fd_ = -1;
    errno = e;
    return false;
  }
  uint32_t hdr32[2] = {kPcapMagicNs, 0};
  uint16_t ver[2] = {2, 4};
  uint32_t rest[4] = {0, 0, kSnapLen, kPcapLinkRaw};  // thiszone, sigfigs, snaplen, linktype
  uint8_t h[kPcapFileHeaderLen];
  memcpy(h, &hdr32[0], 4);
  memcpy(h + 4, ver, 4);
  memcpy(h + 8, rest, 16);
  return out_.Add(h, sizeof h) || !out_.failed();
}

bool PcapWriter::Write(const sockaddr_storage &src, const sockaddr_storage &dst,
                       const uint8_t *data, size_t len, int64_t sec, long nsec) {
  if (fd_ < 0 || len > 65535 - kUdpHeaderLen) return true;
  uint8_t ip[kIPv6HeaderLen + kUdpHeaderLen];
  size_t ipLen;
  uint16_t sport, dport;
  uint8_t s4[4], d4[4], s6[16], d6[16];
  uint16_t udpLen = static_cast<uint16_t>(kUdpHeaderLen + len);
  uint32_t pseudo;
  if (V4Of(src, s4, &sport) && V4Of(dst, d4, &dport)) {
    ipLen = kIPv4HeaderLen;
    memset(ip, 0, kIPv4HeaderLen);
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(kIPv4HeaderLen + udpLen));
    ip[8] = 64;  // time to live
    ip[9] = IPPROTO_UDP;
    memcpy(ip + 12, s4, 4);
    memcpy(ip + 16, d4, 4);
    Put16(ip + 10, Fold(SumBytes(ip, kIPv4HeaderLen, 0)));
    pseudo = SumBytes(s4, 4, 0);
    pseudo = SumBytes(d4, 4, pseudo);
  } else if (V6Of(src, s6, &sport) && V6Of(dst, d6, &dport)) {
    ipLen = kIPv6HeaderLen;
    memset(ip, 0, kIPv6HeaderLen);
    ip[0] = 0x60;
    Put16(ip + 4, udpLen);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;  // hop limit
    memcpy(ip + 8, s6, 16);
    memcpy(ip + 24, d6, 16);
    pseudo = SumBytes(s6, 16, 0);
    pseudo = SumBytes(d6, 16, pseudo);
  } else {
    return true;
  }
  uint8_t *udp = ip + ipLen;
  Put16(udp, sport);
  Put16(udp + 2, dport);
  Put16(udp + 4, udpLen);
  Put16(udp + 6, 0);
  pseudo += IPPROTO_UDP + udpLen;
  pseudo = SumBytes(udp, kUdpHeaderLen, pseudo);
  pseudo = SumBytes(data, len, pseudo);
  uint16_t sum = Fold(pseudo);
  Put16(udp + 6, sum == 0 ? 0xffff : sum);

  uint32_t total = static_cast<uint32_t>(ipLen + kUdpHeaderLen + len);
  uint32_t rec[4] = {static_cast<uint32_t>(sec), static_cast<uint32_t>(nsec), total, total};
  iovec v[3] = {
      {rec, kPcapRecordHeaderLen}, {ip, ipLen + kUdpHeaderLen}, {const_cast<uint8_t *>(data), len}};
  return out_.Add(v, 3) || !out_.failed();
}

bool PcapWriter::WriteRaw(const uint8_t *packet, size_t len, int64_t sec, long nsec) {
  if (fd_ < 0) return true;
  size_t kept = len < kSnapLen ? len : kSnapLen;
  uint32_t rec[4] = {static_cast<uint32_t>(sec), static_cast<uint32_t>(nsec),
                     static_cast<uint32_t>(kept), static_cast<uint32_t>(len)};
  iovec v[2] = {{rec, kPcapRecordHeaderLen}, {const_cast<uint8_t *>(packet), kept}};
  return out_.Add(v, 2) || !out_.failed();
}

bool PcapWriter::Pump() { return fd_ < 0 || out_.Pump(); }

bool PcapWriter::Close(uint64_t deadlineNs) {
  if (fd_ < 0) return true;
  bool ok = out_.Drain(deadlineNs) || !out_.failed();
  int e = out_.failed() ? out_.error() : 0;
  if (close(fd_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  fd_ = -1;
  errno = e;
  return ok;
}
