#include "proxy/options.h"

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
    "  --loss P          drop each datagram with probability P\n"
    "  --gemodel P[,R[,BAD[,GOOD]]]\n"
    "                    Gilbert-Elliott burst loss: P good to bad, R bad to\n"
    "                    good (default 1-P), loss in the bad state (1-h, default\n"
    "                    1) and in the good state (1-k, default 0)\n"
    "  --corrupt P       invert one random byte of a datagram with probability P\n"
    "  --duplicate P     send a datagram twice with probability P\n"
    "  --delay MS        hold every datagram MS milliseconds (fractions allowed)\n"
    "  --jitter MS       vary the delay by up to MS (uniform) or with standard\n"
    "                    deviation MS (normal); jitter may reorder datagrams\n"
    "  --distribution uniform|normal\n"
    "                    the jitter's distribution (default uniform)\n"
    "  --reorder P       send a share P of datagrams at once, ahead of the delay\n"
    "  --gap N           only every Nth datagram may skip the delay (default 1)\n"
    "  --rate RATE       limit to RATE: a number with bit, kbit, mbit, gbit (bits\n"
    "                    per second, the default unit) or bps, kbps, mbps, gbps\n"
    "                    (bytes per second)\n"
    "  --limit N         hold at most N datagrams per direction; more are dropped\n"
    "                    at the tail (default 1000)\n"
    "Exact datagrams, by message number (MSG#, from 1 per direction, in arrival\n"
    "order; comma-separated):\n"
    "  --drop LIST       drop these datagrams\n"
    "  --flip LIST       invert one random byte of these datagrams\n"
    "  --dup LIST        send these datagrams twice\n"
    "  --delay-msg N:MS[,N:MS...]\n"
    "                    hold message N for MS milliseconds instead of --delay\n"
    "\n"
    "Other options:\n"
    "  -s, --seed SEED   seed of the generators (default 10); the same seed with\n"
    "                    the same traffic gives the same decisions on every run\n"
    "  -d LEVEL          -1 errors only, 0 settings and the summary at exit (the\n"
    "                    default), 1 a trace line per datagram, 2 flows and port\n"
    "                    changes, 3 more detail\n"
    "  --pcap FILE       write every datagram forwarded to FILE (pcap, raw IP)\n"
    "  --events FILE     write every datagram with its fate to FILE, one JSON\n"
    "                    object a line (docs/events.md), for vornex-plot\n"
    "  --bind ADDR       listen on ADDR only (default every address)\n"
    "  --max-flows N     clients served at once (default 256); a new client takes\n"
    "                    the place of the one heard from least recently\n"
    "  --idle SEC        forget a client silent for SEC seconds (default 120)\n"
    "  --no-tcp          do not relay TCP connections\n"
    "  -h, --help        print this help\n"
    "  --version         print the program's name and version\n"
    "\n"
    "The trace and the summary go to standard error. SIGINT or SIGTERM ends the\n"
    "proxy after the summary: per direction, datagrams received, forwarded,\n"
    "dropped, corrupted, duplicated, reordered and the average delay. Bad values\n"
    "end it at once with exit status 2; an output file that could not be written\n"
    "in full makes it 3.\n"
    "\n"
    "Example: our server behind 20 ms each way, 5 ms jitter, 5% reordering and\n"
    "2% loss towards it only, seed 7:\n"
    "  vornex-proxy --delay 20 --jitter 5 --reorder 5% --loss up:2% -s 7 \\\n"
    "      9000 127.0.0.1 54321\n";

const char *ProxyUsage() { return kUsage; }

// Splits "up:VALUE" / "down:VALUE" / "VALUE" into the directions it names
// and the value.
static void SplitDirection(const char *arg, bool *up, bool *down, const char **value) {
  *up = true;
  *down = true;
  *value = arg;
  if (strncmp(arg, "up:", 3) == 0) {
    *down = false;
    *value = arg + 3;
  } else if (strncmp(arg, "down:", 5) == 0) {
    *up = false;
    *value = arg + 5;
  }
}

// A whole decimal number in [lo, hi].
static bool ParseUint(const char *text, uint64_t lo, uint64_t hi, uint64_t *out) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A plain decimal number (no sign, no exponent) followed by the rest in
// *rest.
static bool ParseNumber(const char *text, double *out, const char **rest) {
  const char *p = text;
  bool digits = false;
  while ((*p >= '0' && *p <= '9') || *p == '.') {
    if (*p != '.') digits = true;
    p++;
  }
  if (!digits) return false;
  std::string num(text, static_cast<size_t>(p - text));
  if (num.find('.') != num.rfind('.')) return false;
  char *end = nullptr;
  *out = strtod(num.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(*out)) return false;
  *rest = p;
  return true;
}

// A probability: 0.05 or 5%.
static bool ParseProb(const char *text, double *out) {
  double v;
  const char *rest;
  if (!ParseNumber(text, &v, &rest)) return false;
  if (strcmp(rest, "%") == 0) {
    v /= 100.0;
  } else if (*rest != '\0') {
    return false;
  }
  if (v < 0 || v > 1) return false;
  *out = v;
  return true;
}

