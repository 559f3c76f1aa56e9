// The library's reading of its environment: the list parser on any text,
// and a settings manager built (over an engine of its own) after the seven
// VORNEX_* variables were given fuzzed values.
//
// Input: one byte whose bits 0..6 say which of the seven variables are
// present (in the order of the table below), then lines separated by '\n':
// the text for the list parser, then the value of each variable in turn
// (a value ends at its first zero byte, as the environment would have it).
//
// Invariants: the list parser takes exactly the numbers before the first
// token that is not one, skipping empty tokens, and only appends; the
// conversion keeps exactly the numbers 0 or more, cut to 32 bits; a number
// variable counts as set exactly when a number could be read from it, a
// list or text variable whenever present; each override lands where it
// should (debug level, seed, error rate, drop and flip events on the right
// chain, listed message numbers and only those affected); and every
// caller's setting is refused exactly when its variable is set.
//
// The code under test prints on standard error for most inputs, so run with
// -close_fd_mask=2 (run.sh does).

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "libvornex/FaultEngine.h"
#include "libvornex/MsgEvents/IMsgEvent.h"
#include "libvornex/SettingsManager.h"
#include "libvornex/dbg_print.h"

using namespace vornex;  // the library's internals

namespace {

const char *const kNames[7] = {
    "VORNEX_AUTOGRADER",        "VORNEX_OVERRIDE_PORT",     "VORNEX_OVERRIDE_DEBUG",
    "VORNEX_OVERRIDE_SEEDRAND", "VORNEX_OVERRIDE_ERR_RATE", "VORNEX_OVERRIDE_ERR_DROP",
    "VORNEX_OVERRIDE_ERR_FLIP",
};
enum { kAutograder, kPort, kDebug, kSeed, kRate, kDrop, kFlip };

// putenv keeps the pointer it is given, so each variable has a buffer of its
// own that lives as long as the process (setenv would keep a copy of every
// value ever set, and a long run sets millions).
const size_t kEnvText = 4200;
char s_envText[7][kEnvText];

void setVariable(int i, const std::string &value) {
  snprintf(s_envText[i], kEnvText, "%s=%s", kNames[i], value.c_str());
  putenv(s_envText[i]);
}

// The list rule, read off its description: tokens between commas, empty
// ones skipped, each read as a base-10 number; the first token without a
// number stops the reading.
std::vector<int64_t> referenceList(const std::string &text) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string token = text.substr(start, comma - start);
    start = comma + 1;
    if (token.empty()) continue;
    char *end = nullptr;
    long v = strtol(token.c_str(), &end, 10);
    if (end == token.c_str()) break;
    out.push_back(static_cast<int64_t>(v));
  }
  return out;
}

std::vector<uint32_t> referenceMessageNumbers(const std::vector<int64_t> &nums) {
  std::vector<uint32_t> out;
  for (int64_t v : nums) {
    if (v >= 0) out.push_back(static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
  }
  return out;
}

void checkParsers(const std::string &text) {
  std::list<int64_t> out = {-42};
  int count = SettingsManager::parser2ListLong(out, text.c_str());
  std::vector<int64_t> want = referenceList(text);
  fuzzCheck(count == static_cast<int>(want.size()), "parser2ListLong count");
  fuzzCheck(out.size() == want.size() + 1 && out.front() == -42,
            "parser2ListLong did not only append");
  auto it = std::next(out.begin());
  for (int64_t v : want) {
    fuzzCheck(*it == v, "parser2ListLong number");
    ++it;
  }

  std::list<uint32_t> out32 = {7};
  fuzzCheck(SettingsManager::parserLong2Uint32(out, out32) == 0, "parserLong2Uint32 result");
  std::vector<uint32_t> want32 = referenceMessageNumbers(want);
  fuzzCheck(out32.size() == want32.size() + 1 && out32.front() == 7,
            "parserLong2Uint32 did not only append");
  auto it32 = std::next(out32.begin());
  for (uint32_t v : want32) {
    fuzzCheck(*it32 == v, "parserLong2Uint32 number");
    ++it32;
  }
}

bool readsLong(const char *v, long *out) {
  char *end = nullptr;
  *out = strtol(v, &end, 10);
  return end != v;
}

bool readsFloat(const char *v, float *out) {
  char *end = nullptr;
  *out = strtof(v, &end);
  return end != v;
}

bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return memcmp(&a, &b, sizeof(a)) == 0;
}

