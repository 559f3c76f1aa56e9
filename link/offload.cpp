#include "link/offload.h"

bool SettingsAllowOffload(const LinkSettings &s) {
  for (const ImpairSettings &d : s.dir) {
    if (d.loss > 0 || d.geOn || d.stateOn || d.slotMinNs > 0 || d.corrupt > 0 ||
        d.corruptUndetected > 0 || d.duplicate > 0 || d.jitterNs > 0 || d.reorder > 0 ||
        d.rateBitsPerSec > 0 || d.HasExactLists()) {
      return false;
    }
  }
  return true;
}
