// PDU wire format: known byte vectors, the checksum, createPDU's corner cases
// and printPDU's output.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "libtestutil.h"
#include "testutil.h"

namespace {

TEST(Pdu, KnownAnswers) {
  struct Case {
    uint32_t seq;
    flag_t flag;
    std::string payload;
    std::vector<uint8_t> wire;
  } cases[] = {
      {1,
       FLAG_RR,
       std::string("\0\0\0\3", 4),
       {0x00, 0x00, 0x00, 0x01, 0xF7, 0xFE, 0x05, 0x00, 0x00, 0x00, 0x03}},
      {0,
       FLAG_FNAME_RESP,
       std::string("\0\0\0\0", 4),
       {0x00, 0x00, 0x00, 0x00, 0xF6, 0xFF, 0x09, 0x00, 0x00, 0x00, 0x00}},
      {2, FLAG_EOF_ACK, "", {0x00, 0x00, 0x00, 0x02, 0xF4, 0xFD, 0x0B}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.wire, vxtest::MakePDU(c.seq, c.flag, c.payload)) << "seq " << c.seq;
  }
}

TEST(Checksum, KnownAnswers) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> stored;  // the result as it lies in memory
  } cases[] = {
      {{}, {0xFF, 0xFF}},
      {{0x01}, {0xFE, 0xFF}},  // odd length: padded with a zero byte
      {{0x00, 0x01}, {0xFF, 0xFE}},
      {{0xFF, 0xFF}, {0x00, 0x00}},  // ones'-complement: 0xFFFF sums to "zero"
      // Carries fold back in: 0xF000 + 0x2000 = 0x11000 -> 0x1001.
      {{0xF0, 0x00, 0x20, 0x00}, {0xEF, 0xFE}},
      // RFC 1071's example words 0001 f203 f4f5 f6f7: sum ddf2, result 220d.
      {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, {0x22, 0x0D}},
  };
  for (const Case &c : cases) {
    uint16_t sum = in_cksum(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    uint8_t mem[2];
    memcpy(mem, &sum, 2);
    EXPECT_EQ(c.stored, std::vector<uint8_t>(mem, mem + 2)) << vxlib::Hex(c.bytes);
  }
  uint8_t any[4] = {1, 2, 3, 4};
  EXPECT_EQ(0xFFFF, in_cksum(any, -5));
}

TEST(Checksum, LargestPduSumsWithoutOverflow) {
  std::vector<uint8_t> all(kMaxPDU, 0xFF);
  EXPECT_EQ(0, in_cksum(all.data(), kMaxPDU - 1));  // 703 words of 0xFFFF
  std::string payload(kMaxPayload, '\xFF');
  std::vector<uint8_t> pdu = vxtest::MakePDU(0xFFFFFFFF, 0xFF, payload);
  EXPECT_EQ(static_cast<size_t>(kMaxPDU), pdu.size());
  EXPECT_EQ(0, in_cksum(pdu.data(), kMaxPDU));
}

// The sum taken eight bytes at a time equals the sum of 16-bit words by
// the definition, for every length and alignment, and for runs of 0xFF
// bytes (whose sum is a multiple of 0xFFFF).
TEST(Checksum, WideSumEqualsTheWordByWordSum) {
  auto reference = [](const uint8_t *p, int len) {
    uint32_t sum = 0;
    for (int i = 0; i + 1 < len; i += 2) {
      uint16_t w;
      memcpy(&w, p + i, 2);
      sum += w;
    }
    if (len % 2 == 1) {
      uint8_t pad[2] = {p[len - 1], 0};
      uint16_t w;
      memcpy(&w, pad, 2);
      sum += w;
    }
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(~sum & 0xffff);
  };
  std::vector<uint8_t> data(1500);
  uint32_t x = 12345;
  for (uint8_t &b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  std::vector<uint8_t> ones(1500, 0xff);
  for (const std::vector<uint8_t> *v : {&data, &ones}) {
    for (int offset = 0; offset < 8; offset++) {
      for (int len = 0; len <= 1407; len += len < 40 ? 1 : 97) {
        ASSERT_EQ(reference(v->data() + offset, len), in_cksum(v->data() + offset, len))
            << offset << " " << len;
      }
    }
  }
}

TEST(Pdu, EverySingleBitFlipIsDetected) {
  for (const std::string &payload :
       {std::string(), std::string("a"), std::string("odd!!"), std::string(1400, 'z')}) {
    std::vector<uint8_t> pdu = vxtest::MakePDU(0x01020304, FLAG_DATA, payload);
    ASSERT_EQ(0, in_cksum(pdu.data(), static_cast<int32_t>(pdu.size())));
    for (size_t byte = 0; byte < pdu.size(); byte++) {
      for (int bit = 0; bit < 8; bit++) {
        pdu[byte] ^= static_cast<uint8_t>(1 << bit);
        EXPECT_NE(0, in_cksum(pdu.data(), static_cast<int32_t>(pdu.size())))
            << "len " << pdu.size() << " byte " << byte << " bit " << bit;
        pdu[byte] ^= static_cast<uint8_t>(1 << bit);
      }
    }
  }
}

// A buffer full of a marker byte, so untouched bytes show.
std::vector<uint8_t> Dirty() { return std::vector<uint8_t>(kMaxPDU, 0xAB); }

TEST(CreatePdu, ZeroPayloadWritesSequenceNumber) {
  std::vector<uint8_t> b = Dirty();
  EXPECT_EQ(7, createPDU(b.data(), 0x0A0B0C0D, FLAG_EOF, nullptr, 0));
  EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}),
            std::vector<uint8_t>(b.begin(), b.begin() + 4));
  EXPECT_EQ(FLAG_EOF, b[6]);
  EXPECT_EQ(0, in_cksum(b.data(), 7));
  EXPECT_EQ(0xAB, b[7]);  // nothing past the header is written
}

