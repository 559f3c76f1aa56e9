// Writes UDP datagrams into a capture file (classic pcap, raw IPv4 frames
// from 127.0.0.1 to 127.0.0.1), so that a dissector can be tried without
// capturing anything.
//
//   pcapwriter OUT.pcap            one datagram per line of standard input:
//                                  "SPORT DPORT HEX" (HEX "-" for none)
//   pcapwriter OUT.pcap --sample   a short transfer built with createPDU: one
//                                  PDU of every flag and one garbled PDU
//
// Exits 0 on success, 1 on a bad line or a write failure, 2 on bad usage.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "pdu.h"

namespace {

// Capture file header and record header (all fields little-endian here; the
// magic number tells readers the order).
const uint32_t kPcapMagic = 0xa1b2c3d4;
const uint16_t kPcapMajor = 2;
const uint16_t kPcapMinor = 4;
const uint32_t kSnapLen = 65535;
const uint32_t kLinkTypeRaw = 101;  // frames start with the IP header
const int kFileHeaderLen = 24;
const int kRecordHeaderLen = 16;

// IPv4 header without options, then the UDP header.
const int kIpHeaderLen = 20;
const int kIpTotalLenOffset = 2;
const int kIpIdOffset = 4;
const int kIpFragOffset = 6;
const int kIpTtlOffset = 8;
const int kIpProtoOffset = 9;
const int kIpChecksumOffset = 10;
const int kIpSrcOffset = 12;
const int kIpDstOffset = 16;
const int kUdpHeaderLen = 8;
const int kUdpSrcPortOffset = 0;
const int kUdpDstPortOffset = 2;
const int kUdpLenOffset = 4;
const uint8_t kIpProtoUdp = 17;
const uint32_t kLoopback = 0x7f000001;

void EncodeFixed32LE(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void EncodeFixed16LE(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

struct Datagram {
  uint16_t srcPort;
  uint16_t dstPort;
  std::vector<uint8_t> bytes;
};

// One raw IPv4 frame carrying the datagram.
std::vector<uint8_t> Frame(const Datagram &d, uint16_t ipId) {
  const size_t udpLen = kUdpHeaderLen + d.bytes.size();
  std::vector<uint8_t> f(kIpHeaderLen + udpLen, 0);
  uint8_t *ip = f.data();
  ip[0] = 0x45;  // version 4, 5 words of header
  EncodeFixed16BE(ip + kIpTotalLenOffset, static_cast<uint16_t>(f.size()));
  EncodeFixed16BE(ip + kIpIdOffset, ipId);
  EncodeFixed16BE(ip + kIpFragOffset, 0x4000);  // don't fragment
  ip[kIpTtlOffset] = 64;
  ip[kIpProtoOffset] = kIpProtoUdp;
  EncodeFixed32BE(ip + kIpSrcOffset, kLoopback);
  EncodeFixed32BE(ip + kIpDstOffset, kLoopback);
  // The Internet checksum is stored in memory order, as createPDU does.
  uint16_t sum = in_cksum(ip, kIpHeaderLen);
  memcpy(ip + kIpChecksumOffset, &sum, sizeof(sum));

  uint8_t *udp = ip + kIpHeaderLen;
  EncodeFixed16BE(udp + kUdpSrcPortOffset, d.srcPort);
  EncodeFixed16BE(udp + kUdpDstPortOffset, d.dstPort);
  EncodeFixed16BE(udp + kUdpLenOffset, static_cast<uint16_t>(udpLen));
  // A UDP checksum of 0 means "none" over IPv4.
  if (!d.bytes.empty()) memcpy(udp + kUdpHeaderLen, d.bytes.data(), d.bytes.size());
  return f;
}

bool WriteCapture(const char *path, const std::vector<Datagram> &datagrams) {
  FILE *out = fopen(path, "wb");
  if (out == nullptr) {
    perror(path);
    return false;
  }
  uint8_t head[kFileHeaderLen];
  EncodeFixed32LE(head, kPcapMagic);
  EncodeFixed16LE(head + 4, kPcapMajor);
  EncodeFixed16LE(head + 6, kPcapMinor);
  EncodeFixed32LE(head + 8, 0);   // time zone offset
  EncodeFixed32LE(head + 12, 0);  // time stamp accuracy
  EncodeFixed32LE(head + 16, kSnapLen);
  EncodeFixed32LE(head + 20, kLinkTypeRaw);
  bool ok = fwrite(head, sizeof(head), 1, out) == 1;

  // One frame every 10 ms from a fixed start, so the file is reproducible.
  const uint32_t kStartSec = 1700000000;
  for (size_t i = 0; ok && i < datagrams.size(); i++) {
    std::vector<uint8_t> frame = Frame(datagrams[i], static_cast<uint16_t>(i + 1));
    uint8_t rec[kRecordHeaderLen];
    uint32_t usec = static_cast<uint32_t>(i) * 10000;
    EncodeFixed32LE(rec, kStartSec + usec / 1000000);
    EncodeFixed32LE(rec + 4, usec % 1000000);
    EncodeFixed32LE(rec + 8, static_cast<uint32_t>(frame.size()));
    EncodeFixed32LE(rec + 12, static_cast<uint32_t>(frame.size()));
    ok = fwrite(rec, sizeof(rec), 1, out) == 1 && fwrite(frame.data(), frame.size(), 1, out) == 1;
  }
  if (fclose(out) != 0) ok = false;
  if (!ok) fprintf(stderr, "pcapwriter: cannot write %s\n", path);
  return ok;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses "SPORT DPORT HEX". Returns false on a malformed line.
bool ParseLine(const std::string &line, Datagram *d) {
  std::istringstream in(line);
  long src = -1;
  long dst = -1;
  std::string hex;
  if (!(in >> src >> dst >> hex)) return false;
  if (src < 0 || src > 65535 || dst < 0 || dst > 65535) return false;
  d->srcPort = static_cast<uint16_t>(src);
  d->dstPort = static_cast<uint16_t>(dst);
  d->bytes.clear();
  if (hex == "-") return true;
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    d->bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

Datagram Pdu(uint16_t src, uint16_t dst, uint32_t seq, flag_t flag, const std::string &payload) {
  uint8_t buf[kMaxPDU];
  memset(buf, 0, sizeof(buf));
  int n = createPDU(buf, seq, flag, reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data())),
                    static_cast<int>(payload.size()));
  return Datagram{src, dst, std::vector<uint8_t>(buf, buf + n)};
}

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  EncodeFixed32BE(reinterpret_cast<uint8_t *>(&s[0]), v);
  return s;
}

// A client on port 40000 sends "notes.txt" to a server on port 50000, whose
// child answers from port 50001. Data PDU 1 is lost once and asked for
// again; the client's first copy of data PDU 3 arrives garbled.
std::vector<Datagram> SampleSession() {
  const uint16_t kClient = 40000;
  const uint16_t kServer = 50000;
  const uint16_t kChild = 50001;
  std::string request = Be32(4);
  request += std::string("\x05\x78", 2);  // buffer size 1400
  request += "notes.txt";
  request += std::string(1, '\0');

  std::vector<Datagram> s;
  s.push_back(Pdu(kClient, kServer, 0, FLAG_SETUP, ""));
  s.push_back(Pdu(kServer, kClient, 0, FLAG_SETUP_RESP, ""));
  s.push_back(Pdu(kClient, kServer, 0, FLAG_FNAME, request));
  s.push_back(Pdu(kChild, kClient, 0, FLAG_FNAME_RESP, Be32(0)));
  s.push_back(Pdu(kClient, kChild, 0, FLAG_DATA, "first line\n"));
  s.push_back(Pdu(kClient, kChild, 2, FLAG_DATA, "third line\n"));
  s.push_back(Pdu(kChild, kClient, 1, FLAG_SREJ, Be32(1)));
  s.push_back(Pdu(kClient, kChild, 1, FLAG_RESENT, "second line\n"));
  s.push_back(Pdu(kChild, kClient, 2, FLAG_RR, Be32(3)));
  Datagram garbled = Pdu(kClient, kChild, 3, FLAG_DATA2, "fourth line\n");
  garbled.bytes[kHeaderLen + 2] ^= 0xff;
  s.push_back(garbled);
  s.push_back(Pdu(kClient, kChild, 3, FLAG_TIMEOUT_RESENT, "fourth line\n"));
  s.push_back(Pdu(kClient, kChild, 4, FLAG_RESENT2, "fifth line\n"));
  s.push_back(Pdu(kClient, kChild, 5, FLAG_TIMEOUT_RESENT2, "sixth line\n"));
  s.push_back(Pdu(kChild, kClient, 3, FLAG_RR, Be32(6)));
  s.push_back(Pdu(kClient, kChild, 6, FLAG_EOF, ""));
  s.push_back(Pdu(kChild, kClient, 4, FLAG_EOF_ACK, ""));
  s.push_back(Pdu(kClient, kChild, 7, FLAG_EOF_ACK, ""));
  s.push_back(Pdu(kChild, kClient, 5, FLAG_EOF_ACK, ""));
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--sample") != 0)) {
    fprintf(stderr, "usage: %s OUT.pcap [--sample]  (datagrams \"SPORT DPORT HEX\" on stdin)\n",
            argv[0]);
    return 2;
  }
  std::vector<Datagram> datagrams;
  if (argc == 3) {
    datagrams = SampleSession();
  } else {
    std::string line;
    int lineNo = 0;
    while (std::getline(std::cin, line)) {
      lineNo++;
      if (line.empty()) continue;
      Datagram d;
      if (!ParseLine(line, &d)) {
        fprintf(stderr, "pcapwriter: line %d: expected \"SPORT DPORT HEX\"\n", lineNo);
        return 1;
      }
      datagrams.push_back(d);
    }
  }
  return WriteCapture(argv[1], datagrams) ? 0 : 1;
}
