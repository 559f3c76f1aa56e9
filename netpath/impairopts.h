// The impairment options by name ("loss", "delay", ...) and their values as
// the command line, the control socket and a scenario file write them:
// "20%", "up:30", "down:10mbit". Pure text to settings.

#ifndef VORNEX_NETPATH_IMPAIROPTS_H_
#define VORNEX_NETPATH_IMPAIROPTS_H_

#include <cstdint>
#include <string>

#include "netpath/impair.h"

enum eOptionResult_t {
  eOption_Applied = 0,
  eOption_Unknown = 1,   // no impairment has this name
  eOption_BadValue = 2,  // the value does not fit it
};

// Applies impairment `name` (without the leading "--") with value `arg`,
// optionally after "up:" or "down:", to the directions it names in
// dir[0] (up) and dir[1] (down). List options add to their list. On
// eOption_BadValue *err says what the option needs; dir may then be
// partly changed, so callers apply to a copy.
eOptionResult_t ApplyImpairOption(const char *name, const char *arg, ImpairSettings dir[2],
                                  std::string *err);

// Puts impairment `name` of the named directions back to its default
// (`limit` to `baseLimit`). Returns false for an unknown name.
bool ClearImpairOption(const char *name, bool up, bool down, uint32_t baseLimit,
                       ImpairSettings dir[2]);

// The names ApplyImpairOption knows, separated by spaces, for messages.
const char *ImpairOptionNames();

// Selector `e` as the lists write it, canonically: "data=5@1", "srej@2-3",
// "rr" (a range of one written as @K).
std::string EventSelText(const EventSel &e);

#endif  // VORNEX_NETPATH_IMPAIROPTS_H_
