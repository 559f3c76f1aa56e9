// The three message events in isolation: faultDiscard, faultGarble and
// statTally.

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "libtestutil.h"
#include "libvornex/MsgEvents/faultDiscard.h"
#include "libvornex/MsgEvents/faultGarble.h"
#include "libvornex/MsgEvents/statTally.h"

using namespace vornex;  // the library's internals

namespace {

// Runs `e` over a copy of `bytes` as message `msgNum`; returns the result
// and leaves the (possibly changed) copy in *out.
int RunOn(IMsgEvent &e, std::vector<uint8_t> bytes, unsigned msgNum,
          std::vector<uint8_t> *out = nullptr) {
  // run takes the addresses of both the data pointer and the length, so it works through these two
  // locals. The vector came in by value, so a flipped byte lands in the copy and a shared constant
  // such as kPdu stays intact between calls.
  void *data = bytes.data();
  unsigned long len = bytes.size();
  int r = e.run(&data, &len, msgNum, true);
  // Checked here so that each test going through RunOn also proves the length unchanged, whatever
  // result it expects.
  EXPECT_EQ(bytes.size(), len) << e.getName() << " changed the length";
  if (out != nullptr) *out = bytes;
  return r;
}

// A seven-byte header, whose first four bytes are the sequence number 9 in big-endian order,
// followed by the payload "abc": ten bytes in all.
const std::vector<uint8_t> kPdu = {0, 0, 0, 9, 0x12, 0x34, 3, 'a', 'b', 'c'};

TEST(FaultDiscard, NewEventDropsEverything) {
  vxlib::ScopedDbgLevel level(1);
  faultDiscard e;
  vxlib::StderrCapture cap;
  // Result 2 means drop and 0 means pass. The numbers include 0 and 4294967295, the largest 32-bit
  // value, to show that an event with no settings looks at no number.
  for (unsigned n : {0u, 1u, 2u, 1000u, 4294967295u}) EXPECT_EQ(2, RunOn(e, kPdu, n)) << n;
  // Each marker has its own leading and trailing space, so two spaces stand between neighbours.
  EXPECT_EQ(" - DROPPED  - DROPPED  - DROPPED  - DROPPED  - DROPPED ", cap.Finish());
}

TEST(FaultDiscard, ListDropsExactlyListedMessageNumbers) {
  vxlib::ScopedDbgLevel level(1);
  faultDiscard e;
  // The repeated 7 must neither be refused nor make message 7 print its marker twice.
  std::list<uint32_t> list = {3, 7, 7};
  EXPECT_EQ(0, e.setDropSpecific(list));
  EXPECT_EQ(3u, list.size());  // the caller's list is left alone
  vxlib::StderrCapture cap;
  std::string decisions;
  for (unsigned n = 0; n <= 9; n++) decisions += std::to_string(RunOn(e, kPdu, n));
  // The loop starts at 0, so a digit's position is its message number: the 2s stand at positions 3
  // and 7.
  EXPECT_EQ("0002000200", decisions);
  EXPECT_EQ(" - DROPPED  - DROPPED ", cap.Finish());
}

TEST(FaultDiscard, SecondListReplacesFirst) {
  vxlib::ScopedDbgLevel quiet(0);
  faultDiscard e;
  e.setDropSpecific({3, 7});
  e.setDropSpecific({4});
  std::string decisions;
  // This loop starts at 1, so message n is digit n - 1 counted from zero. The single 2 at index 3
  // is message 4, and messages 3 and 7 pass again.
  for (unsigned n = 1; n <= 8; n++) decisions += std::to_string(RunOn(e, kPdu, n));
  EXPECT_EQ("00020000", decisions);
}

TEST(FaultDiscard, EmptyListDropsNothingUntilDropAll) {
  vxlib::ScopedDbgLevel quiet(0);
  faultDiscard e;
  // A new event drops everything, so setting a list, even an empty one, has to end that state.
  // Otherwise message 1 would give 2 here.
  e.setDropSpecific({});
  EXPECT_EQ(0, RunOn(e, kPdu, 1));
  EXPECT_EQ(0, e.setDropAll(true));
  EXPECT_EQ(2, RunOn(e, kPdu, 1));
  // The list is set while drop-all is still on. Turning drop-all off then leaves {5} to decide, so
  // message 1 passes and message 5 is dropped.
  e.setDropSpecific({5});
  EXPECT_EQ(0, e.setDropAll(false));
  EXPECT_EQ(0, RunOn(e, kPdu, 1));
  EXPECT_EQ(2, RunOn(e, kPdu, 5));  // the list survives setDropAll
}

TEST(FaultDiscard, ListedZeroNeverMatchesARealMessage) {
  vxlib::ScopedDbgLevel quiet(0);
  faultDiscard e;
  e.setDropSpecific({0});
  // A listed 0 must not act as a wildcard. The loop starts at 1, so the result for message number
  // 0 itself is not pinned down here.
  for (unsigned n = 1; n <= 20; n++) EXPECT_EQ(0, RunOn(e, kPdu, n));
}

TEST(FaultDiscard, DecisionIgnoresTheSequenceNumber) {
  vxlib::ScopedDbgLevel quiet(0);
  faultDiscard e;
  e.setDropSpecific({9});
  // kPdu carries sequence number 9; only message number 9 matches.
  EXPECT_EQ(0, RunOn(e, kPdu, 1));
  // The reverse case: these bytes carry sequence number 1, yet the message is dropped because it
  // is run as message 9.
  EXPECT_EQ(2, RunOn(e, {0, 0, 0, 1, 0, 0, 3}, 9));
}

TEST(FaultGarble, InvertsOneWholeByteAtTheDrawnIndex) {
  vxlib::ScopedDbgLevel level(1);
  // With no list set, the event garbles each message it is given and reports that with result 1.
  faultGarble e;
  for (long seed : {1L, 10L, 11L, 12345L}) {
    // Length 1 leaves index 0 as the only choice, which catches an index that can reach len.
    for (size_t len : {1u, 2u, 7u, 11u, 1407u}) {
      std::vector<uint8_t> in(len);
      // 31 is odd, so any 256 consecutive bytes are all different, and a moved or copied byte
      // would show up as well as a flipped one.
      for (size_t i = 0; i < len; i++) in[i] = static_cast<uint8_t>(i * 31 + 5);
      // drand48 keeps its state for the whole process. Seeding before each run puts the event on
      // the first draw of the sequence that DrawModel replays below.
      srand48(seed);
      std::vector<uint8_t> out;
      vxlib::StderrCapture cap;
      EXPECT_EQ(1, RunOn(e, in, 1, &out));
      EXPECT_EQ(" - FLIPPED BITS ", cap.Finish());
      vxlib::DrawModel m(seed);
      // The draw lies in [0, 1) and the cast cuts off the fraction, so the index runs from 0 to
      // len - 1. With len 7, a draw of 0.5 gives 3.5 and so index 3.
      size_t want = static_cast<size_t>(static_cast<int>(static_cast<double>(len) * m.Next()));
      for (size_t i = 0; i < len; i++) {
        if (i == want) {
          // The ~ operator works on int, so the result is cut back to a byte: 0x05 becomes
          // 0xFFFFFFFA and then 0xFA.
          EXPECT_EQ(static_cast<uint8_t>(~in[i]), out[i]) << "seed " << seed << " len " << len;
        } else {
          EXPECT_EQ(in[i], out[i]) << "seed " << seed << " len " << len << " byte " << i;
        }
      }
      // The model has been asked once already. Its second value equals the next real draw only if
      // the event used up one.
      EXPECT_EQ(m.Next(), drand48()) << "exactly one draw";
    }
  }
}

TEST(FaultGarble, EveryByteCanBeHit) {
  vxlib::ScopedDbgLevel quiet(0);
  faultGarble e;
  srand48(3);
  std::vector<bool> hit(7, false);
  // Each of kPdu's ten bytes has about one chance in ten per run, so 500 runs practically never
  // miss one, and the fixed seed makes the outcome repeatable.
  for (int i = 0; i < 500; i++) {
    std::vector<uint8_t> out;
    RunOn(e, kPdu, 1, &out);
    for (size_t b = 0; b < 7; b++) {
      // An inverted byte always differs from the original, so this comparison misses no hit. Hits
      // on the three payload bytes are not recorded.
      if (out[b] != kPdu[b]) hit[b] = true;
    }
  }
  for (size_t b = 0; b < 7; b++) EXPECT_TRUE(hit[b]) << "header byte " << b;
}

TEST(FaultGarble, ListedModeFlipsOnlyListedMessagesAndDrawsOnlyThen) {
  vxlib::ScopedDbgLevel level(1);
  faultGarble e;
  EXPECT_EQ(0, e.setFlipSpecific({2, 5}));
  srand48(77);
  vxlib::StderrCapture cap;
  std::string decisions;
  for (unsigned n = 1; n <= 6; n++) decisions += std::to_string(RunOn(e, kPdu, n));
  EXPECT_EQ("010010", decisions);
  EXPECT_EQ(" - FLIPPED BITS  - FLIPPED BITS ", cap.Finish());
  // Two of the six messages were flipped, which costs two draws. A draw made for a message that
  // passed would put drand48 ahead of the model's third value.
  vxlib::DrawModel m(77);
  m.Next();
  m.Next();
  EXPECT_EQ(m.Next(), drand48());
}

TEST(StatTally, CountsTotalAndUniqueSequenceNumbers) {
  vxlib::ScopedDbgLevel level(3);
  statTally e;
  vxlib::StderrCapture cap;
  for (int i = 0; i < 3; i++) EXPECT_EQ(0, RunOn(e, {0, 0, 0, 5, 0, 0, 3}, 1));
  // The third byte counts 256, so this is number 261, a second distinct value beside 5.
  EXPECT_EQ(0, RunOn(e, {0, 0, 1, 5, 0, 0, 3}, 1));
  // Fewer than four bytes: the missing ones count as zero, so {0,0,1}
  // is sequence number 256, distinct from the others.
  EXPECT_EQ(0, RunOn(e, {0, 0, 1}, 1));
  // Number 256 again, now with all four bytes present. The total reaches 6 while the distinct
  // numbers stay at 5, 261 and 256.
  EXPECT_EQ(0, RunOn(e, {0, 0, 1, 0}, 1));
  // Capture must end before the event goes out of scope, because its destructor prints a report.
  EXPECT_EQ("", cap.Finish());  // run prints nothing
  EXPECT_EQ(6u, e.totalSeen());
  EXPECT_EQ(3u, e.uniqueSeen());
}

// The distinct numbers are kept as runs that merge: check the counts
// against a plain set over sequences that join runs from both sides, fill
// holes, repeat numbers and touch both ends of the number space.
TEST(StatTally, UniqueCountMatchesASetOverAnyOrder) {
  vxlib::ScopedDbgLevel level(0);
  std::mt19937 rng(5);
  // The last two values lie next to the top of the range, where adding 1 to find a neighbour would
  // wrap to 0 and could wrongly join the run at the bottom.
  const std::vector<uint32_t> edges = {0, 1, 2, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (int round = 0; round < 20; round++) {
    statTally e;
    std::set<uint32_t> ref;
    size_t total = 0;
    for (int i = 0; i < 400; i++) {
      uint32_t seq;
      // The rising numbers go up from 0 and the falling ones come down from 400, so they meet
      // around step 200 and close the gap between their runs.
      switch (rng() % 4) {
        case 0:
          seq = static_cast<uint32_t>(i);
          break;  // in order
        case 1:
          seq = static_cast<uint32_t>(rng() % 64);
          break;  // holes and repeats
        case 2:
          seq = edges[rng() % edges.size()];
          break;
        default:
          seq = static_cast<uint32_t>(400 - i);
          break;  // descending
      }
      // Big-endian by hand, the order in which the event reads it: 0xFFFFFFFE becomes FF FF FF FE.
      uint8_t pdu[7] = {static_cast<uint8_t>(seq >> 24),
                        static_cast<uint8_t>(seq >> 16),
                        static_cast<uint8_t>(seq >> 8),
                        static_cast<uint8_t>(seq),
                        0,
                        0,
                        3};
      void *data = pdu;
      unsigned long len = sizeof(pdu);
      ASSERT_EQ(0, e.run(&data, &len, 1, true));
      ref.insert(seq);
      total++;
      // Comparing after each step stops the test at the first wrong merge. The generator has a
      // fixed seed, so the printed round and step lead back to the same sequence.
      ASSERT_EQ(ref.size(), e.uniqueSeen()) << "round " << round << " step " << i;
    }
    EXPECT_EQ(total, e.totalSeen());
  }
}

TEST(StatTally, ReportHasFourLinesWithRightAlignedCounts) {
  vxlib::ScopedDbgLevel quiet(-5);  // the report is not a levelled line
  vxlib::StderrCapture cap;
  {
    // The inner block ends the event's life while stderr is still captured, so the destructor's
    // report is part of the text.
    statTally e;
    EXPECT_EQ(0, e.report());
  }
  const std::string report =
      "======== SeqNo Report ========\n"
      "  Msgs (Total)       :     0\n"
      "  Msgs (Unique SeqNo):     0\n"
      "==============================\n";
  // Once asked for, once more from the destructor.
  EXPECT_EQ(report + report, cap.Finish());
}

TEST(StatTally, DestructorPrintsTheReportOnce) {
  vxlib::ScopedDbgLevel quiet(0);
  vxlib::StderrCapture cap;
  {
    statTally e;
    // s % 4 cycles through 0 to 3, so twelve messages carry four distinct numbers. The four bytes
    // of the number are enough for the event.
    for (uint8_t s = 0; s < 12; s++) RunOn(e, {0, 0, 0, static_cast<uint8_t>(s % 4)}, 1);
  }
  EXPECT_EQ(vxlib::Report(12, 4), cap.Finish());
}

TEST(Events, NamesAndSilentReports) {
  faultDiscard d;
  faultGarble g;
  statTally t;
  EXPECT_STREQ("faultDiscard", d.getName());
  EXPECT_STREQ("faultGarble", g.getName());
  EXPECT_STREQ("statTally", t.getName());
  vxlib::ScopedDbgLevel level(3);
  vxlib::StderrCapture cap;
  // statTally is left out because its report does print. Its destructor runs only after the
  // capture has finished.
  EXPECT_EQ(0, d.report());
  EXPECT_EQ(0, g.report());
  EXPECT_EQ("", cap.Finish());
}

TEST(Events, NullDataGivesErrorLineWithOwnSourcePath) {
  struct Case {
    IMsgEvent *event;
    const char *path;
  };
  faultDiscard d;
  faultGarble g;
  statTally t;
  Case cases[] = {{&d, "libvornex/MsgEvents/faultDiscard"},
                  {&g, "libvornex/MsgEvents/faultGarble"},
                  {&t, "libvornex/MsgEvents/statTally"}};
  vxlib::ScopedDbgLevel quiet(-3);  // error lines print at every level
  for (const Case &c : cases) {
    unsigned long len = 4;
    void *data = nullptr;
    vxlib::StderrCapture cap;
    // Two kinds of null are tried: a valid pointer that holds null, then a null pointer in its
    // place. Each must give -1 and one line.
    EXPECT_EQ(-1, c.event->run(&data, &len, 1, true)) << c.path;
    EXPECT_EQ(-1, c.event->run(nullptr, &len, 1, true)) << c.path;
    std::string err = cap.Finish();
    // The source line number is matched as optional spaces and digits, so edits to the event's
    // source do not break the test. The process id and path must match exactly.
    std::string one("  \\(" + std::to_string(getpid()) + "\\)\\(" + c.path +
                    "\\( *[0-9]+\\)::run          - ERROR - NULL Pointer\n");
    EXPECT_TRUE(std::regex_match(err, std::regex(one + one))) << err;
  }
}

}  // namespace
