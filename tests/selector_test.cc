// The exact fault lists by meaning: items such as data=5@1 or srej@2 name
// datagrams by their kind, their number and their occurrence. The same
// hand-built sequence goes through the Impairer, the control language and
// the real vornex-proxy; vornex-sim's own run shows the items on a transfer.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checksum.h"
#include "netpath/control.h"
#include "netpath/impair.h"
#include "netpath/impairopts.h"
#include "netpath/livepath.h"
#include "pdu.h"
#include "proxy_harness.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using MsgSet = std::set<uint32_t>;

// A PDU with a valid checksum: `seq`, `flag`, then `payload` bytes, the
// first four of them `value` when `withValue`.
Bytes Pdu(uint32_t seq, uint8_t flag, size_t payload = 0, bool withValue = false,
          uint32_t value = 0) {
  // The 0x5a fill gives the payload known, nonzero bytes. A caller that sets `withValue` must ask
  // for at least 4 payload bytes, since the value is written straight after the header and would
  // otherwise run past the end of the vector.
  Bytes d(static_cast<size_t>(kHeaderLen) + payload, 0x5a);
  EncodeFixed32BE(d.data(), seq);
  d[4] = 0;
  d[5] = 0;
  d[kFlagOffset] = flag;
  if (withValue) EncodeFixed32BE(d.data() + kHeaderLen, value);
  // The sum is taken while bytes 4 and 5 are still zero and goes in last, because it covers the
  // header, the flag and the value. It is copied as it lies in memory, with no byte swap, so a
  // change to any byte after this point makes the PDU fail its checksum.
  uint16_t sum = in_cksum(d.data(), static_cast<int32_t>(d.size()));
  memcpy(d.data() + kChecksumOffset, &sum, 2);
  return d;
}

// An RR or SREJ carrying `n`.
Bytes Ack(uint8_t flag, uint32_t seq, uint32_t n) { return Pdu(seq, flag, 4, true, n); }

// One direction's traffic, message numbers 1 to 18: a transfer's kinds with
// a resend, RRs and SREJs (one RR too short to carry its number), a
// datagram failing its checksum and one shorter than a header.
std::vector<Bytes> Sequence() {
  // Pdu() has already stored a matching checksum, so inverting one byte afterwards leaves a
  // datagram that still reads as DATA 5 but no longer sums correctly.
  Bytes bad = Pdu(5, FLAG_DATA, 40);
  bad[20] ^= 0xff;
  // A datagram's place in this list, counted from 1, is its message number. kHits, kSame and the
  // proxy test name datagrams by these numbers, so a new entry goes at the end or all those tables
  // have to be renumbered.
  return {
      Pdu(0, FLAG_FNAME, 12),       // 1
      Pdu(0, FLAG_FNAME_RESP, 4),   // 2
      Pdu(0, FLAG_DATA, 40),        // 3
      Pdu(1, FLAG_DATA, 40),        // 4
      Pdu(2, FLAG_DATA, 40),        // 5
      Pdu(3, FLAG_DATA2, 40),       // 6
      Ack(FLAG_RR, 1, 2),           // 7
      Ack(FLAG_SREJ, 2, 2),         // 8
      Pdu(2, FLAG_RESENT, 40),      // 9
      Pdu(4, FLAG_TIMEOUT_RESENT),  // 10
      bad,                          // 11: DATA 5, failing its checksum
      Pdu(5, FLAG_DATA, 40),        // 12
      Ack(FLAG_RR, 3, 6),           // 13
      Pdu(6, FLAG_RR),              // 14: an RR without its number
      Ack(FLAG_SREJ, 4, 5),         // 15
      Pdu(6, FLAG_EOF),             // 16
      Pdu(6, FLAG_EOF_ACK),         // 17
      Bytes{0, 0, 0, 5, 0},         // 18: no header
  };
}

