#include <gtest/gtest.h>

#include "application.h"
#include "checksum.h"
#include "testutil.h"

TEST(Pdu, KnownAnswers) {
  struct Case {
    uint32_t seq;
    flag_t flag;
    std::string payload;
    std::vector<uint8_t> wire;
  } cases[] = {
      {1, FLAG_RR, std::string("\0\0\0\3", 4),
       {0x00, 0x00, 0x00, 0x01, 0xF7, 0xFE, 0x05, 0x00, 0x00, 0x00, 0x03}},
      {0, FLAG_FNAME_RESP, std::string("\0\0\0\0", 4),
       {0x00, 0x00, 0x00, 0x00, 0xF6, 0xFF, 0x09, 0x00, 0x00, 0x00, 0x00}},
      {2, FLAG_EOF_ACK, "", {0x00, 0x00, 0x00, 0x02, 0xF4, 0xFD, 0x0B}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.wire, vxtest::MakePDU(c.seq, c.flag, c.payload)) << "seq " << c.seq;
  }
}
