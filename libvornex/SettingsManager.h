// The library's settings: the caller's values from library initialisation,
// overridden by seven environment variables read once at start-up. A setting
// pinned by the environment refuses every later attempt of the caller.

#ifndef VORNEX_SETTINGSMANAGER_H_
#define VORNEX_SETTINGSMANAGER_H_

#include <cstdint>
#include <list>
#include <map>

namespace vornex {

class FaultEngine;

enum eEnvDataKey_t {
  eEnvKey_Autograder = 1,
  eEnvKey_OverridePort = 2,
  eEnvKey_OverrideDebug = 3,
  eEnvKey_OverrideSeedRand = 4,
  eEnvKey_OverrideErrRate = 5,
  eEnvKey_OverrideErrDrop = 6,
  eEnvKey_OverrideErrFlip = 7,
};

enum eEnvDataKind_t {
  eEnvKind_Long = 1,
  eEnvKind_Float = 2,
  eEnvKind_Bool = 3,
  eEnvKind_String = 4,
  eEnvKind_ListLong = 5,
};

struct _EnvKeyDef {
  eEnvDataKey_t key;
  const char *name;
  eEnvDataKind_t valueKind;
};

// What was read for one variable. Owns its copy of a text value.
struct _EnvDataEntry {
  eEnvDataKey_t key;
  eEnvDataKind_t valueKind;
  bool isSet;
  union {
    int64_t l;
    float f;
    bool b;
    char *s;
  } value;
  std::list<int64_t> numList;

  _EnvDataEntry();
  ~_EnvDataEntry();
  _EnvDataEntry(const _EnvDataEntry &other);
  _EnvDataEntry &operator=(const _EnvDataEntry &) = delete;
};

class SettingsManager {
 public:
  // Sets the debug level to 0, then reads, announces and applies the
  // environment overrides on `engine`.
  explicit SettingsManager(FaultEngine &engine);
  ~SettingsManager();

  SettingsManager(const SettingsManager &) = delete;
  SettingsManager &operator=(const SettingsManager &) = delete;

  // Each applies the caller's value and returns 0, or returns -1 and does
  // nothing when the environment pinned that setting.
  int setUserMode_Debug(int level);
  int setUserMode_SeedRand(long seed);
  int setUserMode_ErrRate(float rate);
  int setUserMode_ErrDrop(bool on);
  int setUserMode_ErrFlip(bool on);

  // True when the variable was present with an accepted value.
  bool isEnvSet(eEnvDataKey_t key) const;

  // Splits a comma-separated list into `out`; returns the count appended.
  // Stops at the first token that is not a number, after an error line.
  static int parser2ListLong(std::list<int64_t> &out, const char *text);
  // Appends every number of `in` that is 0 or more, cut to 32 bits.
  static int parserLong2Uint32(const std::list<int64_t> &in, std::list<uint32_t> &out);

 private:
  int loadEnvData();
  int loadEnvData_Port();
  int loadEnvData_Autograder();
  int loadEnvData_Debug();
  int loadEnvData_SeedRand();
  int loadEnvData_ErrRate();
  int loadEnvData_ErrDrop();
  int loadEnvData_ErrFlip();

  const _EnvDataEntry *entry(eEnvDataKey_t key) const;

  FaultEngine &engine;
  std::map<eEnvDataKey_t, _EnvDataEntry> envData;
};

}  // namespace vornex

#endif  // VORNEX_SETTINGSMANAGER_H_