// Milliseconds, with an optional unit (ms, us, s), up to one hour.
static bool ParseMs(const char *text, uint64_t *ns) {
  double v;
  const char *rest;
  if (!ParseNumber(text, &v, &rest)) return false;
  double scale = 1e6;
  if (strcmp(rest, "us") == 0) {
    scale = 1e3;
  } else if (strcmp(rest, "s") == 0) {
    scale = 1e9;
  } else if (*rest != '\0' && strcmp(rest, "ms") != 0) {
    return false;
  }
  double r = v * scale;
  if (r > 3600e9) return false;
  *ns = static_cast<uint64_t>(std::llround(r));
  return true;
}

static bool ParseRate(const char *text, uint64_t *bits) {
  double v;
  const char *rest;
  if (!ParseNumber(text, &v, &rest)) return false;
  static const struct {
    const char *unit;
    double bitsPer;
  } kUnits[] = {{"", 1},    {"bit", 1},    {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9},
                {"bps", 8}, {"kbps", 8e3}, {"mbps", 8e6}, {"gbps", 8e9}};
  for (const auto &u : kUnits) {
    if (strcasecmp(rest, u.unit) == 0) {
      double b = v * u.bitsPer;
      if (b < 8 || b > 1e12) return false;
      *bits = static_cast<uint64_t>(b);
      return true;
    }
  }
  return false;
}

// Message numbers from 1, comma-separated.
static bool ParseList(const char *text, std::vector<uint32_t> *out) {
  std::vector<uint32_t> list;
  const char *p = text;
  if (*p == '\0') return false;
  for (;;) {
    const char *comma = strchr(p, ',');
    std::string tok = comma != nullptr ? std::string(p, static_cast<size_t>(comma - p)) : p;
    uint64_t v;
    if (!ParseUint(tok.c_str(), 1, 0xffffffffu, &v)) return false;
    list.push_back(static_cast<uint32_t>(v));
    if (comma == nullptr) break;
    p = comma + 1;
  }
  out->insert(out->end(), list.begin(), list.end());
  return true;
}