// One row of the table: a list, and the message numbers of Sequence() it must name. The same set
// has to come out whether the list drops, flips, duplicates or delays.
struct Hit {
  const char *items;  // a LIST as --drop takes it
  MsgSet hit;
};

// DATA, DATA2, RESENT and TIMEOUT_RESENT all count as data. Message 11 fails its checksum, so no
// kind matches or counts it: data=5@1 is message 12, and just the plain number 11 reaches it. For
// rr and srej the number is the one carried, not the sequence number: rr=6 is message 13 (sequence
// 3, carrying 6), not 14, which has sequence 6 and carries nothing. Yet 14 still counts as an RR,
// so rr@3 finds it. With seven data datagrams, data@8 names none.
const Hit kHits[] = {
    {"data", {3, 4, 5, 6, 9, 10, 12}},
    {"data=2", {5, 9}},
    {"data=2@2", {9}},
    {"data=5", {12}},
    {"data=5@1", {12}},
    {"data@2-3", {4, 5}},
    {"data=3@1-2", {6}},
    {"fname", {1}},
    {"fname_resp@1", {2}},
    {"rr", {7, 13, 14}},
    {"rr=6", {13}},
    {"rr=2@1", {7}},
    {"rr@3", {14}},
    {"srej", {8, 15}},
    {"srej@2", {15}},
    {"srej=2", {8}},
    {"srej=5@1-9", {15}},
    {"eof", {16}},
    {"eof_ack=6", {17}},
    {"eof=7", {}},
    {"data@8", {}},
    {"3,srej@2", {3, 15}},
    {"data@1,data=1@1", {3, 4}},
    {"data=2@1,data=2@2,11", {5, 9, 11}},
};

// The values index kListOption, so the two must stay in the same order.
enum eList_t { eList_Drop, eList_Flip, eList_Dup, eList_Delay };
// Spelled without the leading dashes, as ApplyImpairOption takes them; messages put the dashes
// back.
const char *const kListOption[] = {"drop", "flip", "dup", "delay-msg"};

// `items` as the value of option `list`: each item of --delay-msg holds
// its datagram 300 ms.
std::string OptionValue(eList_t list, const std::string &items) {
  // The other three lists take the items as they are. For the delay list "data=2@1,11" becomes
  // "data=2@1:300,11:300", since each item there needs its own time.
  if (list != eList_Delay) return items;
  std::string out;
  std::stringstream in(items);
  std::string item;
  while (std::getline(in, item, ',')) out += (out.empty() ? "" : ",") + item + ":300";
  return out;
}

// Whether `f` is the fate list `list` gives a datagram it names.
bool Marked(eList_t list, const Fate &f, uint64_t nowNs) {
  // A drop counts only when its reason is the list, so a random loss would not pass for a hit. The
  // delay case wants exactly 300 ms, 300000000 ns, after `nowNs`, which holds only if the settings
  // add no other delay.
  switch (list) {
    case eList_Drop:
      return f.dropped == eDrop_List;
    case eList_Flip:
      return f.corrupted;
    case eList_Dup:
      return f.duplicated && f.copies == 2;
    case eList_Delay:
      return f.copies > 0 && f.sendAtNs == nowNs + 300000000ull;
  }
  return false;
}

// The message numbers of Sequence() that settings `s` mark for `list`.
MsgSet Marks(const ImpairSettings &s, eList_t list) {
  // A new Impairer for each call starts the message number and the occurrence counts afresh, so
  // results do not depend on earlier calls.
  Impairer imp(s, 10, 0);
  MsgSet out;
  std::vector<Bytes> seq = Sequence();
  for (size_t i = 0; i < seq.size(); i++) {
    // The datagrams are one second apart, so one held for 300 ms is due before the next one comes.
    uint64_t now = 1000000000ull * (i + 1);
    Fate f = imp.Decide(seq[i].data(), seq[i].size(), now, 0);
    // Message numbers count every datagram, including the one with a bad checksum and the one too
    // short for a header; otherwise the later numbers in kHits would shift.
    EXPECT_EQ(f.msgNum, i + 1);
    if (Marked(list, f, now)) out.insert(f.msgNum);
  }
  return out;
}

