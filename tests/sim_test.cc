// vornex-sim: runs repeat byte for byte, every path setting delivers the
// file intact, the server's replies follow the worked examples exactly, and
// each impairment fires at its share.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "netpath/impair.h"
#include "netpath/impairopts.h"
#include "sim/simcore.h"
#include "sim/simopts.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using vxtest::ReadFile;
using vxtest::TempDir;

// Everything one run wrote: both traces, both event logs and the summary.
struct Outputs {
  SimResult res;
  std::string clientTrace, serverTrace, clientEvents, pathEvents, json, text;
};

Outputs Simulate(const TempDir &dir, std::vector<std::string> args) {
  for (const char *o : {"client-trace", "server-trace", "events", "path-events"}) {
    args.push_back(std::string("--") + o);
    args.push_back(dir.file(o));
  }
  SimArgs a;
  std::string err;
  Outputs out;
  EXPECT_EQ(ParseSimArgs(args, &a, &err), eSimParse_Run) << err;
  EXPECT_TRUE(RunSimulation(a.cfg, &out.res)) << out.res.error;
  out.clientTrace = ReadFile(dir.file("client-trace"));
  out.serverTrace = ReadFile(dir.file("server-trace"));
  out.clientEvents = ReadFile(dir.file("events"));
  out.pathEvents = ReadFile(dir.file("path-events"));
  out.json = SimSummaryJson(a.cfg, out.res, "");
  out.text = SimSummaryText(a.cfg, out.res);
  return out;
}

const std::vector<std::string> kLossy = {
    "--size", "300000", "-w", "16",   "--delay",        "5",   "--jitter", "1",
    "--loss", "3%",     "-e", "0.05", "--server-error", "0.05"};

TEST(SimTest, SameArgumentsGiveByteIdenticalOutputs) {
  TempDir dir;
  Outputs a = Simulate(dir, kLossy);
  Outputs b = Simulate(dir, kLossy);
  EXPECT_EQ(a.res.result, "sent");
  EXPECT_TRUE(a.res.intact);
  EXPECT_GT(a.res.resent, 0u);  // the faults did something
  EXPECT_FALSE(a.clientTrace.empty());
  EXPECT_FALSE(a.pathEvents.empty());
  EXPECT_EQ(a.clientTrace, b.clientTrace);
  EXPECT_EQ(a.serverTrace, b.serverTrace);
  EXPECT_EQ(a.clientEvents, b.clientEvents);
  EXPECT_EQ(a.pathEvents, b.pathEvents);
  EXPECT_EQ(a.json, b.json);
  EXPECT_EQ(a.text, b.text);
}

TEST(SimTest, AnotherSeedGivesAnotherRun) {
  TempDir dir;
  Outputs base = Simulate(dir, kLossy);
  for (const char *seed : {"--seed", "--client-seed", "--server-seed"}) {
    SCOPED_TRACE(seed);
    std::vector<std::string> args = kLossy;
    args.push_back(seed);
    args.push_back("99");
    Outputs other = Simulate(dir, args);
    EXPECT_TRUE(other.res.intact);
    EXPECT_NE(base.clientTrace, other.clientTrace);
    EXPECT_NE(base.json, other.json);
  }
}

