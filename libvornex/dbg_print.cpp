// Levelled output for the library. A trace line is built from several calls;
// text is gathered until a line is complete and then reaches the stream in a
// single write, so lines of concurrent processes do not tear and a line costs
// one system call. The bytes written are exactly those formatted.

#include "libvornex/dbg_print.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vornex {

// Plain (constant-initialised) state: usable before any static constructor of
// the program has run.
static int g_dbg_print_level = 3;
static FILE *g_dbg_print_file = nullptr;

static const size_t kPendingCap = 8192;
static char s_pending[kPendingCap];
static size_t s_pendingLen = 0;
static bool s_atexitRegistered = false;

// Set by dbg_setfd: output goes to s_outFd (while it is still the file
// identified by s_outDev and s_outIno) instead of the stream.
static bool s_useFd = false;
static int s_outFd = -1;
static dev_t s_outDev = 0;
static ino_t s_outIno = 0;

void dbg_setfd(int fd) {
  s_useFd = true;
  s_outFd = -1;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    s_outFd = fd;
    s_outDev = st.st_dev;
    s_outIno = st.st_ino;
  }
}

// Writes all of p to the descriptor of dbg_setfd, if it is still ours.
static void writeFd(const char *p, size_t n) {
  if (s_outFd < 0) return;
  struct stat st;
  if (fstat(s_outFd, &st) != 0 || st.st_dev != s_outDev || st.st_ino != s_outIno) {
    s_outFd = -1;
    return;
  }
  while (n > 0) {
    ssize_t w = write(s_outFd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

static FILE *dbgStream() {
  if (g_dbg_print_file == nullptr) g_dbg_print_file = stderr;
  return g_dbg_print_file;
}

static void writeOut(const char *p, size_t n) {
  if (n == 0) return;
  if (s_useFd) {
    int err = errno;
    writeFd(p, n);
    errno = err;
    return;
  }
  FILE *f = dbgStream();
  fwrite(p, 1, n, f);
  fflush(f);
}

// This module's own static initialisation points the stream at standard
// error; calls made by other modules' initialisers before it get the same
// stream from dbgStream().
static struct DbgStreamInit {
  DbgStreamInit() { dbgStream(); }
} s_dbgStreamInit;

void dbg_flush() {
  size_t n = s_pendingLen;
  s_pendingLen = 0;
  writeOut(s_pending, n);
}

static void dbgAtExit() { dbg_flush(); }

void dbg_setlevel(int level) { g_dbg_print_level = level; }

int dbg_getlevel() { return g_dbg_print_level; }

void dbg_print(int level, const char *format, ...) {
  if (level != -1 && level > g_dbg_print_level) return;
  dbgStream();

  // Only the text added by this call can complete a line.
  size_t scanFrom = s_pendingLen;
  va_list ap;
  va_start(ap, format);
  size_t room = kPendingCap - s_pendingLen;
  int n = vsnprintf(s_pending + s_pendingLen, room, format, ap);
  va_end(ap);
  if (n < 0) return;

  if (static_cast<size_t>(n) >= room) {
    // Too long for what is left of the buffer: write what is pending, then
    // this text on its own.
    s_pending[s_pendingLen] = '\0';
    dbg_flush();
    scanFrom = 0;
    va_start(ap, format);
    if (static_cast<size_t>(n) < kPendingCap) {
      vsnprintf(s_pending, kPendingCap, format, ap);
      s_pendingLen = static_cast<size_t>(n);
    } else if (s_useFd) {
      // Longer than the buffer: format it in a buffer of its own.
      char *text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
      if (text != nullptr) {
        vsnprintf(text, static_cast<size_t>(n) + 1, format, ap);
        writeOut(text, static_cast<size_t>(n));
        free(text);
      }
    } else {
      vfprintf(dbgStream(), format, ap);
      fflush(dbgStream());
    }
    va_end(ap);
  } else {
    s_pendingLen += static_cast<size_t>(n);
  }

  // Write every completed line now; keep an unfinished tail for later.
  const char *lastNl = nullptr;
  for (size_t i = s_pendingLen; i > scanFrom; i--) {
    if (s_pending[i - 1] == '\n') {
      lastNl = s_pending + i - 1;
      break;
    }
  }
  if (lastNl != nullptr) {
    size_t done = static_cast<size_t>(lastNl - s_pending) + 1;
    writeOut(s_pending, done);
    memmove(s_pending, s_pending + done, s_pendingLen - done);
    s_pendingLen -= done;
  }
  if (s_pendingLen > 0 && !s_atexitRegistered) {
    s_atexitRegistered = true;
    atexit(dbgAtExit);
  }
}

}  // namespace vornex
