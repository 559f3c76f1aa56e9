// Every program's JSON output as a script reads it: whatever the program
// writes where its JSON goes (standard output, or the --json FILE) is read
// whole by `python3 -m json.tool --json-lines`, with no line of text among
// the objects, as `| jq` needs.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "proxy_harness.h"
#include "server_harness.h"
#include "testutil.h"

namespace {

using vxtest::BoundUdp;
using vxtest::ChildKiller;
using vxtest::Lines;
using vxtest::Process;
using vxtest::ProxyBin;
using vxtest::ReadFile;
using vxtest::TempDir;

std::string Bin(const std::string &rel) { return vxtest::BinDir() + "/" + rel; }

// Waits up to `ms` until `read()` holds at least `n` lines.
bool WaitForLines(const std::function<std::string()> &read, size_t n, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Lines(read()).size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The first number after "port": or "Port #: " in `text`, or 0.
int PortIn(const std::string &text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(\"port\":|Port #: )([0-9]+)"))) return 0;
  return atoi(m[2].str().c_str());
}

// Sends a small file from `dir` with our client to `port`, with `json`
// for --json; returns the client's standard output.
std::string SendFile(const std::string &dir, int port, bool json) {
  vxtest::WriteFile(dir + "/in.bin", std::string(5000, 'j'));
  std::vector<std::string> argv = {vxtest::ClientBin(), "-q"};
  if (json) argv.push_back("--json");
  for (const std::string &a : {std::string("in.bin"), std::string("127.0.0.1"),
                               std::to_string(port), std::string("copy.bin")}) {
    argv.push_back(a);
  }
  Process client(argv, dir);
  EXPECT_EQ(client.Wait(30000), 0) << client.Stderr();
  EXPECT_EQ(ReadFile(dir + "/copy.bin"), ReadFile(dir + "/in.bin"));
  return client.Stdout();
}

struct Case {
  const char *name;
  size_t lines;  // JSON lines the run gives at least
  // Runs the program in `dir`; returns what it wrote where its JSON goes.
  std::function<std::string(const TempDir &dir)> run;
};

const Case kCases[] = {
    {"server --json", 2,
     [](const TempDir &dir) {
       Process server({vxtest::ServerBin(), "-q", "--json", "0", "0"}, dir.path());
       ChildKiller children{server.pid()};
       WaitForLines([&] { return server.Stdout(); }, 1, 5000);
       int port = PortIn(server.Stdout());
       EXPECT_GT(port, 0) << server.Stdout() << server.Stderr();
       if (port > 0) {
         SendFile(dir.path(), port, false);
         EXPECT_TRUE(WaitForLines([&] { return server.Stdout(); }, 2, 5000)) << server.Stdout();
       }
       return server.Stdout();
     }},
    {"client --json", 1,
     [](const TempDir &dir) {
       Process server({vxtest::ServerBin(), "-q", "0", "0"}, dir.path());
       ChildKiller children{server.pid()};
       WaitForLines([&] { return server.Stdout(); }, 1, 5000);
       return SendFile(dir.path(), PortIn(server.Stdout()), true);
     }},
    {"vornex-proxy --json", 2,
     [](const TempDir &dir) {
       BoundUdp target;
       vxtest::ProxyProcess proxy(dir.path(), {"-q", "--json"}, target.port());
       EXPECT_GT(proxy.port(), 0) << proxy.proc().Stdout() << proxy.proc().Stderr();
       proxy.Stop();
       return proxy.proc().Stdout();
     }},
    {"vornex-sim --json", 1,
     [](const TempDir &dir) {
       Process sim({Bin("sim/vornex-sim"), "--size", "100K", "--json"}, dir.path());
       EXPECT_EQ(sim.Wait(30000), 0) << sim.Stderr();
       return sim.Stdout();
     }},
    {"vornex-sim --sweep", 2,
     [](const TempDir &dir) {
       Process sim({Bin("sim/vornex-sim"), "--size", "100K", "--sweep", "window=4,8"}, dir.path());
       EXPECT_EQ(sim.Wait(30000), 0) << sim.Stderr();
       return sim.Stdout();
     }},
    {"vornex-run --json FILE", 1,
     [](const TempDir &dir) {
       BoundUdp sink;
       Process run({Bin("preload/vornex-run"), "-q", "--json", "run.jsonl", "--",
                    vxtest::TestProg("preload_udp"), "send", "sendto", std::to_string(sink.port()),
                    "3", "20"},
                   dir.path());
       EXPECT_EQ(run.Wait(20000), 0) << run.Stderr();
       return ReadFile(dir.file("run.jsonl"));
     }},
    {"vornex-ctl", 2,
     [](const TempDir &dir) {
       BoundUdp target;
       vxtest::ProxyProcess proxy(dir.path(), {"-q", "--control", "ctl.sock"}, target.port());
       std::string out;
       for (const std::vector<std::string> &words :
            {std::vector<std::string>{"set", "loss", "5%"}, std::vector<std::string>{"show"}}) {
         std::vector<std::string> argv = {Bin("ctl/vornex-ctl"), "ctl.sock"};
         argv.insert(argv.end(), words.begin(), words.end());
         Process ctl(argv, dir.path());
         EXPECT_EQ(ctl.Wait(15000), 0) << ctl.Stderr();
         out += ctl.Stdout();
       }
       proxy.Stop();
       return out;
     }},
};

TEST(CliJson, EveryProgramsJsonIsReadWholeByAJsonParser) {
  std::string python = vxtest::FindInPath("python3");
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // The injector cannot preload into the programs of a sanitizer build.
    if (std::string(c.name).rfind("vornex-run", 0) == 0) continue;
#endif
    TempDir dir;
    std::string json = c.run(dir);
    EXPECT_GE(Lines(json).size(), c.lines) << json;
    vxtest::WriteFile(dir.file("stream.jsonl"), json);
    Process parse({python, "-m", "json.tool", "--json-lines", "stream.jsonl"}, dir.path());
    EXPECT_EQ(parse.Wait(15000), 0) << "not JSON lines:\n" << json << parse.Stderr();
  }
}

}  // namespace
