/*
 * Turns environment variables into engine settings and guards them against the caller. The
 * constructor parses the variables into envData in one pass, then runs one loader per variable,
 * which looks its value up through entry(), announces it and, except for the port and the
 * autograder flag, applies it. The setUserMode_* methods come later and consult the same map, so a
 * value accepted at start-up wins for the life of the object. Fault events are created here and
 * handed to the engine by pointer; this class keeps no reference to them.
 */
#include "libvornex/SettingsManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libvornex/FaultEngine.h"
#include "libvornex/MsgEvents/faultDiscard.h"
#include "libvornex/MsgEvents/faultGarble.h"
#include "libvornex/dbg_print.h"
#include "libvornex/errline.h"

namespace vornex {

static const char *kUnit = "libvornex/SettingsManager";

// The kind in each row picks the parser in loadEnvData() and the union member that is valid
// afterwards. A new variable needs a row here and a loader that acts on it.
static const _EnvKeyDef g_EnvKeys[] = {
    {eEnvKey_Autograder, "VORNEX_AUTOGRADER", eEnvKind_String},
    {eEnvKey_OverridePort, "VORNEX_OVERRIDE_PORT", eEnvKind_Long},
    {eEnvKey_OverrideDebug, "VORNEX_OVERRIDE_DEBUG", eEnvKind_Long},
    {eEnvKey_OverrideSeedRand, "VORNEX_OVERRIDE_SEEDRAND", eEnvKind_Long},
    {eEnvKey_OverrideErrRate, "VORNEX_OVERRIDE_ERR_RATE", eEnvKind_Float},
    {eEnvKey_OverrideErrDrop, "VORNEX_OVERRIDE_ERR_DROP", eEnvKind_ListLong},
    {eEnvKey_OverrideErrFlip, "VORNEX_OVERRIDE_ERR_FLIP", eEnvKind_ListLong},
};

// The kind must not start as a string: loadEnvData() and the destructor free value.s for that
// kind, and a fresh entry owns no text.
_EnvDataEntry::_EnvDataEntry()
    : key(eEnvKey_Autograder), valueKind(eEnvKind_Long), isSet(false), value{0} {}

_EnvDataEntry::_EnvDataEntry(const _EnvDataEntry &other)
    : key(other.key),
      valueKind(other.valueKind),
      isSet(other.isSet),
      value(other.value),
      numList(other.numList) {
  // The initialiser copied only the pointer. Without a duplicate, both destructors would free the
  // same buffer.
  if (valueKind == eEnvKind_String && other.value.s != nullptr) value.s = strdup(other.value.s);
}

_EnvDataEntry::~_EnvDataEntry() {
  if (valueKind == eEnvKind_String) free(value.s);
}

SettingsManager::SettingsManager(FaultEngine &eng) : engine(eng) {
  // Level 0 hides the level 2 and 3 search messages of loadEnvData() but lets the level 0
  // announcements of the loaders through.
  dbg_setlevel(0);
  loadEnvData();
  loadEnvData_Port();
  loadEnvData_Autograder();
  loadEnvData_Debug();
  loadEnvData_SeedRand();
  loadEnvData_ErrRate();
  loadEnvData_ErrDrop();
  loadEnvData_ErrFlip();
}

SettingsManager::~SettingsManager() {}

const _EnvDataEntry *SettingsManager::entry(eEnvDataKey_t key) const {
  auto it = envData.find(key);
  // A variable whose text was rejected counts as absent, so the caller may still set that value.
  if (it == envData.end() || !it->second.isSet) return nullptr;
  return &it->second;
}

bool SettingsManager::isEnvSet(eEnvDataKey_t key) const { return entry(key) != nullptr; }

int SettingsManager::parser2ListLong(std::list<int64_t> &out, const char *text) {
  int count = 0;
  if (text == nullptr) return 0;
  char *copy = strdup(text);
  if (copy == nullptr) return 0;
  char *save = nullptr;
  // strtok_r writes into its input, hence the copy, and it skips empty fields: "3,,5" yields 3 and
  // 5.
  for (char *tok = strtok_r(copy, ",", &save); tok != nullptr;
       tok = strtok_r(nullptr, ",", &save)) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(tok, &end, 10);
    // Only a token without leading digits ends the list. "7x" counts as 7, while "3,x,5" appends
    // 3, stops at x and returns 1.
    if (end == tok) {
      dbg_print(-1, VORNEX_ERR_HEAD "Invalid Value in String\n", static_cast<unsigned>(getpid()),
                kUnit, static_cast<unsigned>(__LINE__), "parser2ListLong");
      break;
    }
    out.push_back(static_cast<int64_t>(v));
    count++;
  }
  free(copy);
  return count;
}