// A size above 1 means something already follows the opening brace, so a comma is due: {3,15}
// prints as "{3,15}" and the empty set as "{}". Comparing the texts makes a failure show both
// sets.
std::string Show(const MsgSet &s) {
  std::string out = "{";
  for (uint32_t m : s) out += (out.size() > 1 ? "," : "") + std::to_string(m);
  return out + "}";
}

TEST(Selectors, EachListHitsTheDatagramsItsItemsName) {
  for (const Hit &h : kHits) {
    for (eList_t list : {eList_Drop, eList_Flip, eList_Dup, eList_Delay}) {
      // Index 0 is the up direction and 1 is down. Both start empty for each combination, so no
      // list is left over from the one before.
      ImpairSettings dir[2];
      std::string err;
      std::string value = OptionValue(list, h.items);
      ASSERT_EQ(ApplyImpairOption(kListOption[list], ("up:" + value).c_str(), dir, &err),
                eOption_Applied)
          << value << ": " << err;
      EXPECT_EQ(Show(Marks(dir[0], list)), Show(h.hit))
          << "--" << kListOption[list] << " " << value;
      EXPECT_FALSE(dir[1].HasExactLists()) << "up: reached the other direction";
    }
  }
}

TEST(Selectors, BadItemsAreRefused) {
  // Each entry breaks one part of the syntax: empty items, unknown or upper-case kinds, missing or
  // malformed numbers, occurrences below 1, reversed or open ranges, repeated parts. 4294967296 is
  // 2^32, one more than 32 bits hold; 4294967295 is still accepted in ItemsPrintBackCanonically.
  const char *const kBad[] = {
      "",
      "1,,2",
      ",",
      "data,",
      "datum",
      "DATA",
      "data=",
      "data=x",
      "data=-1",
      "data=4294967296",
      "data=5x",
      "data@",
      "data@0",
      "data@3-2",
      "data@1-",
      "data@1x",
      "data@1-2-3",
      "data=5@1@2",
      "=5",
      "@1",
      "rr=2=3",
      "0",
      "srej@-1",
      "eof ",
      "data@1-4294967296",
      "fname_resp=1@4294967296",
  };
  for (const char *bad : kBad) {
    for (eList_t list : {eList_Drop, eList_Flip, eList_Dup, eList_Delay}) {
      ImpairSettings dir[2];
      std::string err;
      // The time is appended by hand because OptionValue() splits with getline, which loses a
      // trailing comma: "data," would come out as the valid "data:300".
      std::string value = list == eList_Delay ? std::string(bad) + ":300" : bad;
      EXPECT_EQ(ApplyImpairOption(kListOption[list], value.c_str(), dir, &err), eOption_BadValue)
          << "--" << kListOption[list] << " '" << value << "'";
      EXPECT_NE(err.find(std::string("--") + kListOption[list] + " needs"), std::string::npos)
          << err;
    }
  }
  // The pairs of --delay-msg need their milliseconds, whatever the item.
  for (const char *bad : {"rr", "rr:", "rr:soon", "data=1@1:300,"}) {
    ImpairSettings dir[2];
    std::string err;
    // In turn: no time at all, an empty time, a time that is not a number, and a good pair
    // followed by an empty one.
    EXPECT_EQ(ApplyImpairOption("delay-msg", bad, dir, &err), eOption_BadValue) << bad;
  }
}