// Each setting fires, and the file still arrives byte for byte.
TEST(SimTest, EveryPathSettingDeliversTheFileIntact) {
  const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
      {"loss", {"--delay", "2", "--loss", "5%"}},
      {"burst", {"--delay", "2", "--gemodel", "0.02,0.3,1,0"}},
      {"duplicate", {"--delay", "2", "--duplicate", "10%"}},
      {"reorder", {"--delay", "4", "--reorder", "25%", "--gap", "3"}},
      {"corrupt", {"--delay", "1", "--corrupt", "3%"}},
      {"rate", {"--delay", "2", "--rate", "up:20mbit", "--limit", "up:12"}},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<std::string> args = {"--size", "200000", "-w", "32"};
    args.insert(args.end(), c.second.begin(), c.second.end());
    Outputs o = Simulate(dir, args);
    EXPECT_EQ(o.res.result, "sent");
    EXPECT_TRUE(o.res.intact);
    EXPECT_EQ(o.res.written, 200000u);
    const SimResult &r = o.res;
    std::string what = c.first;
    uint64_t fired = what == "loss" ? r.pathDropped[0][eDrop_Loss] + r.pathDropped[1][eDrop_Loss]
                     : what == "burst"
                         ? r.pathDropped[0][eDrop_Burst] + r.pathDropped[1][eDrop_Burst]
                     : what == "duplicate" ? r.pathDuplicated[0] + r.pathDuplicated[1]
                     : what == "reorder"   ? r.pathReordered[0] + r.pathReordered[1]
                     : what == "corrupt"   ? r.pathCorrupted[0] + r.pathCorrupted[1]
                                           : r.pathDropped[0][eDrop_Queue];
    EXPECT_GT(fired, 0u) << o.text;
    EXPECT_EQ(Simulate(dir, args).json, o.json);
  }
}

// A run that cannot deliver says so.
TEST(SimTest, ATransferThatFailsIsNotIntact) {
  TempDir dir;
  Outputs o = Simulate(dir, {"--size", "50000", "-t", "1", "--loss", "up:100%"});
  EXPECT_EQ(o.res.result, "no_answer");
  EXPECT_FALSE(o.res.intact);
  o = Simulate(dir, {"--size", "50000", "-t", "1", "--drop", "down:3"});
  EXPECT_EQ(o.res.result, "sent");
  EXPECT_TRUE(o.res.intact);
}

// A queue that overflows loses PDUs all through a round trip; the server
// shows one hole a round trip, so recovering them one by one took a round
// trip each (28.8 s and 558 holes for this file before).
TEST(SimTest, AnOverflowingQueueCostsRoundTripsNotOneEachLostPDU) {
  TempDir dir;
  Outputs o = Simulate(
      dir, {"--size", "4M", "--rtt", "50", "--rate", "50mbit", "--limit", "100", "-w", "512"});
  EXPECT_EQ(o.res.result, "sent");
  EXPECT_TRUE(o.res.intact);
  EXPECT_GT(o.res.pathDropped[0][eDrop_Queue], 100u) << o.text;  // it did overflow
  EXPECT_LT(o.res.gaps, 100u) << o.text;
  EXPECT_LT(o.res.elapsedNs, 8000000000u) << o.text;
}

// Under random loss each hole costs the one-gap receiver a round trip, about
// 1 / (1 + loss x window) of the window's rate. The sender then sends each
// new PDU more than once, so a hole needs every copy lost.
TEST(SimTest, RandomLossBringsCopiesThatBeatTheOneGapModel) {
  struct Case {
    const char *window, *rtt, *loss;
    double share;  // the one-gap model
  };
  for (const Case &c : {Case{"64", "20", "5%", 1 / (1 + 0.05 * 64)},
                        Case{"512", "50", "1%", 1 / (1 + 0.01 * 512)}}) {
    TempDir dir;
    Outputs o = Simulate(dir, {"--size", "12M", "--rtt", c.rtt, "--loss", c.loss, "-w", c.window,
                               "--limit", "20000"});
    SCOPED_TRACE(std::string("window ") + c.window + ", loss " + c.loss);
    EXPECT_TRUE(o.res.intact) << o.text;
    EXPECT_GT(o.res.newCopies, 0u) << o.text;
    double bound = std::stod(c.window) * 1400 / (std::stod(c.rtt) / 1000);
    EXPECT_GT(o.res.goodput / bound, 2 * c.share) << o.text;
    // What was out with fewer copies went again once, named for them.
    EXPECT_NE(o.clientEvents.find("\"why\":\"copies\""), std::string::npos);
    // A copy is the same first sending: flag 3, numbered as a copy.
    EXPECT_NE(o.clientEvents.find("\"name\":\"DATA\",\"len\":1407,\"fate\":\"sent\",\"copy\":2"),
              std::string::npos);
  }
}

