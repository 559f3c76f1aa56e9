#include "link/options.h"

#include <sys/socket.h>

#include <cstring>

#include "util/numtext.h"

static const char kHead[] =
    "Usage: vornex-link [options] -- LEFT-COMMAND [ARG...] --- RIGHT-COMMAND [ARG...]\n"
    "\n"
    "Joins two new network namespaces, left and right, through a TUN device in\n"
    "each, and moves every IP packet between them (IPv4 and IPv6, any protocol)\n"
    "through a seeded, reproducible network. LEFT-COMMAND runs in the left\n"
    "namespace, RIGHT-COMMAND in the right one; each sees one link, vornex0,\n"
    "with the default routes through it, and finds the other end's address in\n"
    "VORNEX_PEER (IPv4) and VORNEX_PEER6 (IPv6), its own in VORNEX_SELF and\n"
    "VORNEX_SELF6. The link ends when both commands have ended, and nothing it\n"
    "made is left behind. Without the privilege to make namespaces it makes\n"
    "them in a user namespace of its own (the commands run as root there).\n"
    "\n";

static const char kOwn[] =
    "\n"
    "The link:\n"
    "  --left-addr A[/P] address of the left end, IPv4 or IPv6; give it twice\n"
    "                    for both (defaults 198.18.0.1/15 and fd00:7678::1/64)\n"
    "  --right-addr B[/P]\n"
    "                    the same for the right end (defaults 198.18.0.2/15 and\n"
    "                    fd00:7678::2/64); never the left end's address\n"
    "  --mtu N           the MTU of both ends, 576 to 65535 (default 1500)\n"
    "  --until SIDE      end the link when the SIDE command ends: left, right,\n"
    "                    or both (the default: when both have ended); the other\n"
    "                    is then sent SIGTERM\n"
    "  --userns          make a user namespace even when privileged\n"
    "  -q                quiet: errors only (-d -1)\n"
    "  -v                a trace line per packet (-d 1)\n"
    "  -h, --help        print this help\n"
    "  --version         print the program's name and version\n"
    "\n"
    "The trace and the summary go to standard error. When a command fails (exits\n"
    "other than 0 or is killed) while the other runs, the other is sent SIGTERM,\n"
    "and SIGKILL two seconds later. The exit status is that of the first command\n"
    "that failed on its own (one the link ended does not count), or 0; SIGINT or\n"
    "SIGTERM to the link ends both commands the same way, and the status is 128\n"
    "plus the signal. What the commands leave running is killed at the end. Bad\n"
    "values end it at once with status 2; a link that could not be made, 1; an\n"
    "output file that could not be written in full, 3 when the commands\n"
    "succeeded. A command that cannot be run ends with 127.\n"
    "\n"
    "Example: TCP under 20 ms each way and 1% loss, seed 7:\n"
    "  vornex-link --delay 20 --loss 1% -s 7 --until right -- iperf3 -s --- \\\n"
    "      sh -c 'sleep 0.2; iperf3 -c $VORNEX_PEER -t 5'\n";

std::string LinkUsage() { return kHead + PathOptionsHelp("left to right", "right to left") + kOwn; }

// True for an option that takes a value: the path's own (asked of its parser
// with a value it ignores) and the link's.
static bool TakesValue(const char *opt) {
  for (const char *own : {"--left-addr", "--right-addr", "--mtu", "--until"}) {
    if (strcmp(opt, own) == 0) return true;
  }
  PathOptions scratch;
  std::string ignored;
  return ApplyPathOption(opt, "", &scratch, &ignored) != eOption_Unknown;
}