TEST(Selectors, ItemsPrintBackCanonically) {
  // Leading zeros go, and a range of one occurrence shrinks to a single number, so @4-4 prints as
  // @4. A number of 0 is kept: fname=0 asks for number 0, while plain fname takes any number.
  const std::pair<const char *, const char *> kCases[] = {
      {"data=5@1", "data=5@1"},
      {"srej@2", "srej@2"},
      {"rr", "rr"},
      {"data=3@1-2", "data=3@1-2"},
      {"eof_ack@4-4", "eof_ack@4"},
      {"data=007@01", "data=7@1"},
      {"fname_resp", "fname_resp"},
      {"fname=0", "fname=0"},
      {"rr=4294967295@4294967295", "rr=4294967295@4294967295"},
  };
  for (const auto &c : kCases) {
    ImpairSettings dir[2];
    std::string err;
    ASSERT_EQ(ApplyImpairOption("drop", c.first, dir, &err), eOption_Applied) << err;
    ASSERT_EQ(dir[0].dropSel.size(), 1u);
    EXPECT_EQ(EventSelText(dir[0].dropSel[0]), c.second);
  }
}

// A selector and the message number of the datagram it names give the same
// fates, with every random impairment on: the selectors take no draw.
TEST(Selectors, DrawTheSameAsTheMessageNumberTheyName) {
  const char *const kRandom[][2] = {
      {"loss", "20%,25%"}, {"corrupt", "15%"}, {"duplicate", "15%"},         {"jitter", "5"},
      {"delay", "10"},     {"reorder", "20%"}, {"corrupt-undetected", "10%"}};
  // The right side gives the message numbers in Sequence() that the left side names. For data@4-5
  // the data datagrams are messages 3, 4, 5, 6, 9, 10 and 12, so the fourth and fifth are 6 and 9.
  const std::pair<const char *, const char *> kSame[] = {
      {"data=2@2,srej", "9,8,15"}, {"rr@3", "14"}, {"eof", "16"}, {"data@4-5", "6,9"}};
  for (eList_t list : {eList_Drop, eList_Flip, eList_Dup, eList_Delay}) {
    for (const auto &same : kSame) {
      ImpairSettings bySel[2], byNum[2];
      std::string err;
      for (const auto &r : kRandom) {
        ASSERT_EQ(ApplyImpairOption(r[0], r[1], bySel, &err), eOption_Applied) << err;
        ASSERT_EQ(ApplyImpairOption(r[0], r[1], byNum, &err), eOption_Applied) << err;
      }
      ASSERT_EQ(
          ApplyImpairOption(kListOption[list], OptionValue(list, same.first).c_str(), bySel, &err),
          eOption_Applied);
      ASSERT_EQ(
          ApplyImpairOption(kListOption[list], OptionValue(list, same.second).c_str(), byNum, &err),
          eOption_Applied);
      // Both get the same arguments and so the same random draws. If matching a selector took even
      // one extra draw, the later random fates would drift apart and the comparisons below would
      // fail.
      Impairer a(bySel[0], 3, 0), b(byNum[0], 3, 0);
      std::vector<Bytes> seq = Sequence();
      for (size_t i = 0; i < seq.size(); i++) {
        // Decide may change the bytes it is given, so each Impairer works on its own copy;
        // comparing x and y at the end shows that the same damage was done.
        Bytes x = seq[i], y = seq[i];
        uint64_t now = 1000000ull * (i + 1);
        Fate fa = a.Decide(x.data(), x.size(), now, 0);
        Fate fb = b.Decide(y.data(), y.size(), now, 0);
        std::string at = std::string(kListOption[list]) + " " + same.first + " message " +
                         std::to_string(fa.msgNum);
        EXPECT_EQ(fa.dropped, fb.dropped) << at;
        EXPECT_EQ(fa.copies, fb.copies) << at;
        EXPECT_EQ(fa.corrupted, fb.corrupted) << at;
        EXPECT_EQ(fa.corruptIndex, fb.corruptIndex) << at;
        EXPECT_EQ(fa.undetected, fb.undetected) << at;
        EXPECT_EQ(fa.reordered, fb.reordered) << at;
        EXPECT_EQ(fa.sendAtNs, fb.sendAtNs) << at;
        EXPECT_EQ(x, y) << at;
      }
    }
  }
}

