// Numbers in option values and settings, as the shared parsers and each
// program read them: whole numbers, decimals, longs and shares, the server,
// the client and the injector's settings. Each table holds the same
// awkward inputs, so that a change in what any program takes shows here.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "util/numtext.h"
#include "testutil.h"

namespace vxtest {
namespace {

// What a program did with one value: took it, or refused it.
enum eTaken_t { eRefused = 0, eTaken = 1 };

struct Case {
  const char *text;
  eTaken_t want;
};

// The inputs every table below answers.
const char *const kInputs[] = {
    "10", "0x10", " 5",  "5 ", "-1", "+5", "1e3", "", "99999999999", "99999999999999999999",
    "5%", "0.05", "007", "-0", "1",  "0"};

// Checks that `table` answers each of kInputs exactly once.
void ExpectAllInputs(const std::vector<Case> &table) {
  for (const char *in : kInputs) {
    int n = 0;
    for (const Case &c : table) n += std::string(c.text) == in;
    EXPECT_EQ(1, n) << "'" << in << "'";
  }
}

TEST(NumberOptions, WholeNumbersAreDecimalDigitsOnly) {
  struct Want {
    const char *text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"10", true, 10},
      {"0x10", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"1e3", false, 0},
      {"", false, 0},
      {"99999999999", true, 99999999999ull},
      {"99999999999999999999", false, 0},  // past 64 bits
      {"5%", false, 0},
      {"0.05", false, 0},
      {"007", true, 7},
      {"-0", false, 0},
      {"1", true, 1},
      {"0", true, 0},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
  };
  for (const Want &c : cases) {
    uint64_t v = 12345;
    bool ok = ParseWholeNumber(c.text, 0, UINT64_MAX, &v);
    EXPECT_EQ(c.ok, ok) << "'" << c.text << "'";
    EXPECT_EQ(c.ok ? c.value : 12345u, v) << "'" << c.text << "'";
  }
  uint64_t v = 0;
  EXPECT_FALSE(ParseWholeNumber(nullptr, 0, 10, &v));
  EXPECT_TRUE(ParseWholeNumber("5", 5, 5, &v));
  EXPECT_FALSE(ParseWholeNumber("4", 5, 9, &v));
  EXPECT_FALSE(ParseWholeNumber("10", 5, 9, &v));
}

TEST(NumberOptions, DecimalsAreDigitsAndOnePointBeforeTheUnit) {
  struct Want {
    const char *text;
    bool ok;
    double value;
    const char *rest;
  } cases[] = {
      {"10", true, 10, ""},
      {"0x10", true, 0, "x10"},
      {" 5", false, 0, ""},
      {"5 ", true, 5, " "},
      {"-1", false, 0, ""},
      {"+5", false, 0, ""},
      {"1e3", true, 1, "e3"},
      {"", false, 0, ""},
      {"99999999999", true, 99999999999.0, ""},
      {"5%", true, 5, "%"},
      {"0.05", true, 0.05, ""},
      {"007", true, 7, ""},
      {".5ms", true, 0.5, "ms"},
      {"5.", true, 5, ""},
      {".", false, 0, ""},
      {"1.2.3", false, 0, ""},
      {"1.5kbit", true, 1.5, "kbit"},
  };
  for (const Want &c : cases) {
    double v = -7;
    const char *rest = nullptr;
    bool ok = ParseDecimal(c.text, &v, &rest);
    EXPECT_EQ(c.ok, ok) << "'" << c.text << "'";
    if (c.ok && ok) {
      EXPECT_DOUBLE_EQ(c.value, v) << "'" << c.text << "'";
      ASSERT_NE(nullptr, rest);
      EXPECT_STREQ(c.rest, rest) << "'" << c.text << "'";
    }
  }
}

TEST(NumberOptions, LongsAreReadAsStrtolReadsThemWhole) {
  struct Want {
    const char *text;
    bool ok;
    long value;
  } cases[] = {
      {"10", true, 10},
      {"0x10", false, 0},
      {" 5", true, 5},
      {"5 ", false, 0},
      {"-1", true, -1},
      {"+5", true, 5},
      {"1e3", false, 0},
      {"", false, 0},
      {"99999999999", true, 99999999999L},
      {"99999999999999999999", false, 0},
      {"5%", false, 0},
      {"0.05", false, 0},
      {"007", true, 7},
      {"-0", true, 0},
      {"1", true, 1},
      {"0", true, 0},
      {"\t-3", true, -3},
      {"- 3", false, 0},
      {"9223372036854775807", true, 9223372036854775807L},
      {"9223372036854775808", false, 0},
  };
  for (const Want &c : cases) {
    long v = 12345;
    bool ok = ParseLong(c.text, LONG_MIN, LONG_MAX, &v);
    EXPECT_EQ(c.ok, ok) << "'" << c.text << "'";
    EXPECT_EQ(c.ok ? c.value : 12345, v) << "'" << c.text << "'";
  }
  long v = 0;
  EXPECT_FALSE(ParseLong(nullptr, 0, 10, &v));
  EXPECT_TRUE(ParseLong("-2", -2, -2, &v));
  EXPECT_FALSE(ParseLong("-3", -2, 9, &v));
  EXPECT_FALSE(ParseLong("10", -2, 9, &v));
}

TEST(NumberOptions, SharesAreReadAsStrtodReadsThemWhole) {
  struct Want {
    const char *text;
    bool percent;
    bool ok;
    double value;
  } cases[] = {
      {"0.05", true, true, 0.05},    {"5%", true, true, 0.05},  {"5%", false, false, 0},
      {" 0.5", true, true, 0.5},     {"0.5 ", true, false, 0},  {"1e-3", false, true, 0.001},
      {"0x0.1", true, true, 0.0625}, {"+0.5", true, true, 0.5}, {"1", false, true, 1},
      {"100%", true, true, 1},       {"101%", true, false, 0},  {"1.5", true, false, 0},
      {"-0.1", true, false, 0},      {"", true, false, 0},      {"nan", true, false, 0},
      {"inf", true, false, 0},       {"5%%", true, false, 0},   {"%", true, false, 0},
      {"1e999", true, false, 0},
  };
  for (const Want &c : cases) {
    double v = -7;
    bool ok = ParseShare(c.text, c.percent, &v);
    EXPECT_EQ(c.ok, ok) << "'" << c.text << "'";
    EXPECT_DOUBLE_EQ(c.ok ? c.value : -7, v) << "'" << c.text << "'";
  }
  double v = 0;
  EXPECT_FALSE(ParseShare(nullptr, true, &v));
}

// Starts the server with `args` and `env`; eTaken when it came to serve,
// eRefused when it ended at once with status 255 and a line naming `what`.
eTaken_t ServerTakes(const std::vector<std::string> &args, const std::vector<std::string> &env,
                     const std::string &what, const std::string &text) {
  TempDir dir;
  std::vector<std::string> argv = {ServerBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, dir.path(), env);
  for (int i = 0; i < 1000; i++) {
    if (p.Stdout().find("Server using Port #: ") != std::string::npos) return eTaken;
    int st = p.Wait(5);
    if (st != -1) {
      EXPECT_EQ(255, st) << "'" << text << "'";
      EXPECT_NE(std::string::npos, p.Stderr().find(what)) << p.Stderr();
      return eRefused;
    }
  }
  ADD_FAILURE() << "the server neither served nor ended for '" << text << "'";
  return eRefused;
}

TEST(NumberOptions, ServerTakesDecimalDigitsOnly) {
  // VORNEX_SERVER_PER_ADDRESS: 1 to 128.
  std::vector<Case> share = {
      {"10", eTaken},
      {"0x10", eRefused},
      {" 5", eRefused},
      {"5 ", eRefused},
      {"-1", eRefused},
      {"+5", eRefused},
      {"1e3", eRefused},
      {"", eRefused},
      {"99999999999", eRefused},
      {"99999999999999999999", eRefused},
      {"5%", eRefused},
      {"0.05", eRefused},
      {"007", eTaken},
      {"-0", eRefused},
      {"1", eTaken},
      {"0", eRefused},
      {"128", eTaken},
      {"129", eRefused},
  };
  ExpectAllInputs(share);
  for (const Case &c : share) {
    EXPECT_EQ(c.want, ServerTakes({"0", "0"}, {std::string("VORNEX_SERVER_PER_ADDRESS=") + c.text},
                                  "VORNEX_SERVER_PER_ADDRESS", c.text))
        << "'" << c.text << "'";
  }
  // The debug level: -1 as written, else 0 to 3 in digits.
  std::vector<Case> level = {
      {"10", eRefused},
      {"0x10", eRefused},
      {" 5", eRefused},
      {"5 ", eRefused},
      {"-1", eTaken},
      {"+5", eRefused},
      {"1e3", eRefused},
      {"", eRefused},
      {"99999999999", eRefused},
      {"99999999999999999999", eRefused},
      {"5%", eRefused},
      {"0.05", eRefused},
      {"007", eRefused},
      {"-0", eRefused},
      {"1", eTaken},
      {"0", eTaken},
      {"003", eTaken},
      {"3", eTaken},
      {" 3", eRefused},
      {"+3", eRefused},
  };
  ExpectAllInputs(level);
  for (const Case &c : level) {
    EXPECT_EQ(c.want, ServerTakes({"-d", c.text, "0", "0"}, {}, "bad debug level", c.text))
        << "'" << c.text << "'";
  }
}

TEST(NumberOptions, ClientTakesWhatStrtolReadsWhole) {
  // The window, 1 to 1048576: taken, the client goes on to its file.
  std::vector<Case> window = {
      {"10", eTaken},
      {"0x10", eRefused},
      {" 5", eTaken},
      {"5 ", eRefused},
      {"-1", eRefused},
      {"+5", eTaken},
      {"1e3", eRefused},
      {"", eRefused},
      {"99999999999", eRefused},
      {"99999999999999999999", eRefused},
      {"5%", eRefused},
      {"0.05", eRefused},
      {"007", eTaken},
      {"-0", eRefused},
      {"1", eTaken},
      {"0", eRefused},
      {"1048576", eTaken},
      {"1048577", eRefused},
      {"\t5", eTaken},
  };
  ExpectAllInputs(window);
  TempDir dir;
  for (const Case &c : window) {
    Process p({ClientBin(), "-w", c.text, dir.file("absent"), "127.0.0.1", "9"}, dir.path());
    int st = p.Wait(10000);
    if (c.want == eTaken) {
      EXPECT_EQ(3, st) << "'" << c.text << "' " << p.Stderr();
      EXPECT_NE(std::string::npos, p.Stderr().find("cannot open")) << p.Stderr();
    } else {
      EXPECT_EQ(2, st) << "'" << c.text << "'";
      EXPECT_NE(std::string::npos, p.Stderr().find("bad window")) << p.Stderr();
    }
  }
  // The port, 1 to 65535, read the same way.
  std::vector<Case> port = {{" 9", eTaken},   {"+9", eTaken},    {"9 ", eRefused},
                            {"0", eRefused},  {"65535", eTaken}, {"65536", eRefused},
                            {"0x9", eRefused}};
  for (const Case &c : port) {
    Process p({ClientBin(), dir.file("absent"), "127.0.0.1", c.text}, dir.path());
    int st = p.Wait(10000);
    EXPECT_EQ(c.want == eTaken ? 3 : 2, st) << "'" << c.text << "' " << p.Stderr();
  }
}

// Runs a program that does nothing under the injector with `setting`;
// eTaken when it ran, eRefused when the injector ended it with status 2 and
// a line naming the setting.
eTaken_t InjectorTakes(const std::string &name, const std::string &text) {
  TempDir dir;
  Process p({"/bin/true"}, dir.path(),
            {"LD_PRELOAD=" + BinDir() + "/preload/libvornex-preload.so", name + "=" + text});
  int st = p.Wait(10000);
  if (st == 0) return eTaken;
  EXPECT_EQ(2, st) << name << "='" << text << "'";
  EXPECT_NE(std::string::npos, p.Stderr().find("vornex-preload: " + name + "=")) << p.Stderr();
  return eRefused;
}

TEST(NumberOptions, InjectorSettingsTakeWhatStrtolAndStrtodReadWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "built with AddressSanitizer: libvornex-preload.so then needs the "
                  "sanitizer's runtime loaded first";
#endif
  // A delay in milliseconds, 0 to 60000.
  std::vector<Case> delay = {
      {"10", eTaken},
      {"0x10", eRefused},
      {" 5", eTaken},
      {"5 ", eRefused},
      {"-1", eRefused},
      {"+5", eTaken},
      {"1e3", eRefused},
      {"", eRefused},
      {"99999999999", eRefused},
      {"99999999999999999999", eRefused},
      {"5%", eRefused},
      {"0.05", eRefused},
      {"007", eTaken},
      {"-0", eTaken},
      {"1", eTaken},
      {"0", eTaken},
      {"60000", eTaken},
      {"60001", eRefused},
  };
  ExpectAllInputs(delay);
  for (const Case &c : delay) {
    EXPECT_EQ(c.want, InjectorTakes("VORNEX_PRELOAD_DELAY", c.text)) << "'" << c.text << "'";
  }
  // A loss rate: a fraction from 0 to 1 or a percentage, as strtod reads it.
  std::vector<Case> loss = {
      {"10", eRefused},
      {"0x10", eRefused},
      {" 5", eRefused},
      {"5 ", eRefused},
      {"-1", eRefused},
      {"+5", eRefused},
      {"1e3", eRefused},
      {"", eRefused},
      {"99999999999", eRefused},
      {"99999999999999999999", eRefused},
      {"5%", eTaken},
      {"0.05", eTaken},
      {"007", eRefused},
      {"-0", eTaken},
      {"1", eTaken},
      {"0", eTaken},
      {" 0.5", eTaken},
      {"0.5 ", eRefused},
      {"1e-3", eTaken},
      {"0x0.1", eTaken},
      {".5", eTaken},
      {"100%", eTaken},
      {"101%", eRefused},
      {"5%%", eRefused},
      {"nan", eRefused},
      {"inf", eRefused},
      {"+0.5", eTaken},
      {"1.5", eRefused},
  };
  ExpectAllInputs(loss);
  for (const Case &c : loss) {
    EXPECT_EQ(c.want, InjectorTakes("VORNEX_PRELOAD_LOSS", c.text)) << "'" << c.text << "'";
  }
  // The library's error rate: the same, but no percentage.
  std::vector<Case> rate = {{"0.05", eTaken}, {"5%", eRefused},  {" 0.5", eTaken},
                            {"1", eTaken},    {"1.5", eRefused}, {"", eRefused}};
  for (const Case &c : rate) {
    EXPECT_EQ(c.want, InjectorTakes("VORNEX_OVERRIDE_ERR_RATE", c.text)) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace vxtest