// Where the loss keeps the model's startup from growing its window, long
// before the granted one is full, the gaps cost as much: copies must come
// then, not once the model has crept up to the granted window.
TEST(SimTest, CopiesComeWhileTheModelsOwnWindowIsWhatTheGapsHold) {
  TempDir dir;
  Outputs o = Simulate(
      dir, {"--size", "40M", "--rtt", "20", "--loss", "2%", "-w", "4096", "--limit", "20000"});
  EXPECT_TRUE(o.res.intact) << o.text;
  EXPECT_GT(o.res.newCopies, 0u) << o.text;
  const double bound = 4096 * 1400 / 0.020;
  EXPECT_GT(o.res.goodput / bound, 0.1) << o.text;  // the one-gap model: 0.012
}

// Microseconds from the last new PDU's sending to the first EOF in a
// client event log; 0 when either is missing.
uint64_t TailUs(const std::string &events) {
  uint64_t lastNew = 0, eof = 0;
  std::istringstream in(events);
  std::string line;
  while (std::getline(in, line)) {
    size_t t = line.find("{\"t\":");
    if (t != 0) continue;
    uint64_t at = std::stoull(line.substr(5));
    if (line.find("\"dir\":\"c2s\"") == std::string::npos) continue;
    if (line.find("\"name\":\"DATA\"") != std::string::npos &&
        line.find("\"copy\":") == std::string::npos) {
      lastNew = at;
    }
    if (eof == 0 && line.find("\"name\":\"EOF\"") != std::string::npos) eof = at;
  }
  return lastNew > 0 && eof > lastNew ? eof - lastNew : 0;
}

// Once the whole file is out, the server still finds the holes behind a
// gap one a round trip, with nothing else on the path: the model's sender
// sends what is out once more, and the last holes cost a few round trips
// instead of one each. The other controls keep to the server's word.
TEST(SimTest, TheLastHolesOfAFileCostAFewRoundTripsNotOneEach) {
  const std::vector<std::string> path = {"--size",  "24400000", "--rtt", "10",     "--loss",
                                         "1%",      "-w",       "4096",  "--rate", "2700mbit",
                                         "--limit", "20000",    "-s",    "7"};
  TempDir dir;
  Outputs o = Simulate(dir, path);
  EXPECT_TRUE(o.res.intact) << o.text;
  EXPECT_NE(o.clientEvents.find("\"why\":\"tail\""), std::string::npos);
  const uint64_t tail = TailUs(o.clientEvents);
  EXPECT_GT(tail, 0u);
  EXPECT_LT(tail, 10 * 10000u) << "ten round trips";  // one a hole: 370 ms
  std::vector<std::string> fixed = path;
  fixed.insert(fixed.end(), {"--cc", "fixed"});
  TempDir other;
  Outputs f = Simulate(other, fixed);
  EXPECT_TRUE(f.res.intact) << f.text;
  EXPECT_EQ(f.clientEvents.find("\"why\":\"tail\""), std::string::npos);
}