// A carried IP packet (vornex-link's) is a PDU only as a UDP payload.
TEST(Selectors, CarriedPacketsMatchOnlyAsUdpPayloads) {
  Bytes pdu = Pdu(2, FLAG_DATA, 40);
  // Builds an IPv4 header of 20 bytes, `udp` zero bytes for a UDP header (8, or 0 for none) and
  // then the PDU. 0x45 means version 4 with five 32-bit words of header, and the total length at
  // byte 2 includes the header itself.
  auto v4 = [&](uint8_t proto, uint16_t frag, size_t udp) {
    Bytes p(20 + udp, 0);
    p[0] = 0x45;
    EncodeFixed16BE(&p[2], static_cast<uint16_t>(20 + udp + pdu.size()));
    EncodeFixed16BE(&p[6], frag);
    p[8] = 64;
    p[9] = proto;
    p.insert(p.end(), pdu.begin(), pdu.end());
    return p;
  };
  // The IPv6 counterpart: the length at byte 4 leaves out the fixed 40-byte header, so it covers
  // just the UDP bytes and the PDU.
  auto v6 = [&](uint8_t next, size_t udp) {
    Bytes p(40 + udp, 0);
    p[0] = 0x60;
    EncodeFixed16BE(&p[4], static_cast<uint16_t>(udp + pdu.size()));
    p[6] = next;
    p[7] = 64;
    p.insert(p.end(), pdu.begin(), pdu.end());
    return p;
  };
  struct Carried {
    const char *what;
    Bytes packet;
    size_t at;  // where the datagram decided starts
    bool hit;
  };
  // In all five cases `at` is where the PDU's bytes begin: 20 + 8 = 28 for UDP over IPv4, 40 + 8 =
  // 48 over IPv6, and right behind the IP header in the others. The bytes decided are therefore
  // the same, and only the packet around them can make the difference. Fragment field 0x00b9 is
  // 185 units of 8 bytes, an offset of 1480, so that packet does not start with a UDP header.
  const Carried kCases[] = {
      {"IPv4 UDP", v4(17, 0, 8), 28, true},
      {"IPv6 UDP", v6(17, 8), 48, true},
      {"IPv4 TCP whose payload looks like a PDU", v4(6, 0, 0), 20, false},
      {"IPv4 UDP, a later fragment", v4(17, 0x00b9, 0), 20, false},
      {"IPv6 ICMP whose payload looks like a PDU", v6(58, 0), 40, false},
  };
  for (const Carried &c : kCases) {
    ImpairSettings dir[2];
    std::string err;
    ASSERT_EQ(ApplyImpairOption("drop", "data=2", dir, &err), eOption_Applied);
    Impairer imp(dir[0], 1, 0);
    Bytes p = c.packet;
    // The whole packet has to be announced before Decide, which is handed just the part from `at`
    // on and cannot see the protocol or fragment fields from there.
    imp.CarriedIn(p.data(), p.size());
    Fate f = imp.Decide(p.data() + c.at, p.size() - c.at, 1, 0);
    EXPECT_EQ(f.dropped == eDrop_List, c.hit) << c.what;
  }
}

