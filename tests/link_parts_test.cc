// vornex-link's pure parts: its command line, the addresses it takes, where
// a packet's impaired payload begins, and when the devices may hand over
// runs of TCP segments.

#include <sys/socket.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "link/ippacket.h"
#include "link/netconf.h"
#include "link/offload.h"
#include "link/options.h"

namespace {

// One command line, without the program's name, which Parse puts in front, and the result it must
// give.
struct ArgsCase {
  std::vector<std::string> args;
  eLinkParse_t want;
  // A piece of the message, not all of it. Rows that expect another result leave it empty and it
  // is not looked at.
  const char *errorHas;  // for eLinkParse_Error
};

// Takes args by value because it adds the program's name and needs writable strings. The insertion
// must come before the pointers are collected, since it can move the strings they point to.
eLinkParse_t Parse(std::vector<std::string> args, LinkConfig *cfg, std::string *err) {
  args.insert(args.begin(), "vornex-link");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  // Ends the array as main's argv ends; the count passed on is args.size(), which leaves this
  // entry out.
  argv.push_back(nullptr);
  // The commands point into `args`, which goes: only the result is kept.
  return ParseLinkArgs(static_cast<int>(args.size()), argv.data(), cfg, err);
}

TEST(LinkArgs, ReadsOrRefusesEachForm) {
  const ArgsCase cases[] = {
      {{"--", "a", "---", "b"}, eLinkParse_Run, ""},
      {{"--loss", "up:5%", "--until", "right", "--", "a", "x", "---", "b"}, eLinkParse_Run, ""},
      {{"-h"}, eLinkParse_Help, ""},
      {{"--version"}, eLinkParse_Version, ""},
      {{"--", "a"}, eLinkParse_Error, "needs both commands"},
      {{"--", "---", "b"}, eLinkParse_Error, "needs both commands"},
      {{"a", "---", "b"}, eLinkParse_Error, "no option"},
      {{"--loss"}, eLinkParse_Error, "needs a value"},
      {{"--loss", "150%", "--", "a", "---", "b"}, eLinkParse_Error, "loss"},
      {{"--mtu", "100", "--", "a", "---", "b"}, eLinkParse_Error, "--mtu"},
      {{"--until", "middle", "--", "a", "---", "b"}, eLinkParse_Error, "--until"},
      {{"--left-addr", "300.1.1.1", "--", "a", "---", "b"}, eLinkParse_Error, "--left-addr"},
      {{"--frobnicate", "1", "--", "a", "---", "b"}, eLinkParse_Error, "unknown option"},
      {{"--loss", "5%"}, eLinkParse_Error, "needs -- LEFT-COMMAND"},
  };
  for (const ArgsCase &c : cases) {
    // A new configuration for each row, so nothing set by one command line reaches the next.
    LinkConfig cfg;
    std::string err;
    eLinkParse_t r = Parse(c.args, &cfg, &err);
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    EXPECT_EQ(r, c.want) << shown << err;
    if (c.want == eLinkParse_Error) {
      EXPECT_NE(err.find(c.errorHas), std::string::npos) << err;
    }
  }
}

// Calls ParseLinkArgs itself instead of using Parse: the commands in cfg point into args, which
// must therefore live until the last check.
TEST(LinkArgs, SplitsTheCommandsAndKeepsTheDefaults) {
  LinkConfig cfg;
  std::string err;
  std::vector<std::string> args = {
      "vornex-link", "--delay", "down:7", "--right-addr", "10.1.2.3/24", "--mtu", "9000",
      "--",          "sh",      "-c",     "x --- y",      "---",         "cat",   "---"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  ASSERT_EQ(ParseLinkArgs(static_cast<int>(args.size()), argv.data(), &cfg, &err), eLinkParse_Run)
      << err;
  // The first "---" alone splits; an argument holding it, or a later one,
  // belongs to a command.
  ASSERT_EQ(cfg.command[0].size(), 4u);
  // The third of four entries: sh, -c, this text and a closing null pointer, which is the form the
  // exec functions take. The right command has three in the same way: cat, "---" and null.
  EXPECT_STREQ(cfg.command[0][2], "x --- y");
  EXPECT_EQ(cfg.command[0][3], nullptr);
  ASSERT_EQ(cfg.command[1].size(), 3u);
  EXPECT_STREQ(cfg.command[1][1], "---");
  // "down" is direction 1 and the delay is read in milliseconds: 7 * 1000000 = 7000000 ns. The
  // other direction keeps its 0.
  EXPECT_EQ(cfg.path.dir[1].delayNs, 7000000u);
  EXPECT_EQ(cfg.path.dir[0].delayNs, 0u);
  EXPECT_EQ(cfg.mtu, 9000u);
  EXPECT_EQ(IfAddrText(cfg.addr[0][0]), "198.18.0.1");
  EXPECT_EQ(cfg.addr[0][0].prefix, 15);
  EXPECT_EQ(IfAddrText(cfg.addr[1][0]), "10.1.2.3");
  EXPECT_EQ(cfg.addr[1][0].prefix, 24);
  // Giving the right end an IPv4 address replaces only its first entry; the second still holds the
  // default IPv6 address with its /64.
  EXPECT_EQ(cfg.addr[1][1].family, AF_INET6);
  EXPECT_EQ(cfg.addr[1][1].prefix, 64);
}

TEST(LinkAddr, ParsesAddressesAndPrefixes) {
  struct {
    const char *text;
    bool ok;
    int family;
    int prefix;
  } cases[] = {
      {"198.18.0.1", true, AF_INET, 15},
      {"10.0.0.1/8", true, AF_INET, 8},
      {"fd00::1", true, AF_INET6, 64},
      {"fd00::1/128", true, AF_INET6, 128},
      {"10.0.0.1/33", false, 0, 0},
      {"fd00::1/129", false, 0, 0},
      {"10.0.0.1/", false, 0, 0},
      {"10.0.0.1/-1", false, 0, 0},
      {"10.0.0.1/0008", false, 0, 0},
      {"host.example", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto &c : cases) {
    IfAddr a;
    EXPECT_EQ(ParseIfAddr(c.text, 15, 64, &a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.family, c.family) << c.text;
    EXPECT_EQ(a.prefix, c.prefix) << c.text;
  }
}

// The offset skips the IP header and, for UDP, the 8 bytes of the UDP header too. Other protocols
// are impaired from right behind the IP header, and 0 stands for a packet that cannot be read.
TEST(LinkPacket, FindsThePayloadTheImpairmentsSee) {
  std::vector<uint8_t> v4udp(40, 0), v4frag(40, 0), v4tcp(60, 0), v4opts(40, 0), v6udp(60, 0),
      v6tcp(80, 0);
  // Version 4 in the high half, and in the low half a header of 5 words of 4 bytes: 20 bytes, so
  // the UDP payload starts at 20 + 8 = 28. With 0x46 below, it is 24 + 8 = 32.
  v4udp[0] = 0x45;
  v4udp[kIPv4ProtoOffset] = kProtoUdp;
  v4frag = v4udp;
  v4frag[kIPv4FragOffset + 1] = 0x10;  // not the first fragment: no UDP header
  v4tcp[0] = 0x45;
  v4tcp[kIPv4ProtoOffset] = 6;
  v4opts[0] = 0x46;  // 24-byte header
  v4opts[kIPv4ProtoOffset] = kProtoUdp;
  // Version 6, whose fixed header is 40 bytes long: UDP payload starts at 48, TCP is impaired from
  // 40.
  v6udp[0] = 0x60;
  v6udp[kIPv6NextOffset] = kProtoUdp;
  v6tcp[0] = 0x60;
  v6tcp[kIPv6NextOffset] = 6;
  // Holds 4 bytes after the 20-byte header, too few for a UDP header, so the offset stays at 20.
  std::vector<uint8_t> shortUdp(v4udp.begin(), v4udp.begin() + 24);
  std::vector<uint8_t> badIhl = v4udp;
  badIhl[0] = 0x4f;  // 60 bytes of header in 40
  std::vector<uint8_t> v5 = v4udp;
  v5[0] = 0x55;
  struct {
    const char *name;
    const std::vector<uint8_t> *p;
    size_t want;
  } cases[] = {
      {"IPv4 UDP", &v4udp, 28},     {"IPv4 later fragment", &v4frag, 20},
      {"IPv4 TCP", &v4tcp, 20},     {"IPv4 options, UDP", &v4opts, 32},
      {"IPv6 UDP", &v6udp, 48},     {"IPv6 TCP", &v6tcp, 40},
      {"short UDP", &shortUdp, 20}, {"header longer than packet", &badIhl, 0},
      {"version 5", &v5, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ImpairedPayloadOffset(c.p->data(), c.p->size()), c.want) << c.name;
  }
  // The bytes are a good packet but the length given is 0, so the length must be checked before
  // the first byte is read.
  EXPECT_EQ(ImpairedPayloadOffset(v4udp.data(), 0), 0u);
  // One byte short of the IPv6 header.
  EXPECT_EQ(ImpairedPayloadOffset(v6udp.data(), 39), 0u);
}

TEST(LinkOffload, OnlyWhileNothingStrikesSinglePackets) {
  LinkSettings s;
  EXPECT_TRUE(SettingsAllowOffload(s));
  // A fixed delay and a downed direction treat all packets alike, so a run of segments can pass as
  // one. They stay set in the cases below, which shows that each refusal comes from the one
  // setting added.
  s.dir[1].delayNs = 20000000;
  s.down[0] = true;
  EXPECT_TRUE(SettingsAllowOffload(s));
  struct {
    const char *name;
    void (*set)(ImpairSettings *);
  } cases[] = {
      {"loss", [](ImpairSettings *d) { d->loss = 0.01; }},
      {"gemodel", [](ImpairSettings *d) { d->geOn = true; }},
      {"corrupt", [](ImpairSettings *d) { d->corrupt = 0.01; }},
      {"duplicate", [](ImpairSettings *d) { d->duplicate = 0.01; }},
      {"jitter", [](ImpairSettings *d) { d->jitterNs = 1000; }},
      {"reorder", [](ImpairSettings *d) { d->reorder = 0.01; }},
      {"rate", [](ImpairSettings *d) { d->rateBitsPerSec = 1000000; }},
      {"drop", [](ImpairSettings *d) { d->dropList.push_back(3); }},
      {"flip", [](ImpairSettings *d) { d->flipList.push_back(3); }},
      {"dup", [](ImpairSettings *d) { d->dupList.push_back(3); }},
      {"delay-msg",
       [](ImpairSettings *d) {
         d->delayList.push_back(MsgDelay{3, 5});
       }},
  };
  for (const auto &c : cases) {
    for (int dir = 0; dir < 2; dir++) {
      // A fresh copy each time, so a single setting in a single direction has to be enough to
      // refuse: 11 settings in 2 directions make 22 checks.
      LinkSettings t = s;
      c.set(&t.dir[dir]);
      EXPECT_FALSE(SettingsAllowOffload(t)) << c.name << " dir " << dir;
    }
  }
}

}  // namespace
