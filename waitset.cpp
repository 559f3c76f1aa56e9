/*
 * Keeps an array for poll indexed by descriptor number, so adding or removing is a direct slot
 * write and an upward scan meets the lowest ready descriptor first. The array and its two sizes
 * are static state shared by all the functions: addToPollSet grows the array and extends the
 * prefix that pollCall passes to poll.
 */
#include "waitset.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "failfast.h"

// Slot i watches descriptor i. An empty slot holds descriptor -1, which poll
// ignores (it reports no events of any kind for it).
static struct pollfd *pollFileDescriptors = nullptr;
static int currentPollSetSize = 0;
// One past the highest descriptor ever added; removal does not lower it.
static int maxFileDescriptor = 0;

static void clearSlot(int i) {
  pollFileDescriptors[i].fd = -1;
  pollFileDescriptors[i].events = 0;
}

static void growPollSet(int newSetSize) {
  if (newSetSize <= currentPollSetSize) {
    printf("Error - current poll set size: %d newSetSize is not greater: %d\n", currentPollSetSize,
           newSetSize);
    exit(-1);
  }
  pollFileDescriptors = static_cast<struct pollfd *>(
      srealloc(pollFileDescriptors, static_cast<size_t>(newSetSize) * sizeof(struct pollfd)));
  // New slots must hold -1 before poll sees them, as descriptor 0 is a real one.
  for (int i = currentPollSetSize; i < newSetSize; i++) {
    clearSlot(i);
    pollFileDescriptors[i].revents = 0;
  }
  currentPollSetSize = newSetSize;
}

void setupPollSet(void) {
  currentPollSetSize = 10;
  pollFileDescriptors = static_cast<struct pollfd *>(
      sCalloc(static_cast<size_t>(currentPollSetSize), sizeof(struct pollfd)));
  for (int i = 0; i < currentPollSetSize; i++) clearSlot(i);
}

void addToPollSet(int socketNumber) {
  // With 10 slots, descriptor 25 grows the set to 35, leaving nine spare slots above it.
  if (socketNumber >= currentPollSetSize) growPollSet(socketNumber + 10);
  if (socketNumber + 1 >= maxFileDescriptor) maxFileDescriptor = socketNumber + 1;
  pollFileDescriptors[socketNumber].fd = socketNumber;
  pollFileDescriptors[socketNumber].events = POLLIN;
}

void removeFromPollSet(int socketNumber) { clearSlot(socketNumber); }

int pollCall(int timeInMilliSeconds) {
  int n = poll(pollFileDescriptors, static_cast<nfds_t>(maxFileDescriptor), timeInMilliSeconds);
  if (n < 0 && errno != EINTR) {
    perror("pollCall");
    exit(-1);
  }
  if (n <= 0) return -1;
  for (int i = 0; i < maxFileDescriptor; i++) {
    // POLLERR and POLLHUP count too, though never requested, so a returned descriptor may have no
    // data.
    if (pollFileDescriptors[i].fd >= 0 && pollFileDescriptors[i].revents != 0) return i;
  }
  return -1;
}