static bool ParseDelayList(const char *text, std::vector<MsgDelay> *out) {
  std::vector<MsgDelay> list;
  const char *p = text;
  if (*p == '\0') return false;
  for (;;) {
    const char *comma = strchr(p, ',');
    std::string tok = comma != nullptr ? std::string(p, static_cast<size_t>(comma - p)) : p;
    size_t colon = tok.find(':');
    if (colon == std::string::npos) return false;
    uint64_t msg;
    MsgDelay md;
    if (!ParseUint(tok.substr(0, colon).c_str(), 1, 0xffffffffu, &msg)) return false;
    if (!ParseMs(tok.c_str() + colon + 1, &md.delayNs)) return false;
    md.msg = static_cast<uint32_t>(msg);
    list.push_back(md);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  out->insert(out->end(), list.begin(), list.end());
  return true;
}

static bool ParseGe(const char *text, ImpairSettings *s) {
  double v[4] = {0, 0, 1, 0};
  int n = 0;
  const char *p = text;
  for (;;) {
    if (n == 4) return false;
    const char *comma = strchr(p, ',');
    std::string tok = comma != nullptr ? std::string(p, static_cast<size_t>(comma - p)) : p;
    if (!ParseProb(tok.c_str(), &v[n])) return false;
    n++;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  if (n < 2) v[1] = 1.0 - v[0];
  s->geOn = true;
  s->geP = v[0];
  s->geR = v[1];
  s->geBadLoss = v[2];
  s->geGoodLoss = v[3];
  return true;
}

enum eOpt_t {
  eOpt_Loss,
  eOpt_Ge,
  eOpt_Corrupt,
  eOpt_Duplicate,
  eOpt_Delay,
  eOpt_Jitter,
  eOpt_Dist,
  eOpt_Reorder,
  eOpt_Gap,
  eOpt_Rate,
  eOpt_Limit,
  eOpt_Drop,
  eOpt_Flip,
  eOpt_Dup,
  eOpt_DelayMsg,
};

struct DirOption {
  const char *name;
  eOpt_t opt;
  const char *what;  // for the error line
};

static const DirOption kDirOptions[] = {
    {"--loss", eOpt_Loss, "a probability such as 0.05 or 5%"},
    {"--gemodel", eOpt_Ge, "one to four probabilities such as 0.01,0.3,1,0"},
    {"--corrupt", eOpt_Corrupt, "a probability such as 0.05 or 5%"},
    {"--duplicate", eOpt_Duplicate, "a probability such as 0.05 or 5%"},
    {"--delay", eOpt_Delay, "milliseconds such as 20 or 0.5"},
    {"--jitter", eOpt_Jitter, "milliseconds such as 5"},
    {"--distribution", eOpt_Dist, "uniform or normal"},
    {"--reorder", eOpt_Reorder, "a probability such as 0.05 or 5%"},
    {"--gap", eOpt_Gap, "a whole number from 1"},
    {"--rate", eOpt_Rate, "a rate such as 10mbit or 500kbps"},
    {"--limit", eOpt_Limit, "a number of datagrams from 1 to 20000"},
    {"--drop", eOpt_Drop, "message numbers from 1 such as 2,4"},
    {"--flip", eOpt_Flip, "message numbers from 1 such as 3"},
    {"--dup", eOpt_Dup, "message numbers from 1 such as 5"},
    {"--delay-msg", eOpt_DelayMsg, "pairs MSG:MS such as 3:100,7:50"},
};

static bool ApplyDirOption(eOpt_t opt, const char *value, ImpairSettings *s) {
  uint64_t u;
  switch (opt) {
    case eOpt_Loss:
      return ParseProb(value, &s->loss);
    case eOpt_Ge:
      return ParseGe(value, s);
    case eOpt_Corrupt:
      return ParseProb(value, &s->corrupt);
    case eOpt_Duplicate:
      return ParseProb(value, &s->duplicate);
    case eOpt_Delay:
      return ParseMs(value, &s->delayNs);
    case eOpt_Jitter:
      return ParseMs(value, &s->jitterNs);
    case eOpt_Dist:
      if (strcmp(value, "uniform") == 0) {
        s->dist = eDist_Uniform;
      } else if (strcmp(value, "normal") == 0) {
        s->dist = eDist_Normal;
      } else {
        return false;
      }
      return true;
    case eOpt_Reorder:
      return ParseProb(value, &s->reorder);
    case eOpt_Gap:
      if (!ParseUint(value, 1, 1000000, &u)) return false;
      s->gap = static_cast<uint32_t>(u);
      return true;
    case eOpt_Rate:
      return ParseRate(value, &s->rateBitsPerSec);
    case eOpt_Limit:
      if (!ParseUint(value, 1, 20000, &u)) return false;
      s->limit = static_cast<uint32_t>(u);
      return true;
    case eOpt_Drop:
      return ParseList(value, &s->dropList);
    case eOpt_Flip:
      return ParseList(value, &s->flipList);
    case eOpt_Dup:
      return ParseList(value, &s->dupList);
    case eOpt_DelayMsg:
      return ParseDelayList(value, &s->delayList);
  }
  return false;
}

static bool ParsePort(const char *text, int lo, int *out) {
  uint64_t v;
  if (!ParseUint(text, static_cast<uint64_t>(lo), 65535, &v)) return false;
  *out = static_cast<int>(v);
  return true;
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
    if (i + 1 >= argc) {
      *err = std::string("option ") + a + " needs a value";
      return eParse_Error;
    }
    const char *v = argv[++i];
    const DirOption *dopt = nullptr;
    for (const DirOption &d : kDirOptions) {
      if (strcmp(a, d.name) == 0) dopt = &d;
    }
    if (dopt != nullptr) {
      bool up, down;
      const char *value;
      SplitDirection(v, &up, &down, &value);
      for (int d = 0; d < 2; d++) {
        if ((d == eDir_Up && !up) || (d == eDir_Down && !down)) continue;
        if (!ApplyDirOption(dopt->opt, value, &cfg->dir[d])) {
          *err = std::string(a) + " needs " + dopt->what +
                 " (optionally after up: or down:), not '" + v + "'";
          return eParse_Error;
        }
      }
      continue;
    }
    uint64_t u;
    if (strcmp(a, "-s") == 0 || strcmp(a, "--seed") == 0) {
      const char *digits = v[0] == '-' ? v + 1 : v;
      if (!ParseUint(digits, 0, 0x7fffffff, &u)) {
        *err = std::string(a) + " needs a whole number, not '" + v + "'";
        return eParse_Error;
      }
      cfg->seed = v[0] == '-' ? -static_cast<long>(u) : static_cast<long>(u);
    } else if (strcmp(a, "-d") == 0) {
      if (strcmp(v, "-1") == 0) {
        cfg->debug = -1;
      } else if (ParseUint(v, 0, 3, &u)) {
        cfg->debug = static_cast<int>(u);
      } else {
        *err = std::string("-d needs a level from -1 to 3, not '") + v + "'";
        return eParse_Error;
      }
    } else if (strcmp(a, "--pcap") == 0) {
      if (*v == '\0') {
        *err = "--pcap needs a file name";
        return eParse_Error;
      }
      cfg->pcapPath = v;
    } else if (strcmp(a, "--events") == 0) {
      if (*v == '\0') {
        *err = "--events needs a file name";
        return eParse_Error;
      }
      cfg->eventsPath = v;
    } else if (strcmp(a, "--bind") == 0) {
      cfg->bindAddr = v;
    } else if (strcmp(a, "--max-flows") == 0) {
      if (!ParseUint(v, 1, 65536, &u)) {
        *err = std::string("--max-flows needs a number from 1 to 65536, not '") + v + "'";
        return eParse_Error;
      }
      cfg->maxFlows = static_cast<uint32_t>(u);
    } else if (strcmp(a, "--idle") == 0) {
      if (!ParseUint(v, 1, 86400, &u)) {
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
