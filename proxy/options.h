// The proxy's command line: options, their values per direction, and the
// help text.

#ifndef VORNEX_PROXY_OPTIONS_H_
#define VORNEX_PROXY_OPTIONS_H_

#include <cstdint>
#include <string>

#include "netpath/pathopts.h"

struct ProxyConfig {
  std::string bindAddr;  // empty: every local address, IPv6 and IPv4
  int listenPort = 0;
  std::string targetHost;
  int targetPort = 0;
  PathOptions path;      // the impairments, seed, level and files of every path
  std::string jsonPath;  // --json: "-" for standard output, else a file
  uint32_t maxFlows = 256;
  uint32_t idleSec = 120;
  bool tcp = true;
  bool gso = false;  // --gso: runs of equal datagrams leave as one segmented send
};

enum eParseResult_t {
  eParse_Run = 0,
  eParse_Help = 1,
  eParse_Error = 2,
  eParse_Version = 3,
};

// Reads argv into *cfg. Returns eParse_Run, eParse_Help (for -h),
// eParse_Version (for --version), or
// eParse_Error with a one-line reason in *err.
eParseResult_t ParseProxyArgs(int argc, char **argv, ProxyConfig *cfg, std::string *err);

// The full help text: every option, and an example.
const char *ProxyUsage();

#endif  // VORNEX_PROXY_OPTIONS_H_
