// vornex-sim's results describe themselves and repeat over a range of
// seeds: the JSON summary names the whole configuration of its run,
// --seeds gives the median and spread of each figure over a range of path
// seeds (checked against the single runs), bad ranges are refused, and the
// library's override variables, which change nothing in a simulated run,
// are named as ignored in one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jsoncheck.h"
#include "testutil.h"

namespace {

using vxtest::JsonFields;
using vxtest::Process;
using vxtest::TempDir;

std::string SimBin() { return vxtest::BinDir() + "/sim/vornex-sim"; }

struct SimRun {
  int status;
  std::string out, err;
};

SimRun Sim(const TempDir &dir, std::vector<std::string> args,
           const std::vector<std::string> &env = {}) {
  args.insert(args.begin(), SimBin());
  Process p(args, dir.path(), env);
  SimRun r;
  r.status = p.Wait(120000);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

std::string Field(const JsonFields &f, const std::string &key) {
  auto it = f.find(key);
  return it == f.end() ? "(missing)" : it->second;
}

// The options given come back in "config", each where it acts: on the
// client, on one end's faults, or on one direction of the path.
TEST(SimSeedsTest, ConfigNamesTheOptionsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char *, const char *>> expect;  // config.KEY, as Python prints it
  };
  const Case cases[] = {
      {{},
       {{"seed", "10"},
        {"client_seed", "10"},
        {"server_seed", "11"},
        {"window", "64"},
        {"buffer", "1400"},
        {"cc", "bbr"},
        {"size", "65536"},
        {"file", "null"},
        {"error", "0"},
        {"path.up.loss", "0"},
        {"path.down.delay_ms", "0"},
        {"path.up.gemodel", "null"},
        {"path.up.limit", "1000"}}},
      {{"-s", "7", "--client-seed", "3", "--server-seed", "-4"},
       {{"seed", "7"}, {"client_seed", "3"}, {"server_seed", "-4"}}},
      {{"-w", "512", "-b", "1000", "--cc", "reno", "-t", "5", "--no-stall-avoidance", "--remote",
        "x.bin"},
       {{"window", "512"},
        {"buffer", "1000"},
        {"cc", "reno"},
        {"time_limit", "5"},
        {"stall_avoidance", "false"},
        {"remote", "x.bin"}}},
      {{"-e", "2%", "--server-error", "0.01", "--client-drop", "3,7", "--server-flip", "5"},
       {{"error", "0.02"},
        {"server_error", "0.01"},
        {"client_drop", "[3, 7]"},
        {"client_flip", "[]"},
        {"server_flip", "[5]"}}},
      {{"--rtt", "100"}, {{"path.up.delay_ms", "50"}, {"path.down.delay_ms", "50"}}},
      {{"--state", "up:1%,30%", "--slot", "2,4,8", "--distribution", "pareto", "--jitter", "1,25%",
        "--loss", "2%,10%", "--rate", "10mbit,20,48,5", "--ecn", "on"},
       {{"path.up.state", "[0.01, 0.3, 0, 1, 0]"},
        {"path.down.state", "null"},
        {"path.up.slot", "[2, 4, 8, 0]"},
        {"path.up.distribution", "pareto"},
        {"path.down.correlation.jitter", "0.25"},
        {"path.up.correlation.loss", "0.1"},
        {"path.up.rate_overhead", "20"},
        {"path.up.cell_size", "48"},
        {"path.up.cell_overhead", "5"},
        {"path.up.ecn", "true"}}},
      {{"--loss", "up:5%", "--jitter", "down:3", "--distribution", "normal", "--delay", "10"},
       {{"path.up.loss", "0.05"},
        {"path.down.loss", "0"},
        {"path.down.jitter_ms", "3"},
        {"path.up.jitter_ms", "0"},
        {"path.down.distribution", "normal"}}},
      {{"--gemodel", "down:0.01,0.3,1,0", "--corrupt", "0.001", "--duplicate", "up:0.02"},
       {{"path.down.gemodel", "[0.01, 0.3, 1, 0]"},
        {"path.up.gemodel", "null"},
        {"path.up.corrupt", "0.001"},
        {"path.up.duplicate", "0.02"},
        {"path.down.duplicate", "0"}}},
      {{"--rate", "10mbit", "--limit", "50", "--drop", "down:2,4", "--delay-msg", "up:3:100"},
       {{"path.up.rate_bps", "10000000"},
        {"path.down.limit", "50"},
        {"path.down.drop", "[2, 4]"},
        {"path.up.drop", "[]"},
        {"path.up.delay_msg", "[[3, 100]]"},
        {"path.down.delay_msg", "[]"}}},
      {{"--cpu-datagram", "500", "--cpu-write", "0"},
       {{"cpu_datagram_ns", "500"}, {"cpu_write_ns", "0"}}},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    TempDir dir;
    std::vector<std::string> args = {"--size", "64K", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimRun r = Sim(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<JsonFields> objs = vxtest::JsonObjects(r.out);
    ASSERT_EQ(objs.size(), 1u) << r.out;
    for (const auto &e : c.expect) {
      EXPECT_EQ(Field(objs[0], std::string("config.") + e.first), e.second) << e.first;
    }
    // The members that were there before stay as they were.
    EXPECT_EQ(Field(objs[0], "window"), Field(objs[0], "config.window"));
    EXPECT_EQ(Field(objs[0], "result"), "sent");
  }

  // A file's path instead of a size; each sweep line names its own run.
  TempDir dir;
  vxtest::WriteFile(dir.file("in"), std::string(5000, 'x'));
  SimRun r = Sim(dir, {dir.file("in"), "--sweep", "window=4,8", "--sweep", "seed=1,2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<JsonFields> objs = vxtest::JsonObjects(r.out);
  ASSERT_EQ(objs.size(), 4u) << r.out;
  for (const JsonFields &o : objs) {
    EXPECT_EQ(Field(o, "config.file"), dir.file("in"));
    EXPECT_EQ(Field(o, "config.size"), "null");
    EXPECT_EQ(Field(o, "config.window"), Field(o, "sweep.window"));
    EXPECT_EQ(Field(o, "config.seed"), Field(o, "sweep.seed"));
  }
}

// Quantile p of sorted values, linear between neighbours.
double Quantile(const std::vector<double> &v, double p) {
  double at = p * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(std::floor(at));
  if (lo + 1 >= v.size()) return v[lo];
  return v[lo] + (v[lo + 1] - v[lo]) * (at - static_cast<double>(lo));
}

void ExpectNear(const std::string &got, double want, const std::string &what) {
  char *end = nullptr;
  double v = strtod(got.c_str(), &end);
  ASSERT_TRUE(end != got.c_str() && *end == '\0') << what << ": " << got;
  EXPECT_NEAR(v, want, 1e-6 * std::fabs(want) + 2e-6) << what;
}

// --seeds 1-20 runs the path seeds 1 to 20, the ends' seeds as given: its
// statistics are those of the twenty single runs with -s 1 to -s 20.
TEST(SimSeedsTest, SeedsGiveTheStatisticsOfTheSingleRuns) {
  const std::vector<std::string> base = {"--size", "1M",     "-w", "512", "--rtt",
                                         "100",    "--loss", "5%", "-e",  "1%"};
  const char *const figures[] = {"goodput",   "seconds",    "resent",      "copies",
                                 "probes",    "timeouts",   "gaps",        "gap_ms",
                                 "srtt_us",   "cwnd_peak",  "client_sent", "server_received",
                                 "ring_peak", "new_copies", "quiet_probes"};
  TempDir dir;
  std::vector<JsonFields> single;
  for (int seed = 1; seed <= 20; seed++) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--json", "-s", std::to_string(seed)});
    SimRun r = Sim(dir, args);
    ASSERT_LE(r.status, 1) << r.err;
    std::vector<JsonFields> objs = vxtest::JsonObjects(r.out);
    ASSERT_EQ(objs.size(), 1u) << r.out;
    single.push_back(objs[0]);
  }
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--seeds", "1-20", "--json"});
  SimRun r = Sim(dir, args);
  ASSERT_LE(r.status, 1) << r.err;
  std::vector<JsonFields> objs = vxtest::JsonObjects(r.out);
  ASSERT_EQ(objs.size(), 1u) << r.out;
  const JsonFields &stats = objs[0];
  EXPECT_EQ(Field(stats, "runs"), "20");
  EXPECT_EQ(Field(stats, "seeds.first"), "1");
  EXPECT_EQ(Field(stats, "seeds.last"), "20");
  EXPECT_EQ(Field(stats, "config.seed"), "1");
  EXPECT_EQ(Field(stats, "config.client_seed"), "10");
  int sent = 0;
  for (const JsonFields &s : single) sent += Field(s, "result") == "sent" ? 1 : 0;
  EXPECT_EQ(Field(stats, "results.sent"), std::to_string(sent));

  double goodputMedian = 0;
  for (const char *name : figures) {
    SCOPED_TRACE(name);
    std::vector<double> v;
    for (const JsonFields &s : single) {
      std::string x = Field(s, name);
      if (x != "null") v.push_back(strtod(x.c_str(), nullptr));
    }
    ASSERT_FALSE(v.empty());
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    if (std::string(name) == "goodput") goodputMedian = median;
    std::string key = std::string("stats.") + name + ".";
    EXPECT_EQ(Field(stats, key + "n"), std::to_string(n));
    ExpectNear(Field(stats, key + "median"), median, "median");
    ExpectNear(Field(stats, key + "min"), v.front(), "min");
    ExpectNear(Field(stats, key + "max"), v.back(), "max");
    ExpectNear(Field(stats, key + "q1"), Quantile(v, 0.25), "q1");
    ExpectNear(Field(stats, key + "q3"), Quantile(v, 0.75), "q3");
  }
  // Where the outcome splits, the seeds spread it widely.
  double lo = strtod(Field(stats, "stats.goodput.min").c_str(), nullptr);
  double hi = strtod(Field(stats, "stats.goodput.max").c_str(), nullptr);
  EXPECT_GT(hi, 1.5 * lo);

  // The same as text: one line of counts, one row per figure.
  args = base;
  args.insert(args.end(), {"--seeds", "1-20"});
  SimRun t = Sim(dir, args);
  ASSERT_EQ(t.status, r.status) << t.err;
  EXPECT_EQ(t.out.rfind("vornex-sim: 20 runs, path seeds 1 to 20: sent " + std::to_string(sent), 0),
            0u)
      << t.out;
  char row[64];
  snprintf(row, sizeof(row), "%.3f", goodputMedian / (1024.0 * 1024.0));
  size_t at = t.out.find("  goodput MiB/s");
  ASSERT_NE(at, std::string::npos) << t.out;
  std::string line = t.out.substr(at, t.out.find('\n', at) - at);
  EXPECT_NE(line.find(row), std::string::npos) << line << " (median " << row << ")";

  // A range of one seed is that seed's run.
  args = base;
  args.insert(args.end(), {"--seeds", "7-7", "--json"});
  SimRun one = Sim(dir, args);
  objs = vxtest::JsonObjects(one.out);
  ASSERT_EQ(objs.size(), 1u) << one.out;
  EXPECT_EQ(Field(objs[0], "runs"), "1");
  ExpectNear(Field(objs[0], "stats.resent.median"),
             strtod(Field(single[6], "resent").c_str(), nullptr), "seed 7");
}

// A range that is not FIRST-LAST with FIRST <= LAST, or that cannot go with
// the other options, is refused with status 2 before any run.
TEST(SimSeedsTest, BadRangesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{"--seeds", "5"}, "bad value '5' for --seeds"},
      {{"--seeds", "5-"}, "bad value '5-' for --seeds"},
      {{"--seeds", "-5"}, "bad value '-5' for --seeds"},
      {{"--seeds", "a-b"}, "bad value 'a-b' for --seeds"},
      {{"--seeds", "5-3"}, "bad value '5-3' for --seeds"},
      {{"--seeds", "1-2-3"}, "bad value '1-2-3' for --seeds"},
      {{"--seeds", "1-99999999999"}, "bad value '1-99999999999' for --seeds"},
      {{"--seeds", "0-1000000"}, "bad value '0-1000000' for --seeds"},  // one too many
      {{"--seeds", ""}, "bad value '' for --seeds"},
      {{"--seeds"}, "option --seeds needs a value"},
      {{"--seeds", "1-3", "--sweep", "window=4,8"}, "--seeds and --sweep cannot be combined"},
      {{"--seeds", "1-3", "-s", "4"}, "--seeds sets the path's seed: give no --seed with it"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    std::vector<std::string> args = {"--size", "1K"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimRun r = Sim(dir, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("vornex-sim: ") + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The library's override variables change nothing in a simulated run: the
// simulator says so in one line instead of announcing each as in force.
TEST(SimSeedsTest, OverrideVariablesAreNamedAsIgnored) {
  TempDir dir;
  const std::vector<std::string> args = {"--size", "256K", "--loss", "2%", "--json"};
  SimRun plain = Sim(dir, args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  SimRun r = Sim(dir, args,
                 {"VORNEX_OVERRIDE_ERR_RATE=0.5", "VORNEX_OVERRIDE_SEEDRAND=3",
                  "VORNEX_OVERRIDE_ERR_DROP=1,2,3", "VORNEX_OVERRIDE_DEBUG=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);  // the same run
  EXPECT_EQ(r.err.find("** ENV - OVERRIDE"), std::string::npos) << r.err;
  std::vector<std::string> lines = vxtest::Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("vornex-sim: ignored: ", 0), 0u) << lines[0];
  for (const char *name : {"VORNEX_OVERRIDE_ERR_RATE", "VORNEX_OVERRIDE_SEEDRAND",
                           "VORNEX_OVERRIDE_ERR_DROP", "VORNEX_OVERRIDE_DEBUG"}) {
    EXPECT_NE(lines[0].find(name), std::string::npos) << name;
  }
}

}  // namespace