// Copies would only feed a queue: no loss, loss at a bottleneck, and the
// other congestion controls get none.
TEST(SimTest, CongestionAndOtherControlsGetNoCopies) {
  const std::vector<std::vector<std::string>> cases = {
      {"--rtt", "50", "-w", "512"},
      {"--rtt", "10", "-w", "512", "--rate", "50mbit", "--limit", "100", "--loss", "2%"},
      {"--rtt", "50", "-w", "512", "--rate", "50mbit", "--limit", "100"},
      {"--rtt", "20", "-w", "64", "--loss", "5%", "--cc", "fixed"},
      {"--rtt", "20", "-w", "64", "--loss", "5%", "--cc", "reno"},
      {"--rtt", "20", "-w", "64", "--loss", "5%", "--no-stall-avoidance"}};
  for (const auto &extra : cases) {
    TempDir dir;
    std::vector<std::string> args = {"--size", "4M"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outputs o = Simulate(dir, args);
    EXPECT_TRUE(o.res.intact) << o.text;
    EXPECT_EQ(o.res.newCopies, 0u) << o.text;
  }
}

// A queue of 100 that counts what the 25 ms of delay hold carries 0.9 of
// 50 Mbit/s at most, with no delay to warn of it. After the first overflow
// the sender holds what is on the way below the path's capacity, rather
// than overflowing it again each probing round.
TEST(SimTest, AQueueThatHoldsTheDelayIsNotOverflowedRoundAfterRound) {
  for (const char *window : {"512", "4096"}) {
    TempDir dir;
    Outputs o = Simulate(
        dir, {"--size", "20M", "--rtt", "50", "--rate", "50mbit", "--limit", "100", "-w", window});
    SCOPED_TRACE(std::string("window ") + window);
    EXPECT_TRUE(o.res.intact) << o.text;
    EXPECT_LT(o.res.pathDropped[0][eDrop_Queue] * 50, o.res.pathDecided[0]) << o.text;  // < 2%
    EXPECT_GT(o.res.goodput, 0.45 * 50e6 / 8 * 1400 / 1428) << o.text;
  }
}

// Goodput of one run, traces and event logs off.
double Goodput(const std::vector<std::string> &args) {
  SimArgs a;
  std::string err;
  SimResult res;
  EXPECT_EQ(ParseSimArgs(args, &a, &err), eSimParse_Run) << err;
  EXPECT_TRUE(RunSimulation(a.cfg, &res)) << res.error;
  EXPECT_TRUE(res.intact);
  return res.goodput;
}

// Under random loss the outcome does not hinge on which seed's holes
// happen to come close together early: taken for an overflow, they ended
// startup and kept copies off for good, at a tenth of the other seeds'
// goodput (10 ms, 5%, window 512: 2.4 against 20 MB/s).
TEST(SimTest, RandomLossGivesEverySeedAboutTheMediansGoodput) {
  struct Case {
    const char *rtt, *loss, *window, *size;
  };
  for (const Case &c : {Case{"10", "up:5%", "512", "8M"}, Case{"100", "up:5%", "64", "4M"},
                        Case{"50", "up:1%", "512", "8M"}}) {
    SCOPED_TRACE(std::string(c.rtt) + " ms, " + c.loss + ", window " + c.window);
    std::vector<double> goodput;
    for (int seed = 1; seed <= 12; seed++) {
      goodput.push_back(Goodput({"--size", c.size, "--rtt", c.rtt, "--loss", c.loss, "-w", c.window,
                                 "--limit", "20000", "-s", std::to_string(seed)}));
    }
    std::vector<double> sorted = goodput;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[5] + sorted[6]) / 2;
    for (size_t i = 0; i < goodput.size(); i++) {
      EXPECT_GT(goodput[i] * 1.5, median) << "seed " << i + 1;
      EXPECT_LT(goodput[i], median * 1.5) << "seed " << i + 1;
    }
  }
}

// With no loss and no queue on the way, startup doubles the rate each round
// trip and fills a window of 512 over 100 ms in a few of them.
TEST(SimTest, AnOpenPathFillsTheGrantedWindowInAFewRoundTrips) {
  TempDir dir;
  Outputs o = Simulate(dir, {"--size", "40M", "--rtt", "100", "-w", "512", "--limit", "20000"});
  EXPECT_TRUE(o.res.intact) << o.text;
  EXPECT_EQ(o.res.resent, 0u) << o.text;
  EXPECT_GT(o.res.goodput, 0.88 * 512 * 1400 / 0.1) << o.text;
}

// The name asked for is the file's own unless --remote names another,
// wherever the options stand.
TEST(SimTest, RemoteNameWinsOverTheFilesName) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"some/dir/file.bin"}, "file.bin"},
      {{"--remote", "other.bin", "some/dir/file.bin"}, "other.bin"},
      {{"some/dir/file.bin", "--remote", "other.bin"}, "other.bin"},
      {{"--size", "10"}, "sim.bin"},
  };
  for (const auto &c : cases) {
    SimArgs a;
    std::string err;
    ASSERT_EQ(ParseSimArgs(c.first, &a, &err), eSimParse_Run) << err;
    EXPECT_EQ(a.cfg.remoteName, c.second);
  }
}

