// Two proxies aimed at each other: one datagram must not circle between
// them for ever. Each relays with one less time to live than it arrived
// with, and relays nothing that arrives with none left.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::Process;
using vxtest::TempDir;

// The count after "up   (client to target): received " in a summary.
long UpReceived(const std::string &err) {
  const std::string mark = "up   (client to target): received ";
  size_t at = err.find(mark);
  return at == std::string::npos ? -1 : atol(err.c_str() + at + mark.size());
}

TEST(ProxyLoop, TwoProxiesAimedAtEachOtherPassADatagramABoundedNumberOfTimes) {
  TempDir dir;
  int portB = vxtest::FreePort();
  ASSERT_GT(portB, 0);
  // A relays to B's port before B listens there; B relays back to A.
  vxtest::ProxyProcess a(dir.path(), {}, portB);
  ASSERT_GT(a.port(), 0) << a.proc().Stderr();
  Process b({vxtest::ProxyBin(), std::to_string(portB), "127.0.0.1", std::to_string(a.port())},
            dir.path());
  ASSERT_TRUE(b.WaitForStdout("Proxy using Port #: " + std::to_string(portB), 5000)) << b.Stderr();
  BoundUdp client;
  ASSERT_TRUE(client.SendTo(a.port(), std::vector<uint8_t>(40, 7)));
  // Time for thousands of rounds, were the circle endless.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string errA = a.Stop();
  b.Kill(SIGTERM);
  EXPECT_EQ(0, b.Wait(5000));
  std::string errB = b.Stderr();
  long upA = UpReceived(errA), upB = UpReceived(errB);
  ASSERT_GE(upA, 1) << errA;
  ASSERT_GE(upB, 1) << errB;
  // The client's datagram left with its system's time to live (64 at most
  // on this machine's loopback, 255 at the very most).
  EXPECT_LE(upA + upB, 256) << errA << errB;
  EXPECT_NE(std::string::npos, (errA + errB).find("no time to live left")) << errA << errB;
}

}  // namespace
