// The namespaces of a link, made by this process. The network namespaces
// have no name in the file system: they go away with the last process and
// descriptor in them, so nothing is left behind whatever way the link ends.

#ifndef VORNEX_LINK_NETNS_H_
#define VORNEX_LINK_NETNS_H_

#include <string>

// Moves the process into a user namespace of its own in which the caller's
// user and group are root, as rootless containers do, so that it may make
// network namespaces and TUN devices without privilege. Must be called while
// the process has one thread. Returns false with *err saying why, and what
// the system must allow.
bool EnterUserns(std::string *err);

// Makes a network namespace and moves the process into it. Returns a
// descriptor of it (closed on exec), or -1 with errno and *err set; errno
// EPERM means the process lacks the privilege.
int NewNetns(std::string *err);

#endif  // VORNEX_LINK_NETNS_H_