// The server's RR and SREJ lines of a trace: flag, its sequence number, the value.
std::vector<std::string> Replies(const std::string &trace) {
  std::vector<std::string> out;
  for (const std::string &l : vxtest::Lines(trace)) {
    unsigned msg = 0, seq = 0, len = 0, value = 0;
    int flag = 0;
    if (sscanf(l.c_str(), "SEND MSG# %u SEQ# %u LEN %u FLAGS %d", &msg, &seq, &len, &flag) != 4 ||
        len != 11) {
      continue;
    }
    for (const char *name : {"RR", "SREJ"}) {
      std::string label = std::string("-") + name + " #:";
      size_t at = l.find(label);
      if (at != std::string::npos && sscanf(l.c_str() + at + label.size(), "%u", &value) == 1) {
        out.push_back(std::string(name) + " " + std::to_string(seq) + " " + std::to_string(value));
      }
    }
  }
  return out;
}

// The two worked examples of the receiver, with the client's sender in
// place of the server tests' scripted client: window 4, six PDUs, the
// client's own engine drops the first sending of PDU 2 (MSG# 4; MSG# 1 is
// the request), and of PDU 4 (MSG# 6). Without stall avoidance, the
// sender's timeout resend is the datagram that wakes the flush. The replies
// are the ones server_e2e_test's WorkedExample tests expect.
TEST(SimTest, WorkedExamplesGiveTheServerTestsReplies) {
  struct Case {
    const char *drop;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"4", {"RR 1 1", "RR 2 2", "SREJ 3 2", "RR 4 6", "RR 5 6"}},
      {"4,6", {"RR 1 1", "RR 2 2", "SREJ 3 2", "SREJ 4 4", "RR 5 4", "RR 6 4", "RR 7 6", "RR 8 6"}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.drop);
    Outputs o = Simulate(dir, {"--size", "8400", "-w", "4", "-b", "1400", "--no-stall-avoidance",
                               "--client-drop", c.drop});
    EXPECT_TRUE(o.res.intact);
    EXPECT_EQ(Replies(o.serverTrace), c.replies) << o.serverTrace;
  }
}

// The datagram lines (SEND and RECV) of a trace.
std::vector<std::string> DatagramLines(const std::string &trace) {
  std::vector<std::string> out;
  for (const std::string &l : vxtest::Lines(trace)) {
    if (l.compare(0, 5, "SEND ") == 0 || l.compare(0, 5, "RECV ") == 0) out.push_back(l);
  }
  return out;
}

// With one PDU on the wire at a time, no jitter and an exact drop list, the
// real client and server through vornex-proxy trace what the simulator
// traces, line for line: the same PDUs, resends, probes and replies, with
// the same message numbers. 20 ms each way keeps the programs' timers far
// from the machine's scheduling delays.
TEST(SimTest, TheRealProgramsTraceWhatTheSimulatorTraces) {
  TempDir serverDir, clientDir;
  std::string data;
  for (int i = 0; i < 14000; i++) data += static_cast<char>((i * 31 + 7) & 255);
  vxtest::WriteFile(clientDir.file("in.bin"), data);
  vxtest::ServerProcess server(serverDir.path(), "0");
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  vxtest::ProxyProcess proxy(clientDir.path(), {"--delay", "20", "--drop", "up:4,9"},
                             server.port());
  ASSERT_GT(proxy.port(), 0) << proxy.proc().Stderr();
  vxtest::Process client({vxtest::ClientBin(), "-v", "-w", "1", "in.bin", "127.0.0.1",
                          std::to_string(proxy.port()), "in.bin"},
                         clientDir.path());
  ASSERT_EQ(0, client.Wait(60000)) << client.Stderr();
  proxy.Stop();
  ASSERT_EQ(ReadFile(serverDir.file("in.bin")), data);

  TempDir dir;
  Outputs sim = Simulate(dir, {clientDir.file("in.bin"), "-w", "1", "--delay", "20", "--drop",
                               "up:4,9", "--remote", "in.bin"});
  ASSERT_TRUE(sim.res.intact);
  std::vector<std::string> simLines = DatagramLines(sim.clientTrace);
  EXPECT_GT(simLines.size(), 20u);
  EXPECT_EQ(DatagramLines(client.Stderr()), simLines);
  // The server's child ends 10 s after the last EOF acknowledgement when
  // the client's is late; its trace so far is compared.
  std::vector<std::string> serverLines = DatagramLines(server.proc().Stderr());
  std::vector<std::string> simServer = DatagramLines(sim.serverTrace);
  ASSERT_LE(serverLines.size(), simServer.size());
  EXPECT_GT(serverLines.size(), 20u);
  simServer.resize(serverLines.size());
  EXPECT_EQ(serverLines, simServer);
}

