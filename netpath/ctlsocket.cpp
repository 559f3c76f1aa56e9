#include "netpath/ctlsocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Reads from one client per wake-up, so that one busy client leaves room
// for everything else in the loop. The lines already read are all served
// (at most a buffer's worth).
static const int kReadsPerWake = 16;

ControlSocket::~ControlSocket() { Close(); }

bool ControlSocket::Open(const std::string &path, int epfd, uint64_t listenTag, uint64_t clientTag,
                         Handler handler, std::string *err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *err = "the path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *err = "it exists and is not a socket; not replaced";
      return false;
    }
    // A socket left by a run that ended is replaced; a live one is not. The
    // probe never waits: a listener whose queue is full (one that does not
    // accept) answers EAGAIN at once, and is as alive as one that accepts.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    int e = errno;
    if (probe >= 0) close(probe);
    if (live) {
      *err = "another program listens on it";
      return false;
    }
    if (e == EAGAIN || e == EINPROGRESS) {
      *err = "another program listens on it (and accepts no connection)";
      return false;
    }
    if (e != ECONNREFUSED) {
      *err = std::string("cannot tell whether it is in use: ") + strerror(e);
      return false;
    }
    if (unlink(path.c_str()) != 0) {
      *err = std::string("cannot remove the old socket: ") + strerror(errno);
      return false;
    }
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = strerror(errno);
    return false;
  }
  // Only the owner may connect: bind makes the socket with mode 0600 under
  // this mask. Its mode is never changed by path afterwards, since whoever
  // may write to the folder could have put a link to another file there.
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int e = errno;
  umask(old);
  if (rc != 0 || listen(fd, static_cast<int>(kMaxClients)) != 0) {
    if (rc == 0) {
      e = errno;
      unlink(path.c_str());
    }
    close(fd);
    *err = strerror(e);
    return false;
  }
  // What is at the path now, not followed: Close() removes it only if it is
  // still this.
  if (lstat(path.c_str(), &st) != 0) {
    e = errno;
    close(fd);
    *err = std::string("the socket was removed as it was made: ") + strerror(e);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    close(fd);
    *err = "the socket was replaced by something else as it was made";
    return false;
  }
  fd_ = fd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  epfd_ = epfd;
  clientTag_ = clientTag;
  handler_ = std::move(handler);
  clients_.resize(kMaxClients);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = listenTag;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd_, &ev);
  return true;
}

// Can be called repeatedly: dropped clients and the closed listener have descriptor -1 and are
// passed over.
void ControlSocket::Close() {
  for (uint32_t i = 0; i < clients_.size(); i++) {
    if (clients_[i].fd >= 0) Drop(i);
  }
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  // Removed only when no one has put something else in its place.
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

void ControlSocket::OnListen() {
  // Bounded so that a flood of connections cannot hold the loop. The registration is
  // level-triggered, so epoll reports again whatever is still waiting.
  for (unsigned tries = 0; tries < 2 * kMaxClients; tries++) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    uint32_t slot = 0;
    while (slot < clients_.size() && clients_[slot].fd >= 0) slot++;
    if (slot == clients_.size()) {
      std::string no =
          ControlErrorJson("too many control clients (" + std::to_string(kMaxClients) + ")") + "\n";
      // One attempt without blocking; the refused client is closed whether or not it gets the
      // message.
      ssize_t w = send(c, no.data(), no.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)w;
      close(c);
      continue;
    }
    // The slot may hold the remains of an earlier client, so every field is set anew. Old bytes in
    // the input buffer do not matter once inLen is 0.
    Client &cl = clients_[slot];
    cl.fd = c;
    cl.inLen = 0;
    cl.out.clear();
    cl.outOff = 0;
    cl.closing = false;
    cl.watching = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = clientTag_ + slot;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, c, &ev);
  }
}

void ControlSocket::Drop(uint32_t index) {
  Client &c = clients_[index];
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  c.fd = -1;
  c.out.clear();
  // Returns the memory of a possibly large answer, which clear() alone would keep.
  c.out.shrink_to_fit();
}

// Waits for one thing at a time: room to write while an answer is unfinished, otherwise input.
// This is what stops a client that does not read from sending more work.
void ControlSocket::Watch(uint32_t index) {
  Client &c = clients_[index];
  uint32_t want = c.outOff < c.out.size() ? EPOLLOUT : EPOLLIN;
  if (want == c.watching) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = clientTag_ + index;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.watching = want;
}

void ControlSocket::OnClient(uint32_t index, uint32_t events) {
  // An event may still arrive for a client dropped earlier in the same batch.
  if (index >= clients_.size() || clients_[index].fd < 0) return;
  Client &c = clients_[index];
  if ((events & EPOLLERR) != 0) {
    Drop(index);
    return;
  }
  int reads = 0;
  // Each pass sends what is pending, then takes one buffered line, and reads only when no full
  // line is left. Answers thus leave in the order of their commands.
  for (;;) {
    // The answer before anything else: no new line is read while one waits.
    while (c.outOff < c.out.size()) {
      ssize_t w =
          send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        c.outOff += static_cast<size_t>(w);
        continue;
      }
      // The unsent part stays in c.out from outOff on, and the next wake-up resumes there.
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        Watch(index);
        return;
      }
      Drop(index);
      return;
    }
    c.out.clear();
    c.outOff = 0;
    if (c.closing) {
      Drop(index);
      return;
    }
    char *nl = static_cast<char *>(memchr(c.in, '\n', c.inLen));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - c.in);
      std::string line(c.in, len);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Moves the bytes after the newline to the front; the ranges may overlap. With "show\nup\n"
      // in the buffer, len is 4 and 3 of the 8 bytes remain.
      memmove(c.in, nl + 1, c.inLen - len - 1);
      c.inLen -= len + 1;
      c.out = handler_(line);
      // Equal is already too long, because the newline added next counts towards kMaxAnswer.
      if (c.out.size() >= kMaxAnswer) c.out = ControlErrorJson("the answer is too long to send");
      c.out += '\n';
      continue;
    }
    // The buffer holds kControlLineMax + 1 bytes, so the longest permitted line fits with its
    // newline. Full without a newline means the line is too long.
    if (c.inLen == sizeof c.in) {
      c.out = ControlErrorJson("line longer than " + std::to_string(kControlLineMax) +
                               " bytes; closing") +
              "\n";
      c.closing = true;
      continue;
    }
    if (++reads > kReadsPerWake) break;
    // The space left is at least one byte, as a full buffer was handled above. A zero-length read
    // would return 0 and look like a hang-up.
    ssize_t n = read(c.fd, c.in + c.inLen, sizeof c.in - c.inLen);
    if (n > 0) {
      c.inLen += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    Drop(index);  // the client hung up, or its socket failed
    return;
  }
  // Reached only with no answer pending, so this goes back to waiting for input.
  Watch(index);
}
