// Levelled debug output on standard error.

#ifndef VORNEX_DBG_PRINT_H_
#define VORNEX_DBG_PRINT_H_

namespace vornex {

// Writes the formatted text to standard error when `level` is -1 or not
// above the current level. Adds nothing of its own; every completed line
// reaches the stream before the call that completes it returns.
void dbg_print(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Sets the current level; any value is accepted.
void dbg_setlevel(int level);

// The current level.
int dbg_getlevel();

// Sends all later output to descriptor `fd` with write(2) instead of the
// standard error stream, for as long as `fd` still refers to the file it
// refers to now; once it does not (closed, or its number reused), or with a
// negative `fd`, output is discarded. Used by the preloaded injector, which
// must never write into a program's own files.
void dbg_setfd(int fd);

// Writes any unfinished line now (before a fork, an exit or a direct write to
// standard error).
void dbg_flush();

}  // namespace vornex

#endif  // VORNEX_DBG_PRINT_H_
