// Probabilities on the command line: the one parser every program uses,
// as a fraction or a percentage.

#include <gtest/gtest.h>

#include "libvornex/probability.h"

namespace {

// Feeds a table of texts to ParseProbability and checks both the verdict and the value: "5%" must
// give 0.05, while "5." is refused because without the percent sign it exceeds 1.
TEST(Probability, FractionsAndPercentages) {
  struct Case {
    const char *text;
    bool ok;
    // Not compared when ok is false.
    double want;
  } cases[] = {
      {"0", true, 0},     {"1", true, 1},     {"0.05", true, 0.05},  {".05", true, 0.05},
      {"1.", true, 1},    {"5%", true, 0.05}, {"0.5%", true, 0.005}, {".5%", true, 0.005},
      {"100%", true, 1},  {"0%", true, 0},    {"1.0", true, 1},      {"00.1", true, 0.1},
      {"", false, 0},     {".", false, 0},    {"%", false, 0},       {".%", false, 0},
      {"1.5", false, 0},  {"5.", false, 0},   {"101%", false, 0},    {"-0.1", false, 0},
      {"+0.1", false, 0}, {"1e-2", false, 0}, {"0x0.1", false, 0},   {"nan", false, 0},
      {"inf", false, 0},  {" 0.1", false, 0}, {"0.1 ", false, 0},    {"5%%", false, 0},
      {"5 %", false, 0},  {"1.2.", false, 0}, {"0,1", false, 0},     {"5%x", false, 0},
      {"0.1x", false, 0},
  };
  for (const Case &c : cases) {
    // No accepted text yields -1, so even a stray write of 0 on a refused text is noticed below.
    double v = -1;
    bool ok = vornex::ParseProbability(c.text, &v);
    EXPECT_EQ(c.ok, ok) << "'" << c.text << "'";
    // After a wrong refusal v may still be -1, and comparing it would only add a second failure.
    if (c.ok && ok) {
      EXPECT_DOUBLE_EQ(c.want, v) << c.text;
    }
    if (!c.ok) {
      EXPECT_EQ(-1, v) << "a refused text leaves the value alone: " << c.text;
    }
  }
  // Null text must be refused without storing through the null result pointer.
  EXPECT_FALSE(vornex::ParseProbability(nullptr, nullptr));
}

}  // namespace
