// Process-wide state of the call hooks, for the library's own use and tests.
// Not installed: a program using the library sees only vornex.h.

#ifndef VORNEX_CALLSHIMS_H_
#define VORNEX_CALLSHIMS_H_

#include <cstddef>

#include "libvornex/FaultEngine.h"
#include "libvornex/SettingsManager.h"
#include "libvornex/vornex.h"

namespace vornex {

extern FaultEngine g_FaultEngine;
extern SettingsManager g_SetsMgr;

// The next seed handed out when random seeding is off, and to each child.
extern int nextSeed;
// 1 in a child created through forkMod.
extern int childProcess;

// The counts of the SeqNo report this process will print at its exit:
// datagrams counted and distinct sequence numbers among them. Both are 0
// before sendErr_init.
void seqNoCounts(size_t *total, size_t *unique);

}  // namespace vornex

#endif  // VORNEX_CALLSHIMS_H_
