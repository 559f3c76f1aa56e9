// Levelled debug output on standard error.

#ifndef VORNEX_DBG_PRINT_H_
#define VORNEX_DBG_PRINT_H_

// Writes the formatted text to standard error when `level` is -1 or not
// above the current level. Adds nothing of its own; every completed line
// reaches the stream before the call that completes it returns.
void dbg_print(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Sets the current level; any value is accepted.
void dbg_setlevel(int level);

// The current level.
int dbg_getlevel();

// Writes any unfinished line now (before a fork, an exit or a direct write to
// standard error).
void dbg_flush();

#endif  // VORNEX_DBG_PRINT_H_