TEST(CreatePdu, NegativePayloadKeepsSequenceNumber) {
  std::vector<uint8_t> b = vxtest::MakePDU(77, FLAG_DATA, "payload");
  b.resize(kMaxPDU, 0xAB);
  EXPECT_EQ(7, createPDU(b.data(), 5, FLAG_TIMEOUT_RESENT, nullptr, -1));
  EXPECT_EQ(77u, DecodeFixed32BE(b.data()));
  EXPECT_EQ(FLAG_TIMEOUT_RESENT, b[6]);
  EXPECT_EQ(0, in_cksum(b.data(), 7));
  EXPECT_EQ('p', b[7]);
}

TEST(CreatePdu, FlagZeroKeepsFlagByte) {
  std::vector<uint8_t> b = Dirty();
  std::string pl = "xyz";
  EXPECT_EQ(10, createPDU(b.data(), 3, 0, reinterpret_cast<uint8_t *>(&pl[0]), 3));
  EXPECT_EQ(0xAB, b[6]);
  EXPECT_EQ(3u, DecodeFixed32BE(b.data()));
  EXPECT_EQ(0, in_cksum(b.data(), 10));
  // Negative length and flag 0: old sequence number and flag, fresh checksum.
  b[4] = b[5] = 0x55;
  EXPECT_EQ(7, createPDU(b.data(), 99, 0, nullptr, -1));
  EXPECT_EQ(3u, DecodeFixed32BE(b.data()));
  EXPECT_EQ(0xAB, b[6]);
  EXPECT_EQ(0, in_cksum(b.data(), 7));
}

// Captures what printPDU writes on standard output.
std::string PrintOf(const std::vector<uint8_t> &pdu) {
  fflush(stdout);
  char tmpl[] = "/tmp/vornex-out-XXXXXX";
  int fd = mkstemp(tmpl);
  int saved = dup(1);
  dup2(fd, 1);
  printPDU(const_cast<uint8_t *>(pdu.data()), static_cast<int>(pdu.size()));
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::string s = vxtest::ReadFile(tmpl);
  unlink(tmpl);
  return s;
}

TEST(PrintPdu, ValidPduShowsSequenceAndFlagWithoutLineEnd) {
  EXPECT_EQ("  Seq: 0000001a Flag: 3 ", PrintOf(vxtest::MakePDU(26, FLAG_DATA, "data")));
  EXPECT_EQ("  Seq: ffffffff Flag: 255 ", PrintOf(vxtest::MakePDU(0xFFFFFFFF, 255)));
}

TEST(PrintPdu, BadChecksumShowsTheValue) {
  std::vector<uint8_t> pdu = vxtest::MakePDU(26, FLAG_DATA, "data");
  pdu[7] ^= 0x01;
  uint16_t sum = in_cksum(pdu.data(), static_cast<int32_t>(pdu.size()));
  ASSERT_NE(0, sum);
  EXPECT_EQ("  Error: Invalid Checksum (" + std::to_string(sum) + ")\n", PrintOf(pdu));
  EXPECT_EQ("  Error: Invalid Checksum (65535)\n", PrintOf({}));
}

}  // namespace