// The client's own corruption stacked on the path's: a PDU the client
// damaged is never repaired by the path's inversion (the draws that would
// have are counted as redrawn), so the file arrives intact; and the
// corruption that keeps the checksum on purpose gets a damaged copy past the
// receiver, as it is meant to.
TEST(SimTest, ThePathNeverMakesAFailingChecksumPassUnlessAskedTo) {
  struct Case {
    std::vector<std::string> args;
    bool intact;
  } cases[] = {
      {{"--size", "2M", "-e", "20%", "--corrupt", "up:30%", "-s", "3", "--client-seed", "3"}, true},
      {{"--size", "300000", "--corrupt-undetected", "up:2%"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[3]);
    SimArgs a;
    std::string err;
    ASSERT_EQ(ParseSimArgs(c.args, &a, &err), eSimParse_Run) << err;
    SimResult res;
    ASSERT_TRUE(RunSimulation(a.cfg, &res)) << res.error;
    EXPECT_EQ(res.result, "sent");
    EXPECT_EQ(res.intact, c.intact) << SimSummaryText(a.cfg, res);
    if (c.intact) {
      EXPECT_GT(res.pathRedrawn[0], 0u);
      EXPECT_EQ(res.pathUndetected[0], 0u);
    } else {
      EXPECT_GT(res.pathUndetected[0], 0u);
      EXPECT_EQ(res.pathUndetected[0], res.pathCorrupted[0]);
    }
  }
}

// Each impairment's share over 100,000 datagrams of the path's own
// decisions lies within five standard deviations of its setting (wider
// for burst loss, whose losses come in runs).
TEST(SimTest, EachImpairmentFiresAtItsShare) {
  struct Case {
    const char *option;
    const char *value;
    double share;
    double sigmas;
  };
  const Case cases[] = {
      {"loss", "5%", 0.05, 5},
      {"corrupt", "2%", 0.02, 5},
      {"duplicate", "10%", 0.10, 5},
      {"reorder", "25%", 0.25, 5},
      // p 0.01, r 0.1, all lost in the bad state: p / (p + r) of the time.
      {"gemodel", "0.01,0.1,1,0", 0.01 / 0.11, 25},
  };
  const int kDatagrams = 100000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ImpairSettings dir[2];
    std::string err;
    ASSERT_EQ(ApplyImpairOption("delay", "1", dir, &err), eOption_Applied);
    ASSERT_EQ(ApplyImpairOption(c.option, c.value, dir, &err), eOption_Applied) << err;
    dir[0].limit = kDatagrams + 1;
    Impairer imp(dir[0], 10, 0);
    int fired = 0;
    uint8_t data[64] = {};
    for (int i = 0; i < kDatagrams; i++) {
      Fate f = imp.Decide(data, sizeof(data), 1000000ull * static_cast<uint64_t>(i), 0);
      std::string o = c.option;
      bool hit = o == "corrupt"     ? f.corrupted
                 : o == "duplicate" ? f.duplicated
                 : o == "reorder"   ? f.reordered
                                    : f.dropped != eDrop_None;
      if (hit) fired++;
    }
    double got = static_cast<double>(fired) / kDatagrams;
    double sd = std::sqrt(c.share * (1 - c.share) / kDatagrams);
    EXPECT_NEAR(got, c.share, c.sigmas * sd);
  }
}

}  // namespace
