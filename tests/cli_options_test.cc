// Every program's command line as a new user mistypes it: an option the
// program does not have is named as unknown, wherever it stands, with the
// program's usage exit status; a file name that starts with - is refused;
// -q and -v mean the same everywhere; vornex-sim reads the size units the
// README writes.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using vxtest::Process;
using vxtest::TempDir;

std::string Bin(const std::string &rel) { return vxtest::BinDir() + "/" + rel; }

struct Ran {
  int status;
  std::string out, err;
};

Ran RunIn(const TempDir &dir, const std::vector<std::string> &argv) {
  Process p(argv, dir.path());
  Ran r;
  r.status = p.Wait(15000);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

TEST(CliOptions, UnknownOptionIsNamedWithTheUsageStatus) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string message;  // in standard error
  };
  const std::string server = vxtest::ServerBin(), client = vxtest::ClientBin();
  const std::string proxy = Bin("proxy/vornex-proxy"), link = Bin("link/vornex-link");
  const std::string sim = Bin("sim/vornex-sim"), ctl = Bin("ctl/vornex-ctl");
  const std::string run = Bin("preload/vornex-run");
  const std::string plot = std::string(VORNEX_SOURCE_DIR) + "/plot/vornex-plot";
  // The server's bad command lines end with 255, as its usage error does;
  // the client's unknown options are named by getopt's words, vornex-plot's
  // by argparse's.
  const Case cases[] = {
      {server, {"--bogus", "0"}, 255, "unknown option '--bogus'"},
      {server, {"-V"}, 255, "unknown option '-V'"},
      {client, {"--bogus", "in.bin", "127.0.0.1", "9"}, 2, "unrecognized option '--bogus'"},
      {client, {"-V"}, 2, "invalid option -- 'V'"},
      {proxy, {"--bogus"}, 2, "unknown option '--bogus'"},
      {proxy, {"-V"}, 2, "unknown option '-V'"},
      {proxy, {"--bogus", "0", "127.0.0.1", "9"}, 2, "unknown option '--bogus'"},
      {link, {"--bogus"}, 2, "unknown option '--bogus'"},
      {link, {"-V"}, 2, "unknown option '-V'"},
      {link, {"--bogus", "--", "true", "---", "true"}, 2, "unknown option '--bogus'"},
      {sim, {"--bogus"}, 2, "unknown option '--bogus'"},
      {sim, {"-V"}, 2, "unknown option '-V'"},
      {sim, {"-V", "--size", "1K"}, 2, "unknown option '-V'"},
      {ctl, {"--bogus"}, 2, "unknown option '--bogus'"},
      {ctl, {"-V", "ctl.sock", "show"}, 2, "unknown option '-V'"},
      {run, {"--bogus", "true"}, 2, "unknown option '--bogus'"},
      {run, {"-V"}, 2, "unknown option '-V'"},
      {plot, {"--bogus", "in.jsonl"}, 2, "unrecognized arguments: --bogus"},
      {plot, {"-V", "in.jsonl"}, 2, "unrecognized arguments: -V"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string &a : argv) shown += a + " ";
    SCOPED_TRACE(shown);
    TempDir dir;
    Ran r = RunIn(dir, argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    for (const char *wrong : {"needs a value", "needs PATH"}) {
      EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
    }
  }
}

// vornex-run --json -- COMMAND took "--" for the file and made it; a file
// that starts with - is written ./-x.
TEST(CliOptions, RunJsonFileNeverStartsWithADash) {
  TempDir dir;
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--json", "--", "true"},
                                               std::vector<std::string>{"--json", "-q", "true"},
                                               std::vector<std::string>{"--json=-x", "true"}}) {
    std::vector<std::string> argv = {Bin("preload/vornex-run")};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args[0] + " " + args[1]);
    Ran r = RunIn(dir, argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("starts with - is written ./-x"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(vxtest::FileExists(dir.file("--")));
  EXPECT_FALSE(vxtest::FileExists(dir.file("-q")));
  EXPECT_FALSE(vxtest::FileExists(dir.file("-x")));
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "built with AddressSanitizer: the injector cannot preload into this build's "
                  "programs, so ./-x is not tried";
#endif
  Ran r = RunIn(dir, {Bin("preload/vornex-run"), "-q", "--json", "./-x", "--", "/bin/true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(vxtest::FileExists(dir.file("-x")));
}

// -q and -v are switches without a value in the link as in the proxy: the
// option after them is read as itself (it was taken for their value).
TEST(CliOptions, QuietAndVerboseTakeNoValue) {
  for (const std::string &program : {Bin("link/vornex-link"), Bin("proxy/vornex-proxy")}) {
    for (const char *sw : {"-q", "-v"}) {
      SCOPED_TRACE(program + " " + sw);
      TempDir dir;
      Ran r = RunIn(dir, {program, sw, "--limit", "x"});
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("--limit needs"), std::string::npos) << r.err;
    }
  }
}

// --size with the units the README and users write: K, M, G (and KiB, MiB,
// GiB) are powers of 1024, as --size 64M always was; KB, MB, GB of 1000.
TEST(CliOptions, SimSizeUnits) {
  struct Case {
    const char *size;
    long long bytes;  // -1: refused
  } cases[] = {
      {"3000", 3000}, {"3K", 3072},    {"3k", 3072},      {"3KiB", 3072},   {"3KB", 3000},
      {"3kb", 3000},  {"2M", 2097152}, {"2MiB", 2097152}, {"2MB", 2000000}, {"1x", -1},
      {"1.5M", -1},   {"M", -1},       {"1MiBB", -1},     {"1 M", -1},      {"-1K", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    Ran r = RunIn(dir, {Bin("sim/vornex-sim"), "--size", c.size, "--json"});
    if (c.bytes < 0) {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("bad value"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"bytes\":([0-9]+)"))) << r.out;
    EXPECT_EQ(std::stoll(m[1].str()), c.bytes) << r.out;
  }
  Ran help = RunIn(TempDir(), {Bin("sim/vornex-sim"), "-h"});
  for (const char *unit : {"KiB", "MiB", "GiB", "KB", "MB", "GB", "1024", "1000"}) {
    EXPECT_NE(help.out.find(unit), std::string::npos) << unit;
  }
}

}  // namespace
