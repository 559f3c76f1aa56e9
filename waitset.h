// The process's poll set: one slot per descriptor number, watched for
// readability. Allocated once by setupPollSet; grows, never shrinks.

#ifndef VORNEX_WAITSET_H_
#define VORNEX_WAITSET_H_

// Allocates 10 empty slots. Call once before any other operation here.
void setupPollSet(void);
// Watches socketNumber for readability, growing the set when needed.
void addToPollSet(int socketNumber);
// Stops watching socketNumber (which must have been added).
void removeFromPollSet(int socketNumber);
// Waits up to timeInMilliSeconds (-1: no limit) and returns the lowest
// descriptor with events, or -1 on time-out or interruption by a signal.
// Any other poll failure ends the process.
int pollCall(int timeInMilliSeconds);

#endif  // VORNEX_WAITSET_H_
