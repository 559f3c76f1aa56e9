/*
 * Creates namespaces with unshare and sets them up through /proc/self. An unprivileged caller runs
 * EnterUserns before NewNetns, since the new user namespace supplies the privilege to make network
 * namespaces. Neither function moves the process back if a step after unshare fails.
 */
#include "link/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Writes `text` to `path` in one write. Returns false with errno set.
static bool WriteProcFile(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text.data(), text.size());
  int e = errno;
  close(fd);
  // close may overwrite the errno of a failed write, which callers report.
  errno = e;
  return n == static_cast<ssize_t>(text.size());
}

bool EnterUserns(std::string *err) {
  // Read before unshare, because afterwards the ids are unmapped and show as the overflow id. User
  // 1000 gives the map "0 1000 1": one id, 0 inside, 1000 outside.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) {
    *err = std::string("cannot make a user namespace: ") + strerror(errno) +
           " (the system must allow unprivileged user namespaces: "
           "user.max_user_namespaces above 0, kernel.unprivileged_userns_clone=1 where that "
           "setting exists, and no security module refusing them)";
    return false;
  }
  // setgroups must be refused before an unprivileged process may write the
  // group map.
  if (!WriteProcFile("/proc/self/setgroups", "deny") && errno != ENOENT) {
    *err = std::string("cannot write /proc/self/setgroups: ") + strerror(errno);
    return false;
  }
  if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    *err = std::string("cannot map the user into its namespace: ") + strerror(errno);
    return false;
  }
  return true;
}

int NewNetns(std::string *err) {
  if (unshare(CLONE_NEWNET) != 0) {
    int e = errno;
    *err = std::string("cannot make a network namespace: ") + strerror(e);
    // Restored because building the message may change it.
    errno = e;
    return -1;
  }
  int fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    *err = std::string("cannot open the new network namespace: ") + strerror(e);
    errno = e;
    return -1;
  }
  return fd;
}
