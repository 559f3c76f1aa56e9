#include "netpath/pathopts.h"

#include <cstring>

#include "util/numtext.h"

eOptionResult_t ApplyPathOption(const char *opt, const char *value, PathOptions *o,
                                std::string *err) {
  // The impairment lookup takes names without dashes. "--seed" comes back unknown from it and goes
  // on to the tests below, while a bad impairment value ends the search at once.
  if (strncmp(opt, "--", 2) == 0) {
    eOptionResult_t res = ApplyImpairOption(opt + 2, value, o->dir, err);
    if (res != eOption_Unknown) return res;
  }
  uint64_t u;
  if (strcmp(opt, "-s") == 0 || strcmp(opt, "--seed") == 0) {
    // ParseWholeNumber takes digits only, so a leading minus is skipped here and put back when
    // storing: "-5" is parsed as 5 and stored as -5. A second minus, or a minus alone, is refused.
    const char *digits = value[0] == '-' ? value + 1 : value;
    // The upper bound lets the number fit a long with either sign, even where long has 32 bits.
    if (!ParseWholeNumber(digits, 0, 0x7fffffff, &u)) {
      *err = std::string(opt) + " needs a whole number, not '" + value + "'";
      return eOption_BadValue;
    }
    o->seed = value[0] == '-' ? -static_cast<long>(u) : static_cast<long>(u);
    return eOption_Applied;
  }
  if (strcmp(opt, "-d") == 0) {
    // The one negative level needs its own test, because ParseWholeNumber refuses any sign.
    if (strcmp(value, "-1") == 0) {
      o->debug = -1;
    } else if (ParseWholeNumber(value, 0, 3, &u)) {
      o->debug = static_cast<int>(u);
    } else {
      *err = std::string("-d needs a level from -1 to 3, not '") + value + "'";
      return eOption_BadValue;
    }
    return eOption_Applied;
  }
  // Not static, unlike kDirOptions, because the rows point into this call's *o. A new option that
  // takes a path needs only a row here and a line in the help.
  struct {
    const char *name;
    std::string *to;
    const char *what;
  } files[] = {{"--pcap", &o->pcapPath, "a file name"},
               {"--events", &o->eventsPath, "a file name"},
               {"--control", &o->controlPath, "a socket path"},
               {"--scenario", &o->scenarioPath, "a file name"}};
  for (const auto &f : files) {
    if (strcmp(opt, f.name) != 0) continue;
    // Only an empty value is refused; whether the path can be opened is not tested here. Repeating
    // the option replaces the earlier path.
    if (*value == '\0') {
      *err = std::string(f.name) + " needs " + f.what;
      return eOption_BadValue;
    }
    *f.to = value;
    return eOption_Applied;
  }
  return eOption_Unknown;
}