int SettingsManager::parserLong2Uint32(const std::list<int64_t> &in, std::list<uint32_t> &out) {
  for (int64_t v : in) {
    // For example, -1 is skipped and 4294967301 becomes 5, as only the low 32 bits are kept.
    if (v >= 0) out.push_back(static_cast<uint32_t>(v & 0xffffffff));
  }
  return 0;
}

int SettingsManager::loadEnvData() {
  for (const _EnvKeyDef &def : g_EnvKeys) {
    dbg_print(2, "** Checking Env: %s **\n", def.name);
    const char *raw = getenv(def.name);
    if (raw == nullptr) continue;
    dbg_print(3, "**** Found Env: %s => %s **\n", def.name, raw);
    _EnvDataEntry &e = envData[def.key];
    // Text held from an earlier load has to be freed before valueKind is overwritten, since the
    // kind is the only sign that the union holds a pointer.
    if (e.valueKind == eEnvKind_String) {
      free(e.value.s);
      e.value.s = nullptr;
    }
    e.key = def.key;
    e.valueKind = def.valueKind;
    e.isSet = true;
    e.value.l = 0;
    char *end = nullptr;
    switch (def.valueKind) {
      case eEnvKind_Long:
        e.value.l = strtol(raw, &end, 10);
        // Trailing text is tolerated, so "12abc" gives 12; with no number at all the entry is
        // marked unset and does not pin the setting.
        if (end == raw) e.isSet = false;
        break;
      case eEnvKind_Float:
        e.value.f = strtof(raw, &end);
        if (end == raw) e.isSet = false;
        break;
      case eEnvKind_Bool:
        e.value.b = strtol(raw, &end, 10) != 0;
        if (end == raw) e.isSet = false;
        break;
      case eEnvKind_String:
        e.value.s = strdup(raw);
        if (e.value.s == nullptr) {
          e.isSet = false;
          dbg_print(-1, VORNEX_ERR_HEAD "malloc: %s", static_cast<unsigned>(getpid()), kUnit,
                    static_cast<unsigned>(__LINE__), "loadEnvData", strerror(errno));
        }
        break;
      case eEnvKind_ListLong:
        // The numbers go to numList and value.l holds their count. isSet stays true even for a
        // count of 0, because the drop and flip loaders give an empty list a meaning of its own.
        e.value.l = parser2ListLong(e.numList, raw);
        break;
    }
  }
  return 0;
}

int SettingsManager::loadEnvData_Port() {
  const _EnvDataEntry *e = entry(eEnvKey_OverridePort);
  if (e == nullptr) return 0;
  // Only announces the value; bindMod() reads the variable itself when it applies the port.
  dbg_print(0, "** ENV - OVERRIDE PORT: %li **\n", static_cast<long>(e->value.l));
  return 0;
}

int SettingsManager::loadEnvData_Autograder() {
  if (entry(eEnvKey_Autograder) == nullptr) return 0;
  dbg_print(0, "** ENV - Autograder **\n");
  return 0;
}

int SettingsManager::loadEnvData_Debug() {
  const _EnvDataEntry *e = entry(eEnvKey_OverrideDebug);
  if (e == nullptr) return 0;
  dbg_print(0, "** ENV - OVERRIDE DEBUG: %li **\n", static_cast<long>(e->value.l));
  // Set after the announcement, so an override of -1 still shows that line but silences the level
  // 0 lines of the loaders that follow.
  dbg_setlevel(static_cast<int>(e->value.l));
  return 0;
}

