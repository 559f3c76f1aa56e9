#include "netpath/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "netpath/impairopts.h"
#include "util/numtext.h"

// Times up to a week, in nanoseconds.
static const double kMaxScenarioNs = 7 * 86400e9;

// A time such as 500ms, 5s, 1.5m or 2h.
static bool ParseTime(const std::string &text, uint64_t *ns) {
  double v;
  const char *rest;
  if (!ParseDecimal(text.c_str(), &v, &rest)) return false;
  double scale;
  if (strcmp(rest, "ms") == 0) {
    scale = 1e6;
  } else if (strcmp(rest, "s") == 0) {
    scale = 1e9;
  } else if (strcmp(rest, "m") == 0) {
    scale = 60e9;
  } else if (strcmp(rest, "h") == 0) {
    scale = 3600e9;
  } else {
    return false;
  }
  // 1.5m gives 1.5 * 60e9 = 90e9 ns. The week's limit, about 6e14, is well below 2^53, so a double
  // still tells single nanoseconds apart, and it is checked before the conversion to an integer.
  double r = v * scale;
  if (r > kMaxScenarioNs) return false;
  *ns = static_cast<uint64_t>(std::llround(r));
  return true;
}

// The next word of `line` from *pos, or "" at its end.
static std::string NextWord(const std::string &line, size_t *pos) {
  // *pos ends just past the word, so repeated calls walk the line, and further calls at its end
  // keep returning "".
  size_t i = *pos;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  size_t start = i;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
  *pos = i;
  return line.substr(start, i - start);
}

namespace {
// A step before sorting. Inside a block atNs counts from the start of the round and order is
// unused; both get their final values when the block is expanded.
struct Pending {
  uint64_t atNs;
  size_t order;
  int line;
  std::string command;
};
}  // namespace

bool ParseScenario(const std::string &text, const std::string &name, const LinkSettings &start,
                   const ControlLimits &limits, std::vector<ScenarioStep> *steps,
                   std::string *err) {
  std::vector<Pending> all;
  // The open repeat block: its start, rounds, period and first line.
  bool inBlock = false;
  uint64_t blockAt = 0, blockEvery = 0, blockRounds = 0;
  int blockLine = 0;
  std::vector<Pending> block;
  int lineNo = 0;
  size_t pos = 0;
  auto fail = [&](int line, const std::string &why) {
    *err = VisibleText(name + ":" + std::to_string(line) + ": " + why);
    return false;
  };
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    lineNo++;
    if (line.find('\0') != std::string::npos) return fail(lineNo, "the line holds a NUL byte");
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = 0;
    std::string first = NextWord(line, &at);
    if (first.empty()) continue;
    if (first == "}") {
      if (!inBlock) return fail(lineNo, "'}' closes no repeat block");
      if (!NextWord(line, &at).empty()) return fail(lineNo, "nothing may follow '}'");
      // block.size() is at most kScenarioMaxSteps, the rounds at 100000:
      // the product cannot overflow.
      uint64_t total = blockRounds * block.size() + all.size();
      if (total > kScenarioMaxSteps) {
        return fail(blockLine, "the scenario expands to more than " +
                                   std::to_string(kScenarioMaxSteps) +
                                   " steps: " + std::to_string(total) + " with this block");
      }
      for (uint64_t r = 0; r < blockRounds; r++) {
        for (const Pending &p : block) {
          Pending q = p;
          q.atNs = blockAt + r * blockEvery + p.atNs;
          q.order = all.size();
          all.push_back(q);
        }
      }
      inBlock = false;
      block.clear();
      continue;
    }
    if (first != "at") return fail(lineNo, "a step starts with 'at TIME', not '" + first + "'");
    std::string when = NextWord(line, &at);
    uint64_t atNs;
    if (!ParseTime(when, &atNs)) {
      return fail(lineNo,
                  "'" + when + "' is not a time such as 500ms, 5s, 1.5m or 2h (up to a week)");
    }
    size_t cmdAt = at;
    std::string verb = NextWord(line, &at);
    if (verb == "repeat") {
      if (inBlock) return fail(lineNo, "repeat blocks do not nest");
      std::string rounds = NextWord(line, &at);
      std::string every = NextWord(line, &at);
      std::string period = NextWord(line, &at);
      std::string brace = NextWord(line, &at);
      uint64_t n = 0;
      if (!ParseWholeNumber(rounds.c_str(), 1, 100000, &n) || every != "every" ||
          !ParseTime(period, &blockEvery) || blockEvery == 0 || brace != "{" ||
          !NextWord(line, &at).empty()) {
        return fail(lineNo, "a repeat block opens with 'at TIME repeat N every TIME {' (N from 1)");
      }
      if (static_cast<double>(atNs) + static_cast<double>(n) * static_cast<double>(blockEvery) >
          kMaxScenarioNs) {
        return fail(lineNo, "the repeat block runs past a week");
      }
      inBlock = true;
      blockAt = atNs;
      blockRounds = n;
      blockLine = lineNo;
      continue;
    }
    size_t cmdEnd = line.find_last_not_of(" \t");
    while (cmdAt < line.size() && (line[cmdAt] == ' ' || line[cmdAt] == '\t')) cmdAt++;
    std::string command = line.substr(cmdAt, cmdEnd + 1 - cmdAt);
    eControlVerb_t kind;
    LinkSettings after;
    std::string why;
    if (!ParseControlCommand(command, start, limits, &kind, &after, &why)) {
      return fail(lineNo, why);
    }
    if (kind != eControl_Change) return fail(lineNo, "'" + verb + "' changes nothing; a step must");
    if (inBlock) {
      if (atNs >= blockEvery) {
        return fail(lineNo, "'" + when + "' falls outside a round of the block (every " +
                                std::to_string(blockEvery / 1000000) + " ms)");
      }
      if (block.size() + 1 > kScenarioMaxSteps) {
        return fail(lineNo, "the block has more than " + std::to_string(kScenarioMaxSteps) +
                                " steps; at most " + std::to_string(kScenarioMaxSteps) +
                                " are taken");
      }
      block.push_back(Pending{atNs, 0, lineNo, command});
    } else {
      if (all.size() + 1 > kScenarioMaxSteps) {
        return fail(lineNo, "this is step " + std::to_string(all.size() + 1) + "; at most " +
                                std::to_string(kScenarioMaxSteps) + " are taken");
      }
      all.push_back(Pending{atNs, all.size(), lineNo, command});
    }
  }
  if (inBlock) return fail(blockLine, "the repeat block opened here is not closed with '}'");
  std::stable_sort(all.begin(), all.end(), [](const Pending &a, const Pending &b) {
    return a.atNs != b.atNs ? a.atNs < b.atNs : a.order < b.order;
  });
  steps->clear();
  for (const Pending &p : all) steps->push_back(ScenarioStep{p.atNs, p.line, p.command});
  return true;
}

bool ReadScenarioFile(const std::string &path, std::string *text, std::string *err) {
  // Not blocking: opening a pipe with no writer would wait for one.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? "it is a folder, not a regular file" : "it is not a regular file";
    close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kScenarioMaxBytes) {
    close(fd);
    *err = "it is larger than " + std::to_string(kScenarioMaxBytes >> 20) + " MiB";
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    // A file that grows while it is read is bounded all the same.
    if (text->size() + static_cast<size_t>(n) > kScenarioMaxBytes) {
      close(fd);
      *err = "it is larger than " + std::to_string(kScenarioMaxBytes >> 20) + " MiB";
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}