bool listed(const std::vector<uint32_t> &nums, uint32_t n) {
  for (uint32_t v : nums) {
    if (v == n) return true;
  }
  return false;
}

// A listed event acts on the listed message numbers and on no other: a few
// of each are tried.
void checkListedEvent(IMsgEvent *event, const std::vector<uint32_t> &nums, int actsWith) {
  std::vector<uint32_t> probes;
  for (size_t i = 0; i < nums.size() && i < 6; i++) {
    probes.push_back(nums[i]);
    probes.push_back(nums[i] + 1);
  }
  probes.push_back(0);
  probes.push_back(0xffffffffu);
  for (uint32_t n : probes) {
    uint8_t bytes[16] = {0};
    void *data = bytes;
    unsigned long len = sizeof(bytes);
    int r = event->run(&data, &len, n, true);
    fuzzCheck(r == (listed(nums, n) ? actsWith : eMsgEvent_Unchanged),
              "a listed event acted on the wrong message numbers");
  }
}

size_t countNamed(const std::vector<IMsgEvent *> &chain, const char *name) {
  size_t n = 0;
  for (IMsgEvent *e : chain) {
    if (strcmp(e->getName(), name) == 0) n++;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  keepReportFd();
  for (const char *name : kNames) unsetenv(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  uint8_t present = in.u8();
  const uint8_t *start = nullptr;
  size_t n = in.until('\n', &start);
  std::string text(reinterpret_cast<const char *>(start), n);
  checkParsers(text.substr(0, text.find('\0')));  // the parser takes C text

  std::string value[7];
  for (int i = 0; i < 7; i++) {
    n = in.until('\n', &start);
    std::string line(reinterpret_cast<const char *>(start), n);
    value[i] = line.substr(0, line.find('\0')).substr(0, kEnvText - 64);
    if ((present >> i) & 1) {
      setVariable(i, value[i]);
    } else {
      unsetenv(kNames[i]);
    }
  }
  auto isPresent = [present](int i) { return ((present >> i) & 1) != 0; };

  long debugLevel = 0;
  long seed = 0;
  long port = 0;
  float rate = 0;
  bool debugSet = isPresent(kDebug) && readsLong(value[kDebug].c_str(), &debugLevel);
  bool seedSet = isPresent(kSeed) && readsLong(value[kSeed].c_str(), &seed);
  bool portSet = isPresent(kPort) && readsLong(value[kPort].c_str(), &port);
  bool rateSet = isPresent(kRate) && readsFloat(value[kRate].c_str(), &rate);
  std::vector<uint32_t> dropNums, flipNums;
  if (isPresent(kDrop)) dropNums = referenceMessageNumbers(referenceList(value[kDrop]));
  if (isPresent(kFlip)) flipNums = referenceMessageNumbers(referenceList(value[kFlip]));
  bool dropListed = isPresent(kDrop) && !dropNums.empty();
  bool flipListed = isPresent(kFlip) && !flipNums.empty();
  bool dropRandom = isPresent(kDrop) && dropNums.empty();
  bool flipRandom = isPresent(kFlip) && flipNums.empty();

  dbg_setlevel(3);
  {
    FaultEngine engine;
    SettingsManager settings(engine);

    if (seedSet) {
      double got = drand48();
      srand48(seed);
      fuzzCheck(got == drand48(), "the seed override did not seed the engine");
    }
    fuzzCheck(dbg_getlevel() == (debugSet ? static_cast<int>(debugLevel) : 0),
              "debug level after construction");
    fuzzCheck(sameFloat(engine.getErrorRate(), rateSet ? rate : 0.0f), "error rate");
    fuzzCheck(settings.isEnvSet(eEnvKey_Autograder) == isPresent(kAutograder), "grading flag");
    fuzzCheck(settings.isEnvSet(eEnvKey_OverridePort) == portSet, "port override");
    fuzzCheck(settings.isEnvSet(eEnvKey_OverrideDebug) == debugSet, "debug override");
    fuzzCheck(settings.isEnvSet(eEnvKey_OverrideSeedRand) == seedSet, "seed override");
    fuzzCheck(settings.isEnvSet(eEnvKey_OverrideErrRate) == rateSet, "rate override");
    fuzzCheck(settings.isEnvSet(eEnvKey_OverrideErrDrop) == isPresent(kDrop), "drop override");
    fuzzCheck(settings.isEnvSet(eEnvKey_OverrideErrFlip) == isPresent(kFlip), "flip override");

    // Listed drops (and flips) stand on the standard chain, in that order;
    // unlisted ones on the random chain.
    const std::vector<IMsgEvent *> &standard = engine.standardChain();
    const std::vector<IMsgEvent *> &random = engine.randomChain();
    fuzzCheck(standard.size() == (dropListed ? 1u : 0u) + (flipListed ? 1u : 0u),
              "standard chain length");
    fuzzCheck(random.size() == (dropRandom ? 1u : 0u) + (flipRandom ? 1u : 0u),
              "random chain length");
    fuzzCheck(countNamed(random, "faultDiscard") == (dropRandom ? 1u : 0u), "random drop event");
    fuzzCheck(countNamed(random, "faultGarble") == (flipRandom ? 1u : 0u), "random flip event");
    size_t at = 0;
    if (dropListed) {
      fuzzCheck(strcmp(standard[at]->getName(), "faultDiscard") == 0, "listed drop event");
      checkListedEvent(standard[at], dropNums, eMsgEvent_Swallow);
      at++;
    }
    if (flipListed) {
      fuzzCheck(strcmp(standard[at]->getName(), "faultGarble") == 0, "listed flip event");
      checkListedEvent(standard[at], flipNums, eMsgEvent_Changed);
    }

    // The caller is refused exactly where the environment pinned a setting.
    fuzzCheck(settings.setUserMode_Debug(2) == (debugSet ? -1 : 0), "caller's debug level");
    fuzzCheck(dbg_getlevel() == (debugSet ? static_cast<int>(debugLevel) : 2),
              "debug level after the caller's");
    fuzzCheck(settings.setUserMode_ErrRate(0.5f) == (rateSet ? -1 : 0), "caller's rate");
    fuzzCheck(sameFloat(engine.getErrorRate(), rateSet ? rate : 0.5f), "rate after the caller's");
    fuzzCheck(settings.setUserMode_SeedRand(5) == (seedSet ? -1 : 0), "caller's seed");
    size_t before = random.size();
    fuzzCheck(settings.setUserMode_ErrDrop(true) == (isPresent(kDrop) ? -1 : 0), "caller's drop");
    fuzzCheck(settings.setUserMode_ErrFlip(true) == (isPresent(kFlip) ? -1 : 0), "caller's flip");
    size_t added = (isPresent(kDrop) ? 0u : 1u) + (isPresent(kFlip) ? 0u : 1u);
    fuzzCheck(random.size() == before + added, "caller's events on the random chain");
    fuzzCheck(settings.setUserMode_ErrDrop(false) == (isPresent(kDrop) ? -1 : 0) &&
                  random.size() == before + added,
              "switching drops off adds nothing");
  }
  for (const char *name : kNames) unsetenv(name);
  dbg_setlevel(0);
  return 0;
}