// The control language: items round-trip through set and show, keep their
// counts while other settings change, start afresh when their list is set
// again, and each direction counts its own.
TEST(Selectors, ControlSetShowAndCounts) {
  ImpairSettings start[2];
  LivePath path(start, 10);
  path.SetStart(0);
  bool changed = false;
  std::string refused;
  std::string ok = path.Control("set drop up:data=5@1,3,srej@2-3", 1, &changed, &refused);
  ASSERT_TRUE(changed) << ok << refused;
  std::string shown = path.Control("show", 2, &changed, &refused);
  // Plain message numbers come first and unquoted, then the selectors as strings, whatever order
  // they were set in.
  EXPECT_NE(shown.find("\"drop\":[3,\"data=5@1\",\"srej@2-3\"]"), std::string::npos) << shown;
  path.Control("set delay-msg down:rr@2:300", 3, &changed, &refused);
  ASSERT_TRUE(changed) << refused;
  shown = path.Control("show", 4, &changed, &refused);
  EXPECT_NE(shown.find("\"delay_msg\":[[\"rr@2\",300.000000]]"), std::string::npos) << shown;
  path.Control("clear drop delay-msg", 5, &changed, &refused);
  shown = path.Control("show", 6, &changed, &refused);
  EXPECT_EQ(shown.find("data=5@1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("rr@2"), std::string::npos) << shown;

  Bytes data2 = Pdu(2, FLAG_DATA, 40);
  uint64_t t = 10;
  // Each call passes one more DATA 2 in direction `dir` and so moves that direction's occurrence
  // count on by one. The expectations below depend on the exact number and order of these calls.
  auto dropped = [&](int dir) {
    Bytes d = data2;
    return path.Decide(dir, d.data(), d.size(), t++).dropped == eDrop_List;
  };
  // With no up: or down: in front, the list goes to both directions. The first DATA 2 each way is
  // occurrence 1 and passes.
  path.Control("set drop data=2@2", t++, &changed, &refused);
  ASSERT_TRUE(changed) << refused;
  EXPECT_FALSE(dropped(0));
  EXPECT_FALSE(dropped(1));
  // Another setting changes: the counts go on.
  path.Control("set loss 0", t++, &changed, &refused);
  ASSERT_TRUE(changed) << refused;
  // Up's second DATA 2, so its count of 1 outlived the change of loss; the third passes. Down has
  // still seen one.
  EXPECT_TRUE(dropped(0));
  EXPECT_FALSE(dropped(0));
  // Set again, in one direction: its count starts afresh, the other's not.
  path.Control("set drop up:data=2@2", t++, &changed, &refused);
  ASSERT_TRUE(changed) << refused;
  // Up counts 1 and then 2 again after its list was set anew. Down kept its count of 1, so its
  // next DATA 2 is the second and is dropped.
  EXPECT_FALSE(dropped(0));
  EXPECT_TRUE(dropped(0));
  EXPECT_TRUE(dropped(1));
  EXPECT_FALSE(dropped(1));
  path.Control("clear drop", t++, &changed, &refused);
  EXPECT_FALSE(dropped(0));
  EXPECT_FALSE(dropped(1));
}

// The fates the proxy's event log gives the c2s datagrams, by message number.
std::map<uint32_t, std::string> LoggedFates(const std::string &log) {
  std::map<uint32_t, std::string> out;
  std::stringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"dir\":\"c2s\"") == std::string::npos) continue;
    // The offsets added below are the lengths of the searched texts: 6 for "msg": and 8 for
    // "fate":" with their quotes. The fate then runs up to the next quote. Lines lacking either
    // field are skipped, and if a message is logged twice the later line wins.
    size_t m = line.find("\"msg\":");
    size_t f = line.find("\"fate\":\"");
    if (m == std::string::npos || f == std::string::npos) continue;
    uint32_t msg = static_cast<uint32_t>(strtoul(line.c_str() + m + 6, nullptr, 10));
    size_t end = line.find('"', f + 8);
    out[msg] = line.substr(f + 8, end - f - 8);
  }
  return out;
}

