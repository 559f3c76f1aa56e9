// Helpers of the tests that run programs under vornex-run: starting one,
// and reading its trace.

#ifndef VORNEX_TESTS_PRELOAD_SUPPORT_H_
#define VORNEX_TESTS_PRELOAD_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace vxtest {

// `b` as lower-case hexadecimal digits, two a byte.
inline std::string Hex(const std::vector<uint8_t> &b) {
  std::string s;
  char h[3];
  for (uint8_t c : b) {
    snprintf(h, sizeof(h), "%02x", c);
    s += h;
  }
  return s;
}

// The lines of `text` that begin with `prefix`.
inline std::vector<std::string> LinesStarting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : Lines(text)) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

inline bool Contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

// Starts `command` in `dir` under this build's vornex-run with `options`.
inline std::unique_ptr<Process> RunInjected(const TempDir &dir,
                                            const std::vector<std::string> &options,
                                            const std::vector<std::string> &command) {
  std::vector<std::string> argv = {BinDir() + "/preload/vornex-run"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return std::unique_ptr<Process>(new Process(argv, dir.path()));
}

}  // namespace vxtest

#endif  // VORNEX_TESTS_PRELOAD_SUPPORT_H_
