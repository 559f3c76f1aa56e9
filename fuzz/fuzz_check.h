// The fuzz targets' one way to report a broken invariant: a line naming it,
// then abort(), which libFuzzer records as a crash with the input saved.

#ifndef VORNEX_FUZZ_FUZZ_CHECK_H_
#define VORNEX_FUZZ_FUZZ_CHECK_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Where the line goes. Targets whose code under test writes a lot to
// standard error run with -close_fd_mask=2; they keep a copy of the real
// standard error here (taken in LLVMFuzzerInitialize, before libFuzzer
// silences descriptor 2) so the reason for a crash is still seen.
inline int g_fuzzReportFd = 2;

inline void keepReportFd() {
  int fd = dup(2);
  if (fd >= 0) g_fuzzReportFd = fd;
}

inline void fuzzCheck(bool ok, const char *what) {
  if (ok) return;
  dprintf(g_fuzzReportFd, "invariant broken: %s\n", what);
  abort();
}

#endif  // VORNEX_FUZZ_FUZZ_CHECK_H_
