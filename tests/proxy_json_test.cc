// vornex-proxy's --json summary, read back with Python's JSON parser and
// checked against the traffic sent and against the text summary; and the
// -q and -v switches.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "jsoncheck.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

std::vector<uint8_t> Payload(uint32_t i) {
  return std::vector<uint8_t>(40, static_cast<uint8_t>(i));
}

// Six datagrams up, of which the list drops 2 and 4, and two replies down,
// the first sent twice. Returns after everything that was to arrive did.
void Exchange(int proxyPort, BoundUdp *client, BoundUdp *sink) {
  for (uint32_t i = 1; i <= 6; i++) ASSERT_TRUE(client->SendTo(proxyPort, Payload(i)));
  std::vector<uint8_t> got;
  int fromPort = 0;
  for (int i = 0; i < 4; i++) ASSERT_TRUE(sink->Recv(&got, 3000, &fromPort)) << i;
  for (uint32_t i = 1; i <= 2; i++) ASSERT_TRUE(sink->SendTo(fromPort, Payload(100 + i)));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client->Recv(&got, 3000)) << i;
}

const char *const kImpair[] = {"--drop", "up:2,4", "--dup", "down:1"};

// The same facts as the text: every count of the text summary is in the
// object, and both say what the traffic did.
TEST(ProxyJson, SummaryHoldsTheTextSummarysCounts) {
  TempDir dir;
  BoundUdp sink, client;
  std::vector<std::string> args(std::begin(kImpair), std::end(kImpair));
  args.push_back("--json=summary.jsonl");
  ProxyProcess proxy(dir.path(), args, sink.port());
  ASSERT_NE(0, proxy.port());
  Exchange(proxy.port(), &client, &sink);
  std::string text = proxy.Stop();

  std::vector<JsonFields> objects = JsonObjects(ReadFile(dir.file("summary.jsonl")));
  ASSERT_EQ(1u, objects.size());
  JsonFields &o = objects[0];
  EXPECT_EQ("vornex-proxy", o["program"]);
  EXPECT_EQ("10", o["seed"]);
  EXPECT_EQ("6", o["up.received"]);
  EXPECT_EQ("4", o["up.forwarded"]);
  EXPECT_EQ("2", o["up.dropped.total"]);
  EXPECT_EQ("2", o["up.dropped.list"]);
  EXPECT_EQ("2", o["down.received"]);
  EXPECT_EQ("1", o["down.duplicated"]);
  EXPECT_EQ("0", o["down.dropped.total"]);
  EXPECT_EQ("1", o["clients"]);

  std::regex line(
      R"(  (up|down) +\([a-z ]+\): received (\d+) forwarded (\d+) dropped (\d+) \(list (\d+), )"
      R"(loss (\d+), burst (\d+), queue full (\d+), link down (\d+), send failed (\d+)\) )"
      R"(corrupted (\d+) duplicated (\d+) reordered (\d+) delayed on average ([\d.]+) ms held )"
      R"(at exit (\d+))");
  const char *fields[] = {"",
                          "",
                          "received",
                          "forwarded",
                          "dropped.total",
                          "dropped.list",
                          "dropped.loss",
                          "dropped.burst",
                          "dropped.queue",
                          "dropped.down",
                          "send_failed",
                          "corrupted",
                          "duplicated",
                          "reordered",
                          "",
                          "held"};
  int seen = 0;
  for (const std::string &l : Lines(text)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    seen++;
    std::string d = m[1].str();
    for (size_t i = 2; i < m.size(); i++) {
      if (fields[i][0] == '\0') continue;
      EXPECT_EQ(m[i].str(), o[d + "." + fields[i]]) << d << " " << fields[i];
    }
    EXPECT_NEAR(std::stod(m[14].str()), std::stod(o[d + ".delay_avg_ms"]), 0.0015) << d;
  }
  EXPECT_EQ(2, seen) << text;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(text, m,
                        std::regex(R"(clients (\d+) \(refused (\d+), evicted (\d+) holding )"
                                   R"((\d+) datagrams\), datagrams from other hosts (\d+), )"
                                   R"(TCP (\d+))")))
      << text;
  const char *rest[] = {"", "clients", "refused", "evicted", "evicted_held", "foreign", "tcp"};
  for (size_t i = 1; i < m.size(); i++) EXPECT_EQ(m[i].str(), o[rest[i]]) << rest[i];
}

// -q leaves standard error empty but still writes --json to standard
// output after the port line; -v traces every datagram.
TEST(ProxyJson, QuietAndVerboseSwitches) {
  struct Case {
    const char *level;
    bool quietErr;
    size_t traceLines;  // "MSG#" lines on standard error, one per datagram
  } cases[] = {{"-q", true, 0}, {"-v", false, 8}, {"-d", false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    BoundUdp sink, client;
    std::vector<std::string> args(std::begin(kImpair), std::end(kImpair));
    args.push_back(c.level);
    if (std::string(c.level) == "-d") args.push_back("0");
    args.push_back("--json");
    ProxyProcess proxy(dir.path(), args, sink.port());
    ASSERT_NE(0, proxy.port());
    Exchange(proxy.port(), &client, &sink);
    std::string err = proxy.Stop();
    if (c.quietErr) {
      EXPECT_EQ("", err);
    }
    size_t traced = 0;
    for (const std::string &l : Lines(err)) traced += l.find("MSG#") != std::string::npos;
    EXPECT_EQ(c.traceLines, traced) << err;
    std::vector<std::string> out = Lines(proxy.proc().Stdout());
    ASSERT_EQ(2u, out.size()) << proxy.proc().Stdout();
    EXPECT_EQ("{\"program\":\"vornex-proxy\",\"event\":\"listening\",\"port\":" +
                  std::to_string(proxy.port()) + "}",
              out[0]);
    std::vector<JsonFields> objects = JsonObjects(out[1]);
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ("4", objects[0]["up.forwarded"]);
  }
}

TEST(ProxyJson, FileThatCannotBeOpenedIsNamed) {
  TempDir dir;
  Process p({ProxyBin(), "--json=nodir/s.jsonl", "0", "127.0.0.1", "9"}, dir.path());
  ASSERT_EQ(2, p.Wait(5000));
  EXPECT_EQ("vornex-proxy: cannot open --json file 'nodir/s.jsonl': No such file or directory\n",
            p.Stderr());
}

}  // namespace
}  // namespace vxtest
