// SIGINT and SIGTERM for a program built around an event loop (the proxy,
// the link): each is handed to the loop as one byte on a pipe it watches,
// never blocked, so that it ends the program whatever the loop is doing.
// The first also arms an alarm: a program that has not ended by itself
// `graceSec` seconds later (an output that takes nothing, a write to a
// stalled standard output) is ended by SIGALRM.

#ifndef VORNEX_NETPATH_STOPSIGNAL_H_
#define VORNEX_NETPATH_STOPSIGNAL_H_

// Installs the handlers. Returns the pipe's read end (non-blocking, closed
// on exec), or -1 with errno set. Called once.
int StopSignalsOpen(unsigned graceSec);

// The next signal waiting on the pipe `fd`, or 0 when none is.
int StopSignalRead(int fd);

#endif  // VORNEX_NETPATH_STOPSIGNAL_H_
