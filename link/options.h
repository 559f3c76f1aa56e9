// vornex-link's command line: the path's options, the addresses of the two
// ends, and the two commands.

#ifndef VORNEX_LINK_OPTIONS_H_
#define VORNEX_LINK_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "link/netconf.h"
#include "netpath/pathopts.h"

struct LinkConfig {
  PathOptions path;
  // The addresses of each end ([0] IPv4, [1] IPv6).
  IfAddr addr[2][2];
  uint32_t mtu = 1500;
  bool forceUserns = false;
  // The command whose end ends the link: 0 left, 1 right, 2 whichever ends
  // last (both).
  int until = 2;
  // The commands: argv[first..last) of the program's own argv, each kept
  // null-terminated in its vector.
  std::vector<char *> command[2];
};

enum eLinkParse_t {
  eLinkParse_Run = 0,
  eLinkParse_Help = 1,
  eLinkParse_Error = 2,
  eLinkParse_Version = 3,
};

// Reads argv into *cfg. Returns eLinkParse_Run, eLinkParse_Help (-h),
// eLinkParse_Version (--version), or eLinkParse_Error with a one-line reason
// in *err.
eLinkParse_t ParseLinkArgs(int argc, char **argv, LinkConfig *cfg, std::string *err);

// The full help text.
std::string LinkUsage();

#endif  // VORNEX_LINK_OPTIONS_H_
