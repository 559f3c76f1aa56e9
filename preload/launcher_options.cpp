// The command line of vornex-run: parsing and the checks of every value.

#include "preload/launcher_options.h"

#include "libvornex/probability.h"
#include "vornex_version.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vxrun {

namespace {

// Printed whole to standard output by -h and --help, with status 0. As a raw string it shows
// backslashes as written, so the \n in the printf example reaches the reader as two characters.
// The ranges, defaults and variable names here are repeated by hand from the tables below, so a
// change there needs the same change here.
const char kUsage[] =
    R"(Usage: vornex-run [-e RATE] [--loss RATE] [--corrupt RATE] [--duplicate RATE]
                  [--direction out|in|both] [--delay MS] [--jitter MS]
                  [-s SEED] [--drop LIST]
                  [--flip LIST] [--dup LIST] [-q | -v | -d LEVEL] [--port PORT]
                  [--json FILE] [--] COMMAND [ARGS...]

Runs COMMAND with the fault engine of libvornex loaded into it
(LD_PRELOAD=libvornex-preload.so). Every datagram that COMMAND sends on an
IPv4 or IPv6 UDP socket is numbered (MSG#) and traced on standard error, and
may be dropped, have one byte inverted or be sent twice; every datagram it
receives is traced, and may be dropped, inverted or handed over twice.
A datagram is decoded (SEQ#, FLAGS) only when it looks like a PDU of
libvornex; any other is traced as "LEN n -not a PDU", and the SeqNo report
counts only the PDUs sent. Stream sockets and all other descriptors are
left alone. With no option it only traces. The options end at the first word that is not one, or at --.
A value may also follow its option after = (--loss=5%). A RATE is a
probability, as a fraction (0.05) or a percentage (5%).

Options:
  -e RATE          probability that a datagram sent is hit by a fault of the
                   library (0 to 1, or 0% to 100%); a hit either drops it or
                   inverts one random byte of it, each with probability one
                   half.                          Example: -e 0.1
  --loss RATE      drop a datagram with this probability (0 to 1).
                                                  Example: --loss 5%
  --corrupt RATE   invert one random byte of a datagram with this
                   probability, never one that makes a datagram failing
                   its checksum pass (another is drawn: "redrawn" in the
                   report).                       Example: --corrupt 0.01
  --duplicate RATE deliver a datagram twice with this probability.
                                                  Example: --duplicate 0.02
  --direction DIR  what --loss, --corrupt and --duplicate act on: datagrams
                   sent (out), received (in) or both (the default). A
                   received datagram that is dropped never reaches the
                   program: poll, select and epoll do not report it, and a
                   receive waits for the next one (within the socket's
                   SO_RCVTIMEO), or fails with EAGAIN on a non-blocking
                   socket.
                                                  Example: --direction in
  --delay MS       hold every datagram sent for MS milliseconds (0 to 60000)
                   before it goes out; the program is told at once that it
                   was sent. Datagrams sent only: received ones are never
                   delayed, whatever --direction says.
                                                  Example: --delay 50
  --jitter MS      add to each delay a uniform draw within MS either way
                   (never below 0), from a generator of its own (the
                   other faults draw as without it); datagrams may then
                   leave out of order.            Example: --jitter 10
                   No thread sends a held datagram: it leaves at the
                   program's next send, receive or wait call once due
                   (poll, select, epoll and blocking receives are cut short
                   for it), at the close of its socket, before an exec, and
                   at exit, which waits for it. A program that sleeps, or
                   blocks in any other call, holds it longer; _exit and a
                   signal that kills the process lose it. At most 256 are
                   held: one more is lost (counted in the report).
  -s SEED          seed of the random generators; the same seed with the
                   same traffic gives the same faults on every run, in each
                   direction. Default 10.         Example: -s 7
  --drop LIST      drop exactly these datagrams sent, by MSG#
                   (comma-separated); random hits of -e then only flip.
                                                  Example: --drop 2,4
  --flip LIST      invert one random byte of exactly these datagrams sent.
                                                  Example: --flip 3
  --dup LIST       send exactly these datagrams twice.  Example: --dup 5
  -q               quiet: errors only, no trace and no report (-d -1). A
                   program linked with libvornex itself (client, server)
                   still prints its own start-up line
                   ** ENV - OVERRIDE DEBUG: -1 ** (the library announces
                   the level before it applies) and its SeqNo Report.
  -v               a trace line per datagram (-d 1, the default).
  -d LEVEL         trace level: -1 errors only (no trace, no report), 0 also
                   settings and the end report, 1 one line per datagram (the
                   default), 2 and 3 more detail.  Example: -d 0
  --port PORT      act only on datagrams to or from UDP port PORT (either
                   end); all others pass untouched, untraced and uncounted.
                                                  Example: --port 69
  --json FILE      append each process's end report to FILE as one JSON
                   object a line (docs/json.md), whatever the trace level;
                   FILE is created if need be; a FILE that starts with -
                   is written ./-x.             Example: --json run.jsonl
  -h, --help       print this help.
  --version        print the version.

Message numbers (MSG#, for --drop, --flip and --dup) count the datagrams
each process sends, from 1: a child that a program forks goes on from its
parent's count at the fork, a program started anew begins at 1. Each
process reports what it moved at its exit, or before it runs another
program (exec).

What is reached: sendto, send, sendmsg, sendmmsg (each message is one
datagram), write and writev on a UDP socket, and sends with a segment size
(UDP_SEGMENT), split into datagrams as the kernel would; recvfrom, recv,
recvmsg, recvmmsg, read and readv on a UDP socket; poll, ppoll, select,
pselect and the epoll waits, which report a UDP socket readable only for a
datagram the program will be handed. A send that fails is not a message:
its number goes to the next datagram.
What is refused before it runs (exit status 3): a statically linked program
and a set-user-ID or set-group-ID one; the dynamic loader never loads the
library into them. Put vornex-proxy between such a program and its peer.
What is out of reach, and passes untouched: io_uring, raw and packet
sockets, system calls made without the C library (some language runtimes do
this), sendfile and splice into a UDP socket, datagrams joined with MSG_MORE
or UDP_CORK (each call is taken as a datagram of its own), a stdio stream on
a UDP socket (fdopen, then fprintf or fread: the C library moves those
datagrams itself; the injector says so when the stream is made), and the
queue length FIONREAD reports.

Each option sets one variable, which can also be set by hand:
  -e VORNEX_OVERRIDE_ERR_RATE   -s VORNEX_OVERRIDE_SEEDRAND
  --drop VORNEX_OVERRIDE_ERR_DROP   --flip VORNEX_OVERRIDE_ERR_FLIP
  -q, -v, -d VORNEX_OVERRIDE_DEBUG   --port VORNEX_PRELOAD_PORT
  --json VORNEX_PRELOAD_JSON
  --loss VORNEX_PRELOAD_LOSS   --corrupt VORNEX_PRELOAD_CORRUPT
  --duplicate VORNEX_PRELOAD_DUPLICATE   --direction VORNEX_PRELOAD_DIRECTION
  --dup VORNEX_PRELOAD_DUP   --delay VORNEX_PRELOAD_DELAY
  --jitter VORNEX_PRELOAD_JITTER
A value that makes no sense, given as an option or a variable, is refused
with exit status 2 (VORNEX_OVERRIDE_ERR_RATE, read by the library itself,
takes a fraction only). A command that cannot be run is named, with exit
status 127 (not found) or 126 (found, but not runnable).
A program that is itself linked with libvornex (server, client) does not
see the fault settings (-e, -s, --drop, --flip) under vornex-run: only the
preload acts on them, and the program keeps its own (give it error rate 0,
and the faults are the preload's alone); -d sets its own trace level too.
Programs it starts see all the variables again.

Examples:
  Send three lines as datagrams, one in ten hit, seed 7:
    printf 'a\nb\nc\n' | vornex-run -e 0.1 -s 7 socat -u -b 2 STDIN UDP-SENDTO:127.0.0.1:9999
  An iperf3 client losing 10% of what it receives:
    vornex-run -d 0 --loss 10% --direction in iperf3 -c 127.0.0.1 -u -R -n 1M
)";

// Digits only: a sign, a space or a point is refused, and so is "". Length is not limited, so a
// caller that converts the text must bound it first, as IsPort and IsMs do.
bool IsUint(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes one leading minus and no plus. A lone "-" leaves "" for IsUint, which refuses it; "--5"
// fails on its second minus.
bool IsInt(const std::string &s) {
  return !s.empty() && s[0] == '-' ? IsUint(s.substr(1)) : IsUint(s);
}

// Message numbers such as 2,4: digits in groups joined by single commas.
bool IsList(const std::string &s) {
  // The empty test comes first because front() and back() need at least one character. Together
  // with the next test it leaves a digit on both sides of each comma once the loop has passed:
  // "2,4" is a list, while "2,", ",4" and "2,,4" are not.
  if (s.empty() || s.front() == ',' || s.back() == ',') return false;
  if (s.find(",,") != std::string::npos) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != ',') return false;
  }
  return true;
}

// Used for the drop and flip variables, which may be set to "" by hand. The options --drop and
// --flip use IsList, so an empty value is refused there.
bool IsListOrEmpty(const std::string &s) { return s.empty() || IsList(s); }

// A fraction from 0 to 1 (0.1, .05, 1) or a percentage from 0% to 100%
// (5%, 0.5%).
bool IsRate(const std::string &s) {
  // The parsed number is not needed here, only whether the text parses; AsFraction makes its own
  // conversion later.
  double ignored = 0;
  return vornex::ParseProbability(s.c_str(), &ignored);
}

// A fraction only, as the library itself reads the rate of -e.
bool IsFraction(const std::string &s) { return !s.empty() && s.back() != '%' && IsRate(s); }

// A rate that passed IsRate, as a fraction from 0 to 1.
std::string AsFraction(const std::string &rate) {
  // A fraction is kept exactly as typed; only a percentage is rewritten.
  if (rate.back() != '%') return rate;
  // The sign is cut off before the conversion: "5%" gives 5 / 100 = 0.05, and "0.5%" gives 0.005.
  double v = std::strtod(rate.substr(0, rate.size() - 1).c_str(), nullptr) / 100.0;
  char text[64];
  // Ten significant digits hide the binary rounding of the division, and %g drops trailing zeros,
  // so 5% is stored as "0.05". Very small rates take exponent form: 0.001% becomes "1e-05".
  // PlanLaunch checks this text again under the variable's own rule.
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// Compares text, not numbers, so other spellings of a level such as "01" or "+1" are refused.
bool IsLevel(const std::string &s) {
  return s == "-1" || s == "0" || s == "1" || s == "2" || s == "3";
}

bool IsPort(const std::string &s) {
  if (!IsUint(s)) return false;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing inside the loop keeps v from overflowing however many digits follow: v is at most
    // 65535 before a step, so at most 655359 after it. "65536" reaches 6553 * 10 + 6 and is
    // refused. Leading zeros do no harm: "0069" is 69.
    if (v > 65535) return false;
  }
  // Port 0 is refused, however many zeros spell it.
  return v >= 1;
}

// Whole milliseconds from 0 to 60000.
bool IsMs(const std::string &s) { return IsUint(s) && s.size() <= 5 && std::stol(s) <= 60000; }

// The limit counts characters, the minus included: "1234567890" passes with ten, "-1234567890" has
// eleven and does not.
bool IsSeed(const std::string &s) { return IsInt(s) && s.size() <= 10; }

bool IsDirection(const std::string &s) { return s == "out" || s == "in" || s == "both"; }

// Checks only that there is a name; whether the file can be opened is found out by main, which
// opens it before the command runs. A variable set by hand may hold a name starting with -, which
// IsFileArgument refuses for the option.
bool IsFileName(const std::string &s) { return !s.empty(); }

// A file name given on the command line: never one that starts with -,
// which is an option or -- left out of place (written ./-x when meant).
bool IsFileArgument(const std::string &s) { return IsFileName(s) && s[0] != '-'; }

// Builds an answer without printing or exiting: main hands the plan to Finish, which writes both
// texts and returns the status. The settings stay empty and command stays 0, so a caller must look
// at action before it uses either.
LaunchPlan Exit(int status, const std::string &out, const std::string &err) {
  LaunchPlan plan;
  plan.action = LaunchPlan::kExit;
  plan.status = status;
  plan.out = out;
  plan.err = err;
  return plan;
}

// The message is given without prefix or final newline; both are added here along with the pointer
// to -h. The status is kExitUsage.
LaunchPlan Die(const std::string &message) {
  return Exit(kExitUsage, "", "vornex-run: " + message + "\nTry 'vornex-run -h' for help.\n");
}

// An option that takes a value: its variable, the check of the value and
// the complaint about a bad one (after "OPTION needs ").
struct ValueOption {
  const char *name;
  // Should also have a row in kVariableRules: through it main picks up a value already in the
  // environment, and PlanLaunch checks the final one.
  const char *variable;
  // Sees the value as typed, before any conversion. PlanLaunch also compares this pointer with
  // IsFileArgument to decide whether to add the hint about ./-x.
  bool (*valid)(const std::string &);
  const char *needs;
  // Set only together with IsRate, since AsFraction expects text that has passed that check.
  bool rate;  // stored as a fraction
};

// The checks may be wider than those of the variable they set. -e takes "10%" through IsRate,
// AsFraction stores "0.1", and that passes IsFraction; the same "10%" set by hand in
// VORNEX_OVERRIDE_ERR_RATE is refused.
const ValueOption kValueOptions[] = {
    {"-e", "VORNEX_OVERRIDE_ERR_RATE", IsRate, "a rate from 0 to 1 such as 0.1 (or 10%)", true},
    {"--loss", "VORNEX_PRELOAD_LOSS", IsRate, "a rate from 0 to 1 such as 0.1 (or 10%)", true},
    {"--corrupt", "VORNEX_PRELOAD_CORRUPT", IsRate, "a rate from 0 to 1 such as 0.1 (or 10%)",
     true},
    {"--duplicate", "VORNEX_PRELOAD_DUPLICATE", IsRate, "a rate from 0 to 1 such as 0.1 (or 10%)",
     true},
    {"--direction", "VORNEX_PRELOAD_DIRECTION", IsDirection, "out, in or both", false},
    {"--delay", "VORNEX_PRELOAD_DELAY", IsMs, "milliseconds from 0 to 60000", false},
    {"--jitter", "VORNEX_PRELOAD_JITTER", IsMs, "milliseconds from 0 to 60000", false},
    {"-s", "VORNEX_OVERRIDE_SEEDRAND", IsSeed, "a whole number", false},
    {"--drop", "VORNEX_OVERRIDE_ERR_DROP", IsList, "message numbers such as 2,4", false},
    {"--flip", "VORNEX_OVERRIDE_ERR_FLIP", IsList, "message numbers such as 3", false},
    {"--dup", "VORNEX_PRELOAD_DUP", IsList, "message numbers such as 5", false},
    {"-d", "VORNEX_OVERRIDE_DEBUG", IsLevel, "a level from -1 to 3", false},
    {"--port", "VORNEX_PRELOAD_PORT", IsPort, "a port from 1 to 65535", false},
    {"--json", "VORNEX_PRELOAD_JSON", IsFileArgument, "a file name", false},
};

// The switches that take no value: the trace level they stand for.
struct LevelSwitch {
  const char *name;
  // Kept as text because it goes unchanged into the variable that -d also sets. Whichever comes
  // last on the command line wins: "-q -d 2" ends at level 2.
  const char *level;
};

const LevelSwitch kLevelSwitches[] = {
    {"-q", "-1"},
    {"-v", "1"},
};

// The rule a variable set by hand (or by an option) is held to, in the
// order they are checked.
struct VariableRule {
  const char *variable;
  bool (*valid)(const std::string &);
  // Ends the complaint "VARIABLE=value is not ...", so it must read on from there.
  const char *what;
};

// Also the source of LauncherVariables, so a new row makes main read that variable as well as
// having it checked. Only the first row that fails is reported. Compared with the options, the
// rate of -e must be a fraction here, the drop and flip lists may be empty, and a file name may
// start with -.
const VariableRule kVariableRules[] = {
    {"VORNEX_OVERRIDE_ERR_RATE", IsFraction, "a rate from 0 to 1"},
    {"VORNEX_OVERRIDE_SEEDRAND", IsSeed, "a whole number"},
    {"VORNEX_OVERRIDE_ERR_DROP", IsListOrEmpty, "a list of message numbers such as 2,4"},
    {"VORNEX_OVERRIDE_ERR_FLIP", IsListOrEmpty, "a list of message numbers such as 2,4"},
    {"VORNEX_OVERRIDE_DEBUG", IsLevel, "a level from -1 to 3"},
    {"VORNEX_PRELOAD_PORT", IsPort, "a port from 1 to 65535"},
    {"VORNEX_PRELOAD_LOSS", IsRate, "a rate from 0 to 1"},
    {"VORNEX_PRELOAD_CORRUPT", IsRate, "a rate from 0 to 1"},
    {"VORNEX_PRELOAD_DUPLICATE", IsRate, "a rate from 0 to 1"},
    {"VORNEX_PRELOAD_DIRECTION", IsDirection, "one of out, in, both"},
    {"VORNEX_PRELOAD_DUP", IsList, "a list of message numbers such as 5"},
    {"VORNEX_PRELOAD_DELAY", IsMs, "milliseconds from 0 to 60000"},
    {"VORNEX_PRELOAD_JITTER", IsMs, "milliseconds from 0 to 60000"},
    {"VORNEX_PRELOAD_JSON", IsFileName, "a file name"},
};

}  // namespace

// The list is built from kVariableRules on the first call and kept until the program ends, so the
// reference stays valid and the names cannot drift from the rules.
const std::vector<std::string> &LauncherVariables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const VariableRule &r : kVariableRules) all.emplace_back(r.variable);
    return all;
  }();
  return names;
}