int SettingsManager::loadEnvData_SeedRand() {
  const _EnvDataEntry *e = entry(eEnvKey_OverrideSeedRand);
  if (e == nullptr) return 0;
  dbg_print(0, "** ENV - OVERRIDE SEED RAND: %li **\n", static_cast<long>(e->value.l));
  engine.setRandSeed(static_cast<long>(e->value.l));
  return 0;
}

int SettingsManager::loadEnvData_ErrRate() {
  const _EnvDataEntry *e = entry(eEnvKey_OverrideErrRate);
  if (e == nullptr) return 0;
  dbg_print(0, "** ENV - OVERRIDE ERROR RATE: %f **\n", static_cast<double>(e->value.f));
  engine.setErrorRate(e->value.f);
  return 0;
}

int SettingsManager::loadEnvData_ErrDrop() {
  const _EnvDataEntry *e = entry(eEnvKey_OverrideErrDrop);
  if (e == nullptr) return 0;
  std::list<uint32_t> nums;
  parserLong2Uint32(e->numList, nums);
  faultDiscard *event = new faultDiscard();
  // No usable number, as with "-1", means random dropping: the event keeps its drop-all state and
  // the engine's random registration decides when it runs. A list such as "3,7" instead makes a
  // standard event that picks messages 3 and 7 itself.
  if (nums.empty()) {
    dbg_print(0, "** ENV - OVERRIDE ERROR DROP: ENABLED **\n");
    engine.addMsgEvent_Random(event);
    return 0;
  }
  dbg_print(0, "** ENV - OVERRIDE ERROR DROP: __List__ **\n");
  for (uint32_t n : nums) dbg_print(0, "%u\n", n);
  event->setDropSpecific(nums);
  engine.addMsgEvent_Standard(event);
  return 0;
}

int SettingsManager::loadEnvData_ErrFlip() {
  const _EnvDataEntry *e = entry(eEnvKey_OverrideErrFlip);
  if (e == nullptr) return 0;
  std::list<uint32_t> nums;
  parserLong2Uint32(e->numList, nums);
  faultGarble *event = new faultGarble();
  // Same choice as for dropping. A number listed twice still flips one byte once, because the
  // event's search stops at the first match.
  if (nums.empty()) {
    dbg_print(0, "** ENV - OVERRIDE ERROR FLIP: ENABLED **\n");
    engine.addMsgEvent_Random(event);
    return 0;
  }
  dbg_print(0, "** ENV - OVERRIDE ERROR FLIP: __List__ **\n");
  for (uint32_t n : nums) dbg_print(0, "%u\n", n);
  event->setFlipSpecific(nums);
  engine.addMsgEvent_Standard(event);
  return 0;
}

int SettingsManager::setUserMode_Debug(int level) {
  if (isEnvSet(eEnvKey_OverrideDebug)) return -1;
  dbg_setlevel(level);
  return 0;
}

int SettingsManager::setUserMode_SeedRand(long seed) {
  if (isEnvSet(eEnvKey_OverrideSeedRand)) return -1;
  return engine.setRandSeed(seed);
}

int SettingsManager::setUserMode_ErrRate(float rate) {
  if (isEnvSet(eEnvKey_OverrideErrRate)) return -1;
  return engine.setErrorRate(rate);
}

int SettingsManager::setUserMode_ErrDrop(bool on) {
  if (isEnvSet(eEnvKey_OverrideErrDrop)) return -1;
  // Switching off registers nothing and does not remove an event added by an earlier call; each
  // call with true adds another one.
  if (!on) return 0;
  return engine.addMsgEvent_Random(new faultDiscard());
}

int SettingsManager::setUserMode_ErrFlip(bool on) {
  if (isEnvSet(eEnvKey_OverrideErrFlip)) return -1;
  if (!on) return 0;
  return engine.addMsgEvent_Random(new faultGarble());
}

}  // namespace vornex
