#include "proxy/options.h"

#include "netpath/impairopts.h"
#include "netpath/pathopts.h"
#include "util/numtext.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

static const char kUsage[] =
    "Usage: vornex-proxy [options] LISTEN-PORT TARGET-HOST TARGET-PORT\n"
    "\n"
    "Relays UDP datagrams between any number of clients and one target, with a\n"
    "seeded, reproducible network in between. Each client gets its own socket\n"
    "towards the target; replies from any port of the target host go back to\n"
    "the client that owns the flow, and once the client was given a reply from\n"
    "a new port unchanged, its next datagrams go to that port (a server that\n"
    "answers from a socket of its own is followed). A TCP connection to\n"
    "LISTEN-PORT is relayed unchanged to TARGET-PORT. LISTEN-PORT 0 lets the\n"
    "system pick; the port is printed as \"Proxy using Port #: N\" on standard\n"
    "output.\n"
    "\n"
    "Impairments. Each applies to both directions, or to one when its value\n"
    "starts with up: (client to target) or down: (target to client); give the\n"
    "option twice for different values. P is a fraction (0.05) or a share (5%).\n"
    "  --loss P[,CORR]   drop each datagram with probability P; CORR (below 1)\n"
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
    "                    invert one random byte of a datagram with probability P;\n"
    "                    never one that would make a datagram whose Internet\n"
    "                    checksum fails pass it (another byte is drawn)\n"
    "  --corrupt-undetected P\n"
    "                    corrupt a datagram so that its Internet checksum stays\n"
    "                    as it was: invert one byte b and take its change\n"
    "                    (0xFF - 2b, times 256 at an even offset) off another\n"
    "                    16-bit word; a datagram that passed still passes. Off\n"
    "                    by default: for testing a program's end-to-end checks\n"
    "  --duplicate P[,CORR]\n"
    "                    send a datagram twice with probability P\n"
    "  --delay MS        hold every datagram MS milliseconds (fractions allowed)\n"
    "  --jitter MS[,CORR]\n"
    "                    vary the delay by up to MS (uniform) or with standard\n"
    "                    deviation MS (the others); CORR ties each to the one\n"
    "                    before; jitter may reorder datagrams\n"
    "  --distribution uniform|normal|pareto|paretonormal\n"
    "                    the jitter's distribution (default uniform); pareto\n"
    "                    has a long tail of late datagrams\n"
    "  --reorder P       send a share P of datagrams at once, ahead of the delay\n"
    "  --gap N           only every Nth datagram may skip the delay (default 1)\n"
    "  --rate RATE       limit to RATE: a number with bit, kbit, mbit, gbit (bits\n"
    "                    per second, the default unit) or bps, kbps, mbps, gbps\n"
    "                    (bytes per second); RATE,OVERHEAD[,CELL[,CELLOVERHEAD]]\n"
    "                    counts OVERHEAD bytes more a datagram (may be negative),\n"
    "                    then whole cells of CELL+CELLOVERHEAD bytes\n"
    "  --slot MIN[,MAX[,PACKETS[,BYTES]]]\n"
    "                    deliver in slots MIN to MAX ms apart (uniform), each\n"
    "                    at most PACKETS datagrams and BYTES bytes (0: any), as\n"
    "                    a Wi-Fi, LTE or cable MAC does\n"
    "  --ecn on|off      mark a datagram that carries a whole ECN-capable IP\n"
    "                    packet Congestion Experienced instead of losing it to\n"
    "                    --loss, --gemodel or --state (others are lost)\n"
    "  --limit N         hold at most N datagrams per direction; more are dropped\n"
    "                    at the tail (default 1000)\n"
    "Exact datagrams, comma-separated items: a message number (MSG#, from 1 per\n"
    "direction, in arrival order), KIND[=NUM][@K] or KIND[=NUM]@K-M: datagrams of\n"
    "a kind (data, fname, fname_resp, rr, srej, eof, eof_ack; checksum passing),\n"
    "carrying NUM (an RR's or SREJ's number, else the sequence number), only the\n"
    "Kth (to Mth) of them: data=5@1, srej@2, rr (docs/proxy.md):\n"
    "  --drop LIST       drop these datagrams\n"
    "  --flip LIST       invert one random byte of these datagrams\n"
    "  --dup LIST        send these datagrams twice\n"
    "  --delay-msg ITEM:MS[,ITEM:MS...]\n"
    "                    hold these datagrams MS milliseconds instead of --delay\n"
    "\n"
    "Other options:\n"
    "  -s, --seed SEED   seed of the generators (default 10); the same seed with\n"
    "                    the same traffic gives the same decisions on every run\n"
    "  -q                quiet: errors only (-d -1)\n"
    "  -v                a trace line per datagram (-d 1)\n"
    "  -d LEVEL          -1 errors only, 0 settings and the summary at exit (the\n"
    "                    default), 1 a trace line per datagram, 2 flows and port\n"
    "                    changes, 3 more detail\n"
    "  --json            at exit, the summary as one JSON object on a line of\n"
    "                    standard output, whatever the level (docs/json.md); the\n"
    "                    port line is then JSON too, the first line:\n"
    "                    {\"program\":\"vornex-proxy\",\"event\":\"listening\",\"port\":N}\n"
    "  --json=FILE       the same line, appended to FILE\n"
    "  --pcap FILE       write every datagram forwarded to FILE (pcap, raw IP)\n"
    "  --events FILE     write every datagram with its fate to FILE, one JSON\n"
    "                    object a line (docs/events.md), for vornex-plot\n"
    "  --control PATH    take commands on a Unix socket at PATH (mode 0600), one\n"
    "                    a line, answered in JSON: show; set NAME VALUE... (an\n"
    "                    impairment above without its --, e.g. set loss up:20%);\n"
    "                    clear all|NAME... [up|down|both]; down [up|down|both]\n"
    "                    drops everything, as a link gone away; up [...] ends\n"
    "                    that. vornex-ctl PATH COMMAND sends one\n"
    "  --scenario FILE   run the commands of FILE at their times from the start:\n"
    "                    lines 'at 5s set loss 20%', 'at 7s down', and blocks\n"
    "                    'at 20s repeat 3 every 10s {' ... '}' (docs/proxy.md)\n"
    "  --bind ADDR       listen on ADDR only (default every address)\n"
    "  --max-flows N     clients served at once (default 256); a new client takes\n"
    "                    the place of the one heard from least recently\n"
    "  --idle SEC        forget a client silent for SEC seconds (default 120)\n"
    "  --no-tcp          do not relay TCP connections\n"
    "  --gso             send a run of equal datagrams that leave together for one\n"
    "                    address as one segmented send (UDP GSO): less CPU a\n"
    "                    datagram, but a capture on this host (tcpdump, tshark)\n"
    "                    shows the run as one large datagram\n"
    "  -h, --help        print this help\n"
    "  --version         print the program's name and version\n"
    "\n"
    "The trace and the summary go to standard error. SIGINT or SIGTERM ends the\n"
    "proxy after the summary: per direction, datagrams received, forwarded,\n"
    "dropped, corrupted, duplicated, reordered and the average delay, then the\n"
    "corruptions that kept the checksum and those redrawn. Bad values\n"
    "end it at once with exit status 2; an output file that could not be written\n"
    "in full makes it 3.\n"
    "\n"
    "Example: our server behind 20 ms each way, 5 ms jitter, 5% reordering and\n"
    "2% loss towards it only, seed 7:\n"
    "  vornex-proxy --delay 20 --jitter 5 --reorder 5% --loss up:2% -s 7 \\\n"
    "      9000 127.0.0.1 54321\n";