// Walks the options from left to right and returns at the first bad one. Each good one is recorded
// twice: in values, to be checked together with the inherited variables, and in plan.settings, for
// main to set. The plan starts out as kExit and becomes kRun only after every rule has passed.
LaunchPlan PlanLaunch(const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env) {
  // An option overwrites the inherited value before the rules run, so a bad variable does no harm
  // when an option replaces it: VORNEX_PRELOAD_PORT=abc with --port 69 is accepted.
  std::map<std::string, std::string> values = env;
  LaunchPlan plan;
  size_t i = 0;
  while (i < args.size()) {
    const std::string &word = args[i];
    // Answered as soon as it is reached, before the variables are checked, so help works even when
    // one of them is bad. After the command's name, -h belongs to the command; right after an
    // option that needs a value, it is taken as that value.
    if (word == "-h" || word == "--help") return Exit(0, kUsage, "");
    if (word == "--version") return Exit(0, "vornex-run " VORNEX_VERSION "\n", "");
    if (word == "--") {
      // Steps over the -- so that i points at the command, which may then itself start with -.
      i++;
      break;
    }
    const LevelSwitch *level = nullptr;
    for (const LevelSwitch &l : kLevelSwitches) {
      if (word == l.name) level = &l;
    }
    if (level != nullptr) {
      values["VORNEX_OVERRIDE_DEBUG"] = level->level;
      // Settings keep the order and repeats of the command line; main sets them in turn with
      // overwriting on, so the last one holds.
      plan.settings.emplace_back("VORNEX_OVERRIDE_DEBUG", level->level);
      i++;
      continue;
    }
    // OPTION VALUE, or OPTION=VALUE for a long one.
    size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
    // For --loss=5%, eq is 6, the name is "--loss" and the value "5%". Only the first = splits, so
    // --json=a=b names the file "a=b". A short option is not split: "-e=0.1" is looked up whole
    // and is unknown.
    std::string name = eq == std::string::npos ? word : word.substr(0, eq);
    const ValueOption *option = nullptr;
    for (const ValueOption &o : kValueOptions) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) {
      // A lone "-" or an empty word is too short to be an option and is taken as the command's
      // name.
      if (word.size() >= 2 && word[0] == '-') {
        return Die("unknown option '" + name + "' (a command whose name starts with - follows --)");
      }
      break;  // the command and its arguments
    }
    // Only the separate form can lack its value here; "--loss=" has an empty one, which goes to
    // the check below.
    if (eq == std::string::npos && i + 1 >= args.size()) {
      return Die("option " + word + " needs a value");
    }
    // The next word is taken whatever it looks like. That lets "-s -5" set a negative seed, and it
    // makes "--port -- cmd" fail with -- as a bad port.
    const std::string value = eq == std::string::npos ? args[i + 1] : word.substr(eq + 1);
    if (!option->valid(value)) {
      std::string message = name + " needs ";
      message += option->needs;
      message += ", not '";
      message += value;
      message += "'";
      if (option->valid == IsFileArgument && !value.empty() && value[0] == '-') {
        message += " (a file name that starts with - is written ./-x)";
      }
      return Die(message);
    }
    // Must follow the check above, as AsFraction relies on text that IsRate accepted.
    std::string stored = option->rate ? AsFraction(value) : value;
    values[option->variable] = stored;
    plan.settings.emplace_back(option->variable, stored);
    // The separate form used two words, the = form one.
    i += eq == std::string::npos ? 2 : 1;
  }
  // Reached with no words at all, with options only, or with -- as the last word. It comes before
  // the variable rules, so a missing command is reported ahead of a bad variable.
  if (i >= args.size()) return Die("no command given");

  // Variables set by hand are held to the same rules as the options.
  for (const VariableRule &r : kVariableRules) {
    auto it = values.find(r.variable);
    // A variable that is not set is skipped, but one set to "" is still checked: that passes for
    // the drop list and fails for the port.
    if (it == values.end() || r.valid(it->second)) continue;
    return Die(std::string(r.variable) + "=" + it->second + " is not " + r.what);
  }
  plan.action = LaunchPlan::kRun;
  // For --loss 5% ping, i is 2, and main starts the command's argv at argv + 1 + 2. The words from
  // there on are never read as options.
  plan.command = i;
  return plan;
}

