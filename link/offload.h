// Whether the link may take runs of TCP segments as one packet. It may while
// no impairment counts, chooses or alters single packets: a loss or a
// corruption would then strike a whole run at once, and a corrupted run
// would pass unchecked, as its checksum is filled in later.

#ifndef VORNEX_LINK_OFFLOAD_H_
#define VORNEX_LINK_OFFLOAD_H_

#include "netpath/control.h"

// True when `s` only delays packets (or takes a direction down, which drops
// every packet alike).
bool SettingsAllowOffload(const LinkSettings &s);

#endif  // VORNEX_LINK_OFFLOAD_H_