const char *ProxyUsage() { return kUsage; }

// The lower bound is what tells the two ports apart: 0 for the listening port, 1 for the target's.
// It must not be negative, since it is cast to unsigned. On failure *out keeps its old value.
static bool ParsePort(const char *text, int lo, int *out) {
  uint64_t v;
  if (!ParseWholeNumber(text, static_cast<uint64_t>(lo), 65535, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

// True for an option that takes a value: the path's own (asked of its parser
// with a value it ignores) and the proxy's.
static bool TakesValue(const char *opt) {
  for (const char *own : {"--bind", "--max-flows", "--idle"}) {
    if (strcmp(opt, own) == 0) return true;
  }
  PathOptions scratch;
  std::string ignored;
  return ApplyPathOption(opt, "", &scratch, &ignored) != eOption_Unknown;
}

eParseResult_t ParseProxyArgs(int argc, char **argv, ProxyConfig *cfg, std::string *err) {
  std::vector<const char *> positional;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return eParse_Help;
    if (strcmp(a, "--version") == 0) return eParse_Version;
    if (strcmp(a, "--") == 0) {
      for (i++; i < argc; i++) positional.push_back(argv[i]);
      break;
    }
    if (a[0] != '-' || a[1] == '\0') {
      positional.push_back(a);
      continue;
    }
    if (strcmp(a, "--no-tcp") == 0) {
      cfg->tcp = false;
      continue;
    }
    if (strcmp(a, "--gso") == 0) {
      cfg->gso = true;
      continue;
    }
    if (strcmp(a, "-q") == 0 || strcmp(a, "-v") == 0) {
      cfg->path.debug = a[1] == 'q' ? -1 : 1;
      continue;
    }
    if (strcmp(a, "--json") == 0) {
      cfg->jsonPath = "-";
      continue;
    }
    if (strncmp(a, "--json=", 7) == 0) {
      if (a[7] == '\0') {
        *err = "--json= needs a file name";
        return eParse_Error;
      }
      cfg->jsonPath = a + 7;
      continue;
    }
    if (!TakesValue(a)) {
      *err = std::string("unknown option '") + a + "'";
      return eParse_Error;
    }
    if (i + 1 >= argc) {
      *err = std::string("option ") + a + " needs a value";
      return eParse_Error;
    }
    const char *v = argv[++i];
    eOptionResult_t res = ApplyPathOption(a, v, &cfg->path, err);
    if (res == eOption_BadValue) return eParse_Error;
    if (res == eOption_Applied) continue;
    uint64_t u;
    if (strcmp(a, "--bind") == 0) {
      cfg->bindAddr = v;
    } else if (strcmp(a, "--max-flows") == 0) {
      if (!ParseWholeNumber(v, 1, 65536, &u)) {
        *err = std::string("--max-flows needs a number from 1 to 65536, not '") + v + "'";
        return eParse_Error;
      }
      cfg->maxFlows = static_cast<uint32_t>(u);
    } else if (strcmp(a, "--idle") == 0) {
      if (!ParseWholeNumber(v, 1, 86400, &u)) {
        *err = std::string("--idle needs seconds from 1 to 86400, not '") + v + "'";
        return eParse_Error;
      }
      cfg->idleSec = static_cast<uint32_t>(u);
    } else {
      *err = std::string("unknown option '") + a + "'";
      return eParse_Error;
    }
  }
  if (positional.size() != 3) {
    *err = "needs LISTEN-PORT TARGET-HOST TARGET-PORT";
    return eParse_Error;
  }
  if (!ParsePort(positional[0], 0, &cfg->listenPort)) {
    *err = std::string("LISTEN-PORT must be a port from 0 to 65535, not '") + positional[0] + "'";
    return eParse_Error;
  }
  cfg->targetHost = positional[1];
  if (cfg->targetHost.empty()) {
    *err = "TARGET-HOST is empty";
    return eParse_Error;
  }
  if (!ParsePort(positional[2], 1, &cfg->targetPort)) {
    *err = std::string("TARGET-PORT must be a port from 1 to 65535, not '") + positional[2] + "'";
    return eParse_Error;
  }
  return eParse_Run;
}