TEST(Selectors, ProxyHitsTheSameDatagrams) {
  vxtest::TempDir dir;
  vxtest::BoundUdp sink, client;
  // Option and value alternate, because the list is used twice: as the proxy's arguments and, pair
  // by pair, for ApplyImpairOption below. --events goes only into `args` to keep those pairs clean
  // of it.
  const std::vector<std::string> lists = {
      "--drop", "up:data=2@2,srej@2,fname", "--flip",      "up:data@2-3",
      "--dup",  "up:rr=6,eof_ack",          "--delay-msg", "up:eof:200"};
  std::vector<std::string> args = lists;
  args.insert(args.end(), {"--events", "ev.jsonl"});
  vxtest::ProxyProcess proxy(dir.path(), args, sink.port());
  ASSERT_NE(proxy.port(), 0);
  std::vector<Bytes> seq = Sequence();
  for (const Bytes &d : seq) ASSERT_TRUE(client.SendTo(proxy.port(), d));
  // 18 sent, 3 dropped, 2 doubled.
  Bytes got;
  int arrived = 0;
  while (arrived < 17 && sink.Recv(&got, 1500)) arrived++;
  // The dropped ones are 1 (fname), 9 (the second DATA 2) and 15 (the second SREJ); the doubled
  // ones are 13 (rr=6) and 17 (eof_ack). That makes 18 - 3 + 2 = 17.
  EXPECT_EQ(arrived, 17);
  // Stopped only after the receive loop, so that the EOF held for 200 ms can leave first, and
  // before the log is read.
  proxy.Stop();
  std::map<uint32_t, std::string> logged = LoggedFates(vxtest::ReadFile(dir.path() + "/ev.jsonl"));

  const std::map<uint32_t, std::string> want = {
      {1, "dropped"},     {4, "corrupted"}, {5, "corrupted"}, {9, "dropped"},
      {13, "duplicated"}, {15, "dropped"},  {16, "delayed"},  {17, "duplicated"}};
  // One entry for each datagram sent: the copies of a duplicated one share its message number.
  ASSERT_EQ(logged.size(), seq.size());
  for (uint32_t m = 1; m <= seq.size(); m++) {
    auto w = want.find(m);
    // Messages not in `want` must be logged as plainly sent. A number missing from the log yields
    // an empty string here and fails too.
    EXPECT_EQ(logged[m], w != want.end() ? w->second : "sent") << "message " << m;
  }
  // The Impairer, given the same options, marks the same messages.
  ImpairSettings s[2];
  std::string err;
  for (size_t i = 0; i + 1 < lists.size(); i += 2) {
    // Skipping two characters removes the dashes. The four options add up in the same `s`, as they
    // do on the proxy's command line.
    ASSERT_EQ(ApplyImpairOption(lists[i].c_str() + 2, lists[i + 1].c_str(), s, &err),
              eOption_Applied);
  }
  // The delay list is not among these, since Marked() looks for a hold of 300 ms and this test
  // uses 200.
  std::vector<std::pair<eList_t, const char *>> kinds = {
      {eList_Drop, "dropped"}, {eList_Flip, "corrupted"}, {eList_Dup, "duplicated"}};
  for (const auto &k : kinds) {
    MsgSet fromLog;
    for (const auto &l : logged) {
      if (l.second == k.second) fromLog.insert(l.first);
    }
    EXPECT_EQ(Show(Marks(s[0], k.first)), Show(fromLog)) << k.second;
  }
}

TEST(Selectors, ProxyRefusesABadItemWithStatusTwo) {
  vxtest::TempDir dir;
  for (const char *bad : {"up:data@0", "datum", "srej@3-2", "rr=4294967296"}) {
    vxtest::Process p({vxtest::ProxyBin(), "--drop", bad, "0", "localhost", "9"}, dir.path());
    // Status 2 is how a refused option ends the program; the error text must name the option and
    // point to the help.
    EXPECT_EQ(p.Wait(5000), 2) << bad;
    std::string err = p.Stderr();
    EXPECT_NE(err.find("--drop needs"), std::string::npos) << err;
    EXPECT_NE(err.find("vornex-proxy -h"), std::string::npos) << err;
  }
}

