// The path's corruptions against the Internet checksum: a datagram that
// arrives failing it is never made to pass, a corruption made to keep it
// always keeps it and always changes the datagram, and the same seed gives
// the same bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checksum.h"
#include "client/eventlog.h"
#include "netpath/control.h"
#include "netpath/impair.h"
#include "netpath/impairopts.h"
#include "netpath/pathlog.h"
#include "netpath/sumflip.h"
#include "testutil.h"

namespace {

typedef std::vector<uint8_t> Bytes;

bool Passes(const Bytes &d) { return in_cksum(d.data(), static_cast<int32_t>(d.size())) == 0; }

// A PDU of `len` random bytes whose checksum field (bytes 4-5) makes it pass.
Bytes ValidPdu(std::mt19937 *rng, size_t len) {
  Bytes d(len);
  for (uint8_t &b : d) b = static_cast<uint8_t>((*rng)());
  d[4] = d[5] = 0;
  uint16_t sum = in_cksum(d.data(), static_cast<int32_t>(len));
  memcpy(&d[4], &sum, 2);
  return d;
}

// Hand-made datagrams where the arithmetic has its corners.
struct Corner {
  const char *name;
  Bytes bytes;
};

std::vector<Corner> Corners() {
  std::vector<Corner> c;
  // Passes with two non-zero bytes: keeping the sum must not zero them both.
  c.push_back({"two bytes carry the sum", {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}});
  c.push_back({"all 0xFF", Bytes(9, 0xFF)});
  c.push_back({"all zero (fails)", Bytes(8, 0x00)});
  // 258 words of 0x00FF: every single inversion would make it pass.
  Bytes every;
  for (int i = 0; i < 258; i++) {
    every.push_back(0x00);
    every.push_back(0xFF);
  }
  c.push_back({"every byte would cancel", every});
  return c;
}

// Datagrams that fail their checksum: valid PDUs of every length class
// (the 7-byte probe most of all) with one byte inverted, as the sender's own
// fault engine inverts one.
std::vector<Bytes> FailingDatagrams() {
  std::mt19937 rng(7);
  std::vector<Bytes> out;
  const size_t lengths[] = {7, 7, 7, 8, 11, 12, 100, 1407};
  for (int round = 0; round < 400; round++) {
    for (size_t len : lengths) {
      Bytes d = ValidPdu(&rng, len);
      size_t at = rng() % len;
      d[at] = static_cast<uint8_t>(~d[at]);
      out.push_back(d);
    }
  }
  return out;
}

// Every failing datagram, corrupted by the path at every rate-1 draw, still
// fails; the draws that would have cancelled are redrawn (the datagrams are
// chosen so that many do).
TEST(SumFlip, APathCorruptionNeverMakesAFailingDatagramPass) {
  ImpairSettings dir[2];
  std::string err;
  ASSERT_EQ(ApplyImpairOption("corrupt", "100%", dir, &err), eOption_Applied) << err;
  Impairer imp(dir[0], 3, 0);
  int redrawn = 0, changed = 0;
  for (Bytes d : FailingDatagrams()) {
    ASSERT_FALSE(Passes(d));
    Bytes before = d;
    Fate f = imp.Decide(d.data(), d.size(), 0, 0);
    EXPECT_FALSE(Passes(d)) << "length " << d.size() << " byte " << f.corruptIndex;
    redrawn += f.redrawn;
    changed += d != before;
    EXPECT_EQ(f.corrupted, d != before);
  }
  EXPECT_GT(redrawn, 50);
  EXPECT_EQ(changed, static_cast<int>(FailingDatagrams().size()));

  // The other way round: one inversion of a passing datagram always makes
  // it fail, since 0xFF - 2b (times 256 at an even offset) is never a
  // multiple of 0xFFFF; so nothing is redrawn there.
  for (int b = 0; b < 256; b++) {
    for (size_t at : {0, 1}) {
      uint8_t two[2] = {static_cast<uint8_t>(b), static_cast<uint8_t>(b)};
      EXPECT_NE(0u, FlipChange(two, at)) << b << " at " << at;
    }
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; i++) {
    Bytes d = ValidPdu(&rng, 7 + rng() % 1401);
    Fate f = imp.Decide(d.data(), d.size(), 0, 0);
    EXPECT_TRUE(f.corrupted);
    EXPECT_FALSE(f.redrawn);
    EXPECT_FALSE(Passes(d));
  }

  // The corners, at every position a draw can land on.
  for (const Corner &c : Corners()) {
    SCOPED_TRACE(c.name);
    for (size_t at = 0; at < c.bytes.size(); at++) {
      Bytes d = c.bytes;
      bool arrivedPassing = Passes(d);
      bool redraw = false;
      double where = (static_cast<double>(at) + 0.5) / static_cast<double>(d.size());
      size_t pick = ChooseFlip(d.data(), d.size(), where, &redraw);
      if (pick < d.size()) d[pick] = static_cast<uint8_t>(~d[pick]);
      EXPECT_FALSE(Passes(d)) << "draw at " << at;
      EXPECT_EQ(redraw, pick != at) << "draw at " << at;
      if (!arrivedPassing && std::string(c.name) == "every byte would cancel") {
        EXPECT_EQ(pick, d.size());  // left failing, unchanged
      } else {
        EXPECT_LT(pick, d.size());
      }
    }
  }
}

// The corruption that keeps the checksum: a passing datagram still passes,
// a failing one still fails, and the bytes always change, for random PDUs
// and the corners; the first byte changed is the one reported.
TEST(SumFlip, CorruptUndetectedKeepsTheChecksumAndChangesTheDatagram) {
  ImpairSettings dir[2];
  std::string err;
  ASSERT_EQ(ApplyImpairOption("corrupt-undetected", "up:100%", dir, &err), eOption_Applied) << err;
  EXPECT_EQ(dir[1].corruptUndetected, 0.0);
  Impairer imp(dir[0], 5, 0);
  std::mt19937 rng(11);
  std::vector<Bytes> inputs;
  for (int i = 0; i < 3000; i++) inputs.push_back(ValidPdu(&rng, 7 + rng() % 1401));
  for (const Corner &c : Corners()) {
    for (int i = 0; i < 50; i++) inputs.push_back(c.bytes);
  }
  for (const Bytes &f : FailingDatagrams()) inputs.push_back(f);
  for (const Bytes &in : inputs) {
    Bytes d = in;
    Fate f = imp.Decide(d.data(), d.size(), 0, 0);
    if (in == Bytes(in.size(), 0)) {
      // Zeros fail, and any change with the sum kept would pass: left alone.
      EXPECT_FALSE(f.corrupted);
      EXPECT_EQ(in, d);
      continue;
    }
    ASSERT_TRUE(f.corrupted && f.undetected);
    EXPECT_EQ(Passes(in), Passes(d)) << "length " << d.size();
    ASSERT_NE(in, d);
    size_t first = 0;
    while (in[first] == d[first]) first++;
    EXPECT_EQ(first, f.corruptIndex);
  }
  // Shorter than a header: no checksum to keep, left alone.
  Bytes tiny = {1, 2, 3, 4, 5, 6};
  Fate f = imp.Decide(tiny.data(), tiny.size(), 0, 0);
  EXPECT_FALSE(f.corrupted);
  EXPECT_EQ(tiny, Bytes({1, 2, 3, 4, 5, 6}));
}

// The same seed gives the same bytes, redraws included; another seed others.
TEST(SumFlip, TheSameSeedGivesTheSameCorruptions) {
  auto run = [](long seed) {
    ImpairSettings dir[2];
    std::string err;
    EXPECT_EQ(ApplyImpairOption("corrupt", "50%", dir, &err), eOption_Applied);
    EXPECT_EQ(ApplyImpairOption("corrupt-undetected", "50%", dir, &err), eOption_Applied);
    Impairer imp(dir[0], seed, 0);
    std::string all;
    for (Bytes d : FailingDatagrams()) {
      Fate f = imp.Decide(d.data(), d.size(), 0, 0);
      all.append(d.begin(), d.end());
      all += static_cast<char>(f.redrawn) + static_cast<char>(2 * f.undetected);
    }
    return all;
  };
  EXPECT_EQ(run(4), run(4));
  EXPECT_NE(run(4), run(5));
}

// The impairment is set and cleared by the control language (and so by a
// scenario), shows in `show` with the counters, and the event log marks
// each kind of datagram with its member.
TEST(SumFlip, ControlShowAndEventLogNameIt) {
  LinkSettings now;
  ControlLimits limits;
  eControlVerb_t verb;
  LinkSettings after;
  std::string err;
  ASSERT_TRUE(ParseControlCommand("set corrupt-undetected up:5%", now, limits, &verb, &after, &err))
      << err;
  EXPECT_EQ(0.05, after.dir[0].corruptUndetected);
  EXPECT_EQ(0.0, after.dir[1].corruptUndetected);
  EXPECT_TRUE(after.dir[0].Active());
  DirCounters c[2];
  c[0].undetected = 3;
  c[0].redrawn = 4;
  uint32_t held[2] = {0, 0};
  std::string show = ControlStatusJson(after, c, held, 0);
  EXPECT_NE(show.find("\"corrupt_undetected\":0.05,"), std::string::npos) << show;
  EXPECT_NE(show.find("\"undetected\":3,\"redrawn\":4,"), std::string::npos) << show;
  LinkSettings cleared;
  ASSERT_TRUE(
      ParseControlCommand("clear corrupt-undetected", after, limits, &verb, &cleared, &err));
  EXPECT_EQ(0.0, cleared.dir[0].corruptUndetected);

  vxtest::TempDir dir;
  eventLog log;
  ASSERT_TRUE(eventlog_open(&log, dir.file("events").c_str(), "proxy", ""));
  const uint8_t head[7] = {0, 0, 0, 1, 0, 0, 3};
  Fate plain, undetected, redrawn;
  undetected.corrupted = redrawn.corrupted = true;
  undetected.undetected = true;
  redrawn.redrawn = true;
  undetected.corruptIndex = redrawn.corruptIndex = 2;
  for (const Fate *f : {&plain, &undetected, &redrawn}) pathLogEvent(&log, 0, *f, head, 7, 5000);
  ASSERT_TRUE(eventlog_close(&log));
  std::vector<std::string> lines = vxtest::Lines(vxtest::ReadFile(dir.file("events")));
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(lines[1].find("undetected"), std::string::npos);
  EXPECT_EQ(lines[1].find("redrawn"), std::string::npos);
  const std::string tail = "\"fate\":\"corrupted\",\"byte\":2,";
  EXPECT_NE(lines[2].find(tail + "\"undetected\":true}"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(tail + "\"redrawn\":true}"), std::string::npos) << lines[3];
}

}  // namespace