eLinkParse_t ParseLinkArgs(int argc, char **argv, LinkConfig *cfg, std::string *err) {
  int i = 1;
  bool sawSeparator = false;
  for (; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return eLinkParse_Help;
    if (strcmp(a, "--version") == 0) return eLinkParse_Version;
    if (strcmp(a, "--") == 0) {
      sawSeparator = true;
      i++;
      break;
    }
    if (strcmp(a, "--userns") == 0) {
      cfg->forceUserns = true;
      continue;
    }
    if (a[0] != '-') {
      *err = std::string("'") + a + "' is no option; the commands come after --";
      return eLinkParse_Error;
    }
    if (strcmp(a, "-q") == 0 || strcmp(a, "-v") == 0) {
      cfg->path.debug = a[1] == 'q' ? -1 : 1;
      continue;
    }
    if (!TakesValue(a)) {
      *err = std::string("unknown option '") + a + "'";
      return eLinkParse_Error;
    }
    if (i + 1 >= argc) {
      *err = std::string("option ") + a + " needs a value";
      return eLinkParse_Error;
    }
    const char *v = argv[++i];
    eOptionResult_t res = ApplyPathOption(a, v, &cfg->path, err);
    if (res == eOption_BadValue) return eLinkParse_Error;
    if (res == eOption_Applied) continue;
    if (strcmp(a, "--left-addr") == 0 || strcmp(a, "--right-addr") == 0) {
      IfAddr addr;
      if (!ParseIfAddr(v, 15, 64, &addr)) {
        *err = std::string(a) + " needs an IPv4 or IPv6 address with an optional /PREFIX, not '" +
               v + "'";
        return eLinkParse_Error;
      }
      int side = a[2] == 'l' ? 0 : 1;
      cfg->addr[side][addr.family == AF_INET ? 0 : 1] = addr;
    } else if (strcmp(a, "--until") == 0) {
      static const char *kSides[] = {"left", "right", "both"};
      cfg->until = -1;
      for (int k = 0; k < 3; k++) {
        if (strcmp(v, kSides[k]) == 0) cfg->until = k;
      }
      if (cfg->until < 0) {
        *err = std::string("--until needs left, right or both, not '") + v + "'";
        return eLinkParse_Error;
      }
    } else if (strcmp(a, "--mtu") == 0) {
      uint64_t u;
      if (!ParseWholeNumber(v, 576, 65535, &u)) {
        *err = std::string("--mtu needs a number from 576 to 65535, not '") + v + "'";
        return eLinkParse_Error;
      }
      cfg->mtu = static_cast<uint32_t>(u);
    } else {
      *err = std::string("unknown option '") + a + "'";
      return eLinkParse_Error;
    }
  }
  if (!sawSeparator) {
    *err = "needs -- LEFT-COMMAND... --- RIGHT-COMMAND...";
    return eLinkParse_Error;
  }
  int side = 0;
  for (; i < argc; i++) {
    if (side == 0 && strcmp(argv[i], "---") == 0) {
      side = 1;
      continue;
    }
    cfg->command[side].push_back(argv[i]);
  }
  if (cfg->command[0].empty() || cfg->command[1].empty()) {
    *err = "needs both commands: -- LEFT-COMMAND... --- RIGHT-COMMAND...";
    return eLinkParse_Error;
  }
  cfg->command[0].push_back(nullptr);
  cfg->command[1].push_back(nullptr);
  static const char *kDefault[2][2] = {{"198.18.0.1/15", "fd00:7678::1/64"},
                                       {"198.18.0.2/15", "fd00:7678::2/64"}};
  for (int s = 0; s < 2; s++) {
    for (int f = 0; f < 2; f++) {
      if (cfg->addr[s][f].family == 0) ParseIfAddr(kDefault[s][f], 15, 64, &cfg->addr[s][f]);
    }
  }
  // One address at both ends would be this end's own: nothing would cross.
  for (int f = 0; f < 2; f++) {
    if (memcmp(cfg->addr[0][f].bytes, cfg->addr[1][f].bytes, sizeof cfg->addr[0][f].bytes) == 0) {
      *err = std::string("the left and the right end have the same ") + (f == 0 ? "IPv4" : "IPv6") +
             " address; give --left-addr and --right-addr two different ones";
      return eLinkParse_Error;
    }
  }
  return eLinkParse_Run;
}
