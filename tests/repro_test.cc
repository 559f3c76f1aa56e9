// Reproducibility: a program that uses only the public header sees exactly
// the drops and flipped bytes that the seed predicts, in what arrives and in
// the trace, and its forked child continues with the next seed.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libtestutil.h"

namespace {

struct Predicted {
  std::string trace;                       // the trace lines
  std::vector<std::vector<uint8_t>> sent;  // what should arrive, in order
  int drops = 0;
  int flips = 0;
};

// The datagram librepro sends as number i.
std::vector<uint8_t> ReproDatagram(int i, int len) {
  std::vector<uint8_t> d(len);
  for (int j = 0; j < len; j++) d[j] = static_cast<uint8_t>(i * 13 + j);
  d[0] = static_cast<uint8_t>(i >> 24);
  d[1] = static_cast<uint8_t>(i >> 16);
  d[2] = static_cast<uint8_t>(i >> 8);
  d[3] = static_cast<uint8_t>(i);
  d[6] = 3;
  return d;
}

// The engine's pattern with the random chain {faultDiscard, faultGarble}:
// one draw per datagram; when it is <= rate (single precision) a second
// draw picks the event by index; the flip draws the byte index.
Predicted Predict(long seed, float rate, int first, int count, int len) {
  Predicted p;
  vxlib::DrawModel m(seed);
  for (int i = first; i < first + count; i++) {
    std::vector<uint8_t> d = ReproDatagram(i, len);
    char head[128];
    snprintf(head, sizeof(head), "SEND MSG# %3u SEQ# %3u LEN %4u FLAGS %2d   -Data #: %4u",
             static_cast<unsigned>(i), static_cast<unsigned>(i), static_cast<unsigned>(len), 3,
             static_cast<unsigned>(i));
    p.trace += head;
    float r = static_cast<float>(m.Next());
    bool dropped = false;
    if (r <= rate) {
      size_t index = static_cast<size_t>(m.Next() * 2);
      if (index == 0) {
        dropped = true;
        p.trace += " - DROPPED ";
        p.drops++;
      } else {
        p.trace += " - FLIPPED BITS ";
        int byte = static_cast<int>(static_cast<double>(len) * m.Next());
        d[byte] = static_cast<uint8_t>(~d[byte]);
        p.flips++;
      }
    }
    p.trace += "\n";
    if (!dropped) p.sent.push_back(d);
  }
  return p;
}

std::string Lines(const std::string &who, const std::vector<std::vector<uint8_t>> &ds) {
  std::string s;
  for (const auto &d : ds) s += who + " " + vxlib::Hex(d) + "\n";
  return s;
}

TEST(Repro, SeedTenPredictsDropsAndFlipsAndChildGetsSeedEleven) {
  const int kCount = 40;
  const int kLen = 20;
  Predicted parent = Predict(10, 0.5f, 1, kCount, kLen);
  Predicted child = Predict(11, 0.5f, kCount + 1, kCount, kLen);
  // The scenario must exercise both faults in both processes.
  ASSERT_GT(parent.drops, 0);
  ASSERT_GT(parent.flips, 0);
  ASSERT_GT(child.drops, 0);
  ASSERT_GT(child.flips, 0);

  vxlib::ProbeRun run = vxlib::RunProbe("librepro", {std::to_string(kCount), std::to_string(kLen)});
  ASSERT_EQ(0, run.status) << run.err;

  EXPECT_EQ(Lines("parent", parent.sent) + Lines("child", child.sent), run.out);

  // Parent's trace, the child's trace, then the child's report (it holds
  // the parent's records too) and last the parent's own.
  std::string expected = "Send Err-INIT ErrRate: 0.50 Drop: Y Flip: Y Rand: N Debug: Y\n" +
                         parent.trace + child.trace + vxlib::Report(2 * kCount, 2 * kCount) +
                         vxlib::Report(kCount, kCount);
  EXPECT_EQ(expected, run.err);
}

TEST(Repro, SameSeedSameRunTwice) {
  vxlib::ProbeRun a = vxlib::RunProbe("librepro", {"25", "30"});
  vxlib::ProbeRun b = vxlib::RunProbe("librepro", {"25", "30"});
  ASSERT_EQ(0, a.status);
  ASSERT_EQ(0, b.status);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
}

TEST(Repro, SeedOverrideReplacesSeedTenAndChildContinuesTheSequence) {
  const int kCount = 30;
  const int kLen = 16;
  // With the seed pinned, the child is not reseeded: it goes on drawing
  // from where the parent stood at the fork, i.e. one long run of seed 99.
  Predicted all = Predict(99, 0.5f, 1, 2 * kCount, kLen);
  Predicted parentOnly = Predict(99, 0.5f, 1, kCount, kLen);
  vxlib::ProbeRun run = vxlib::RunProbe("librepro", {std::to_string(kCount), std::to_string(kLen)},
                                        {"VORNEX_OVERRIDE_SEEDRAND=99"});
  ASSERT_EQ(0, run.status) << run.err;
  std::vector<std::vector<uint8_t>> parentSent(all.sent.begin(),
                                               all.sent.begin() + parentOnly.sent.size());
  std::vector<std::vector<uint8_t>> childSent(all.sent.begin() + parentOnly.sent.size(),
                                              all.sent.end());
  EXPECT_EQ(Lines("parent", parentSent) + Lines("child", childSent), run.out);
  std::string expected =
      "** ENV - OVERRIDE SEED RAND: 99 **\n"
      "Send Err-INIT ErrRate: 0.50 Drop: Y Flip: Y Rand: N Debug: Y\n" +
      all.trace + vxlib::Report(2 * kCount, 2 * kCount) + vxlib::Report(kCount, kCount);
  EXPECT_EQ(expected, run.err);
}

}  // namespace