// The path events of vornex-sim's own run (--size) with `args`.
std::vector<std::string> SimPathEvents(const std::vector<std::string> &args) {
  vxtest::TempDir dir;
  std::vector<std::string> argv = {vxtest::BinDir() + "/sim/vornex-sim", "--size", "30000",
                                   "--path-events", "pe.jsonl"};
  argv.insert(argv.end(), args.begin(), args.end());
  vxtest::Process p(argv, dir.path());
  // The process has to finish before its event file is read. The file name is relative, so it
  // lands in the temporary directory the process runs in.
  EXPECT_EQ(p.Wait(30000), 0) << p.Stderr();
  std::vector<std::string> lines;
  std::stringstream in(vxtest::ReadFile(dir.path() + "/pe.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"dir\":") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A plain substring search, so callers include the delimiter after a number: "seq":5, with its
// comma does not match sequence 50.
bool Has(const std::string &line, const std::string &field) {
  return line.find(field) != std::string::npos;
}

TEST(Selectors, SimulatorDropsTheNamedSendings) {
  // DATA 5's first sending toward the server, and nothing else.
  std::vector<std::string> ev = SimPathEvents({"--drop", "up:data=5@1"});
  int drops = 0;
  bool seenData5 = false;
  for (const std::string &l : ev) {
    // A resend of DATA 5 carries the name RESENT, so both names are accepted; otherwise a dropped
    // resend would not be recognised as DATA 5.
    bool data5 = Has(l, "\"dir\":\"c2s\"") && Has(l, "\"seq\":5,") &&
                 (Has(l, "\"name\":\"DATA\"") || Has(l, "\"name\":\"RESENT\""));
    if (Has(l, "\"fate\":\"dropped\"")) {
      drops++;
      EXPECT_TRUE(data5 && !seenData5) << l;
    }
    // Set after the check above, so the first sending of DATA 5 still finds it false, and a drop
    // of any later sending fails.
    if (data5) seenData5 = true;
  }
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(seenData5);

  // A hole makes the server send SREJs: the first one back is dropped.
  ev = SimPathEvents({"--drop", "up:data=3@1", "--drop", "down:srej@1"});
  std::vector<std::string> down;
  for (const std::string &l : ev) {
    if (Has(l, "\"dir\":\"s2c\"") && Has(l, "\"fate\":\"dropped\"")) down.push_back(l);
  }
  ASSERT_EQ(down.size(), 1u);
  for (const std::string &l : ev) {
    if (Has(l, "\"dir\":\"s2c\"") && Has(l, "\"name\":\"SREJ\"")) {
      // Comparing whole lines shows that the dropped datagram is this very SREJ and not a later
      // one; the loop ends at the first.
      EXPECT_EQ(l, down[0]) << "the first SREJ back is the one dropped";
      break;
    }
  }
}

TEST(Selectors, SimulatorSummaryPrintsTheItemsBack) {
  vxtest::TempDir dir;
  vxtest::Process p({vxtest::BinDir() + "/sim/vornex-sim", "--size", "3000", "--json", "--drop",
                     "up:data=005@1-1,3", "--delay-msg", "down:rr@2:300,4:1"},
                    dir.path());
  ASSERT_EQ(p.Wait(30000), 0) << p.Stderr();
  std::string out = p.Stdout();
  // Leading zeros and the one-wide range are gone, and the plain number 3 has moved ahead of the
  // selector.
  EXPECT_NE(out.find("\"drop\":[3,\"data=5@1\"]"), std::string::npos) << out;
  // Message 4 comes before rr@2 though it was given second. The times print as 1 and 300 here,
  // while the control language's show writes 300.000000.
  EXPECT_NE(out.find("\"delay_msg\":[[4,1],[\"rr@2\",300]]"), std::string::npos) << out;
}

TEST(Selectors, SimulatorRefusesABadItem) {
  vxtest::TempDir dir;
  vxtest::Process p({vxtest::BinDir() + "/sim/vornex-sim", "--size", "1000", "--dup", "rr@0"},
                    dir.path());
  // Occurrences count from 1, so rr@0 can name nothing and is refused with the same status as in
  // the proxy.
  EXPECT_EQ(p.Wait(10000), 2);
  EXPECT_NE(p.Stderr().find("--dup needs"), std::string::npos) << p.Stderr();
}

}  // namespace