std::string PathOptionsHelp(const char *up, const char *down) {
  std::string h;
  h += "Impairments. Each applies to both directions, or to one when its value\n";
  h += std::string("starts with up: (") + up + ") or down: (" + down + ");\n";
  h += "give the option twice for different values. P is a fraction (0.05) or a\n"
       "share (5%).\n"
       "  --loss P[,CORR]   drop each packet with probability P; CORR (below 1)\n"
       "                    makes a loss follow a loss more often, P kept (so for\n"
       "                    --corrupt and --duplicate; docs/proxy.md)\n"
       "  --gemodel P[,R[,BAD[,GOOD]]]\n"
       "                    Gilbert-Elliott burst loss: P good to bad, R bad to\n"
       "                    good (default 1-P), loss in the bad state (1-h, default\n"
       "                    1) and in the good state (1-k, default 0)\n"
       "  --state P13[,P31[,P32[,P23[,P14]]]]\n"
       "                    4-state loss: 1 good, 2 good in a burst, 3 burst loss,\n"
       "                    4 isolated loss; Pxy from state x to y (defaults\n"
       "                    P31 1-P13, P32 0, P23 1, P14 0)\n"
       "  --corrupt P[,CORR]\n"
       "                    invert one random byte of a packet with probability P\n"
       "                    (never one that makes a failing checksum pass)\n"
       "  --corrupt-undetected P\n"
       "                    corrupt a packet so that the Internet checksum stays\n"
       "                    as it was: one byte inverted, the change taken off\n"
       "                    another 16-bit word (off by default; docs/proxy.md)\n"
       "  --duplicate P[,CORR]\n"
       "                    send a packet twice with probability P\n"
       "  --delay MS        hold every packet MS milliseconds (fractions allowed)\n"
       "  --jitter MS[,CORR]\n"
       "                    vary the delay by up to MS (uniform) or with standard\n"
       "                    deviation MS (the others); CORR ties each to the one\n"
       "                    before; jitter may reorder packets\n"
       "  --distribution uniform|normal|pareto|paretonormal\n"
       "                    the jitter's distribution (default uniform); pareto\n"
       "                    has a long tail of late packets\n"
       "  --reorder P       send a share P of packets at once, ahead of the delay\n"
       "  --gap N           only every Nth packet may skip the delay (default 1)\n"
       "  --rate RATE       limit to RATE: a number with bit, kbit, mbit, gbit (bits\n"
       "                    per second, the default unit) or bps, kbps, mbps, gbps\n"
       "                    (bytes per second); RATE,OVERHEAD[,CELL[,CELLOVERHEAD]]\n"
       "                    counts OVERHEAD bytes more a packet (may be negative),\n"
       "                    then whole cells of CELL+CELLOVERHEAD bytes\n"
       "  --slot MIN[,MAX[,PACKETS[,BYTES]]]\n"
       "                    deliver in slots MIN to MAX ms apart (uniform), each\n"
       "                    at most PACKETS packets and BYTES bytes (0: any), as\n"
       "                    a Wi-Fi, LTE or cable MAC does\n"
       "  --ecn on|off      mark an ECN-capable IP packet Congestion Experienced\n"
       "                    instead of losing it to --loss, --gemodel or --state\n"
       "  --limit N         hold at most N packets per direction; more are dropped\n"
       "                    at the tail (default 1000)\n"
       "Exact packets, comma-separated items: a message number (MSG#, from 1 per\n"
       "direction, in arrival order), KIND[=NUM][@K] or KIND[=NUM]@K-M: UDP\n"
       "datagrams of a kind (data, fname, fname_resp, rr, srej, eof, eof_ack;\n"
       "checksum passing), carrying NUM (an RR's or SREJ's number, else the sequence\n"
       "number), only the Kth (to Mth) of them: data=5@1, srej@2, rr (docs/proxy.md):\n"
       "  --drop LIST       drop these packets\n"
       "  --flip LIST       invert one random byte of these packets\n"
       "  --dup LIST        send these packets twice\n"
       "  --delay-msg ITEM:MS[,ITEM:MS...]\n"
       "                    hold these packets MS milliseconds instead of --delay\n"
       "\n"
       "Run and output:\n"
       "  -s, --seed SEED   seed of the generators (default 10); the same seed with\n"
       "                    the same traffic gives the same decisions on every run\n"
       "  -d LEVEL          -1 errors only, 0 settings and the summary at exit (the\n"
       "                    default), 1 a trace line per packet, 2 and 3 more detail\n"
       "  --pcap FILE       write every packet forwarded to FILE (pcap, raw IP)\n"
       "  --events FILE     write every packet with its fate to FILE, one JSON\n"
       "                    object a line (docs/events.md), for vornex-plot\n"
       "  --control PATH    take commands on a Unix socket at PATH (mode 0600), one\n"
       "                    a line, answered in JSON: show; set NAME VALUE... (an\n"
       "                    impairment above without its --, e.g. set loss up:20%);\n"
       "                    clear all|NAME... [up|down|both]; down [up|down|both]\n"
       "                    drops everything, as a link gone away; up [...] ends\n"
       "                    that. vornex-ctl PATH COMMAND sends one\n"
       "  --scenario FILE   run the commands of FILE at their times from the start:\n"
       "                    lines 'at 5s set loss 20%', 'at 7s down', and blocks\n"
       "                    'at 20s repeat 3 every 10s {' ... '}' (docs/proxy.md)\n";
  return h;
}
