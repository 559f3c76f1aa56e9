// vornex-run's corruption never makes a datagram that fails the Internet
// checksum pass it, sending or receiving, and its report counts the
// corruptions it moved to another byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "checksum.h"
#include "proxy_harness.h"
#include "preload_support.h"
#include "testutil.h"

namespace {

using vxtest::RunInjected;

using vxtest::BoundUdp;
using vxtest::Process;
using vxtest::TempDir;

typedef std::vector<uint8_t> Bytes;

// 00 55 00 55 00 55 00 sums to 0x00FF and fails; inverting any of its four
// zero bytes adds 0xFF00 and would make it pass: four draws in seven cancel.
const Bytes kFailing = {0x00, 0x55, 0x00, 0x55, 0x00, 0x55, 0x00};
const int kCount = 20;

bool Passes(const Bytes &d) { return in_cksum(d.data(), static_cast<int32_t>(d.size())) == 0; }

// Every datagram is corrupted (a failing one is never left whole), none
// passes, and the report names the redrawn.
void ExpectNoneRepaired(const std::vector<Bytes> &arrived, const std::string &report,
                        const std::string &side) {
  ASSERT_EQ(static_cast<size_t>(kCount), arrived.size()) << report;
  for (const Bytes &d : arrived) {
    EXPECT_FALSE(Passes(d));
    EXPECT_NE(kFailing, d);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m,
                                std::regex(side + " *: +20 datagrams, 0 dropped, 20 corrupted, 0 "
                                                  "duplicated, (\\d+) redrawn\n")))
      << report;
  EXPECT_GT(std::stoi(m[1].str()), 0);
}

TEST(PreloadChecksum, CorruptionNeverMakesAFailingDatagramPass) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the preloaded library needs the sanitizer runtime loaded first";
#endif
  char hex[3];
  std::string text;
  for (uint8_t b : kFailing) {
    snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  {
    SCOPED_TRACE("sent");
    TempDir dir;
    BoundUdp sink;
    std::vector<std::string> cmd = {vxtest::TestProg("udpsendhex"), std::to_string(sink.port())};
    for (int i = 0; i < kCount; i++) cmd.push_back(text);
    auto p = RunInjected(dir, {"--corrupt", "100%", "--direction", "out", "-s", "4"}, cmd);
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    std::vector<Bytes> arrived;
    Bytes d;
    while (arrived.size() < static_cast<size_t>(kCount) && sink.Recv(&d, 2000)) {
      arrived.push_back(d);
    }
    ExpectNoneRepaired(arrived, p->Stderr(), "Sent");
  }
  {
    SCOPED_TRACE("received");
    TempDir dir;
    BoundUdp peer;
    auto p = RunInjected(
        dir, {"--corrupt", "100%", "--direction", "in", "-s", "4"},
        {vxtest::TestProg("preload_udp"), "recv", "recvfrom", std::to_string(kCount), "2000"});
    ASSERT_TRUE(p->WaitForStdout("port ", 5000)) << p->Stderr();
    int port = atoi(p->Stdout().c_str() + 5);
    for (int i = 0; i < kCount; i++) ASSERT_TRUE(peer.SendTo(port, kFailing));
    ASSERT_EQ(0, p->Wait(20000)) << p->Stderr();
    std::vector<Bytes> arrived;
    for (const std::string &line : vxtest::Lines(p->Stdout())) {
      if (line.compare(0, 4, "got ") != 0) continue;
      Bytes b;
      for (size_t k = 4; k + 1 < line.size(); k += 2) {
        b.push_back(static_cast<uint8_t>(strtoul(line.substr(k, 2).c_str(), nullptr, 16)));
      }
      arrived.push_back(b);
    }
    ExpectNoneRepaired(arrived, p->Stderr(), "Received");
  }
}

}  // namespace