// The caller picks the status: 127 when nothing was found, 126 when it was found but cannot be
// run. There is no pointer to -h, since the options themselves were accepted.
LaunchPlan CannotRun(const std::string &command, const std::string &reason, int status) {
  return Exit(status, "", "vornex-run: cannot run '" + command + "': " + reason + "\n");
}

// Shares the status of a bad option value. main passes the file name as it was given, not the
// absolute path it tried to open.
LaunchPlan CannotWrite(const std::string &option, const std::string &file,
                       const std::string &reason) {
  return Exit(kExitUsage, "",
              "vornex-run: cannot open " + option + " file '" + file + "': " + reason + "\n");
}

// `why` follows the program's path directly, so it must begin with a verb, as in "is statically
// linked", and carry no final full stop.
LaunchPlan Refuse(const std::string &program, const std::string &why) {
  return Exit(kExitRefused, "",
              "vornex-run: " + program + " " + why +
                  ", so libvornex-preload.so would never be loaded into it and none of its "
                  "datagrams would be seen. Run it as it is behind vornex-proxy, which impairs "
                  "the datagrams between two addresses.\n");
}

// Goes through Die, so it ends with status 2 and the pointer to -h. The folder is the launcher's
// own; main gets here only after FindLibrary has also tried the lib folders beside it.
LaunchPlan NoLibrary(const std::string &folder) {
  return Die("libvornex-preload.so not found next to " + folder);
}

}  // namespace vxrun
