// A plain UDP program (it uses no part of libvornex) for the preload tests:
// it sends or receives datagrams with the socket call named on its command
// line, or checks that stream and local sockets pass unchanged.
//
//   preload_udp send API PORT COUNT SIZE [PORT2] [6]
//       API sendto|send|sendmsg|sendmmsg|write|writev|gso|gsoopt, with "-c"
//       (sendto-c, sendmsg-c, sendmmsg-c, gso-c, gsoopt-c) on a connected
//       socket without a destination (send, write, writev always are).
//       Sends COUNT datagrams of SIZE bytes to loopback PORT (odd numbers)
//       and PORT2 (even numbers, when given and not 0, sendto only); with
//       "6" to ::1 instead of 127.0.0.1. Datagram i carries i as its
//       sequence number, flag 3 and a pattern (see Datagram()). sendmmsg,
//       gso (a UDP_SEGMENT control message) and gsoopt (the socket option)
//       send up to four datagrams per call.
//   preload_udp recv API COUNT IDLE_MS [BIND_PORT] [6] [PEER_PORT]
//       API recvfrom|recv|recvmsg|read|readv|recvmmsg|peek|peekcheck|recv-nb
//       (peekcheck: two peeks before each receive, "mismatch" printed when
//       either showed other bytes than the receive got)
//       (recv-nb: MSG_DONTWAIT after the system's own ppoll, prints "again"
//       for each EAGAIN). Binds loopback
//       (BIND_PORT or a free port; "6": ::1), connects to PEER_PORT when
//       given, prints "port N", then prints "got HEX" for each datagram
//       until COUNT arrived or none came for IDLE_MS.
//   preload_udp stream
//       TCP over loopback and a local datagram pair; prints "tcp ok" and
//       "unix ok" when the bytes came through unchanged.
//   preload_udp smallstack PORT STACK_KIB
//       Sends datagrams 1 to 3 (40 bytes) to loopback PORT from a thread
//       whose stack is STACK_KIB KiB; prints "sent 3".
//   preload_udp forkloop PORT FORKS
//       A thread sends datagrams to PORT without pause while the main thread
//       forks FORKS times; each child sends one datagram and exits. A child
//       not done within 3 s is killed and counted. Prints "hung N".
//   preload_udp reopen
//       Binds a loopback socket, prints "port N", receives one datagram,
//       closes the socket and opens another (same descriptor number); prints
//       "clean" when nothing is waiting there, "stale" when something is.
//   preload_udp reuse2 PORT FILE
//       Closes standard error, opens FILE (which gets descriptor 2), sends
//       datagrams 1 and 2 to PORT, writes "data\n" to FILE; prints "sent 2".
//   preload_udp wait CALL COUNT IDLE_MS
//       CALL poll|ppoll|select|pselect|epoll|epoll-oneshot|epoll-pwait.
//       Binds loopback, prints "port N", then waits with CALL (at most
//       IDLE_MS) and, when it reports the socket readable, makes one blocking
//       recv with no time limit; prints "got HEX" for each datagram until
//       COUNT arrived or a wait reported nothing, then "done".
//   preload_udp sendfail PORT
//       Sends datagram 1 (40 bytes) to loopback PORT, then one of 70000
//       bytes (too long: the send fails), then datagrams 2 and 3; prints
//       "sent 3 failed 1".
//   preload_udp forkexec PORT
//       Forks a child that sends datagrams 1 and 2 to PORT and then runs
//       /bin/true with execv; the parent sends datagram 3 and waits for it.
//       Prints "done".
//   preload_udp closeall PORT HOW
//       HOW closefrom|close_range: closes every descriptor from 3 on, then
//       sends datagrams 1 and 2 to PORT; prints "sent 2".
//   preload_udp fdopen PORT
//       Connects a UDP socket to PORT, makes it a stdio stream and writes
//       "hello" with fprintf; prints "written".
//   preload_udp rcvtimeo MS [recv|recvmmsg]
//       Binds loopback, prints "port N", sets SO_RCVTIMEO to MS and makes
//       one blocking receive with the call named (recv by default); prints "again MS_TAKEN" when it
//       failed with EAGAIN, "got HEX" when a datagram came.
//   preload_udp timed PORT COUNT GAP_MS
//       Sends COUNT datagrams of 12 bytes to loopback PORT: the number i
//       (from 1) and the CLOCK_MONOTONIC time of the send in nanoseconds,
//       both in network order; waits GAP_MS between them with poll on no
//       descriptor, and exits at once after the last. Prints "sent COUNT".
//   preload_udp ask PORT COUNT
//       Sends datagram i (40 bytes) to loopback PORT and makes a blocking
//       recv for the answer (SO_RCVTIMEO 5 s), COUNT times; prints
//       "answered N" with the number of answers.
//
// Exit status 0 on success, 1 on a failed call, 2 on bad arguments.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kFlagData = 3;

// Datagram `i` of `size` bytes: the 32-bit number i in network order, two
// zero bytes, the flag, then bytes (i * 7 + k) mod 256.
std::vector<unsigned char> Datagram(unsigned i, size_t size) {
  std::vector<unsigned char> d(size, 0);
  for (size_t k = 0; k < size; k++) d[k] = static_cast<unsigned char>((i * 7 + k) & 0xff);
  const unsigned char head[7] = {static_cast<unsigned char>(i >> 24),
                                 static_cast<unsigned char>(i >> 16),
                                 static_cast<unsigned char>(i >> 8),
                                 static_cast<unsigned char>(i),
                                 0,
                                 0,
                                 kFlagData};
  for (size_t k = 0; k < 7 && k < size; k++) d[k] = head[k];
  return d;
}

socklen_t Loopback(bool v6, int port, sockaddr_storage *out) {
  memset(out, 0, sizeof(*out));
  if (v6) {
    sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(out);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(*a);
  }
  sockaddr_in *a = reinterpret_cast<sockaddr_in *>(out);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof(*a);
}

// Sends `batch` (datagrams of `size` bytes, one after another in `flat`)
// with one of the batch calls. A null dest: the socket is connected.
ssize_t SendBatch(const std::string &api, int fd, const std::vector<unsigned char> &flat,
                  size_t size, sockaddr_storage *dest, socklen_t destLen) {
  size_t count = flat.size() / size;
  if (api == "sendmmsg") {
    std::vector<iovec> iov(count);
    std::vector<mmsghdr> msgs(count);
    memset(msgs.data(), 0, sizeof(mmsghdr) * count);
    for (size_t k = 0; k < count; k++) {
      iov[k].iov_base = const_cast<unsigned char *>(flat.data() + k * size);
      iov[k].iov_len = size;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = dest;
      msgs[k].msg_hdr.msg_namelen = dest != nullptr ? destLen : 0;
    }
    int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
    if (r != static_cast<int>(count)) return -1;
    for (size_t k = 0; k < count; k++) {
      if (msgs[k].msg_len != size) return -1;
    }
    return static_cast<ssize_t>(flat.size());
  }
  // "gso": one sendmsg with a segment size of `size`.
  iovec iov = {const_cast<unsigned char *>(flat.data()), flat.size()};
  msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_name = dest;
  m.msg_namelen = dest != nullptr ? destLen : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))];
  memset(control, 0, sizeof(control));
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t segment = static_cast<uint16_t>(size);
  memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  return sendmsg(fd, &m, 0);
}

int Send(const std::string &apiArg, int port, int port2, unsigned count, size_t size, bool v6) {
  // A "-c" suffix: connect first and give no destination.
  bool connected = apiArg.size() > 2 && apiArg.compare(apiArg.size() - 2, 2, "-c") == 0;
  std::string api = connected ? apiArg.substr(0, apiArg.size() - 2) : apiArg;
  if (api == "send" || api == "write" || api == "writev") connected = true;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  sockaddr_storage peer;
  socklen_t peerLen = Loopback(v6, port, &peer);
  if (connected && connect(fd, reinterpret_cast<sockaddr *>(&peer), peerLen) != 0) return 1;
  if (api == "sendmmsg" || api == "gso" || api == "gsoopt") {
    // Batches of up to four datagrams in one call.
    for (unsigned first = 1; first <= count; first += 4) {
      std::vector<unsigned char> flat;
      for (unsigned i = first; i < first + 4 && i <= count; i++) {
        std::vector<unsigned char> d = Datagram(i, size);
        flat.insert(flat.end(), d.begin(), d.end());
      }
      ssize_t r;
      if (api == "gsoopt") {
        int segment = static_cast<int>(size);
        if (setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)) != 0) return 1;
        r = connected ? send(fd, flat.data(), flat.size(), 0)
                      : sendto(fd, flat.data(), flat.size(), 0, reinterpret_cast<sockaddr *>(&peer),
                               peerLen);
      } else {
        r = SendBatch(api, fd, flat, size, connected ? nullptr : &peer, peerLen);
      }
      if (r != static_cast<ssize_t>(flat.size())) {
        perror("send");
        return 1;
      }
    }
    close(fd);
    printf("sent %u\n", count);
    return 0;
  }
  for (unsigned i = 1; i <= count; i++) {
    int to = (i % 2 == 0 && port2 != 0) ? port2 : port;
    sockaddr_storage dest;
    socklen_t destLen = Loopback(v6, to, &dest);
    sockaddr *destArg = connected ? nullptr : reinterpret_cast<sockaddr *>(&dest);
    std::vector<unsigned char> d = Datagram(i, size);
    // Three pieces, so the gather is exercised.
    size_t a = size / 3;
    size_t b = size / 2;
    iovec iov[3] = {{d.data(), a}, {d.data() + a, b - a}, {d.data() + b, size - b}};
    ssize_t r = -1;
    if (api == "sendto") {
      r = sendto(fd, d.data(), d.size(), 0, destArg, connected ? 0 : destLen);
    } else if (api == "send") {
      r = send(fd, d.data(), d.size(), 0);
    } else if (api == "write") {
      r = write(fd, d.data(), d.size());
    } else if (api == "writev") {
      r = writev(fd, iov, 3);
    } else if (api == "sendmsg") {
      msghdr m;
      memset(&m, 0, sizeof(m));
      m.msg_name = destArg;
      m.msg_namelen = connected ? 0 : destLen;
      m.msg_iov = iov;
      m.msg_iovlen = 3;
      r = sendmsg(fd, &m, 0);
    } else {
      return 2;
    }
    if (r != static_cast<ssize_t>(size)) {
      perror("send");
      return 1;
    }
  }
  close(fd);
  printf("sent %u\n", count);
  return 0;
}

void PrintHex(const unsigned char *p, size_t n) {
  printf("got ");
  for (size_t k = 0; k < n; k++) printf("%02x", p[k]);
  printf("\n");
  fflush(stdout);
}

// One receive with `api` into buf; -1 on failure or when nothing came.
ssize_t ReceiveOne(const std::string &api, int fd, unsigned char *buf, size_t cap) {
  if (api == "recvfrom") {
    sockaddr_storage from;
    socklen_t fromLen = sizeof(from);
    return recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
  }
  if (api == "recv") return recv(fd, buf, cap, 0);
  if (api == "recv-nb") {
    ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      printf("again\n");
      fflush(stdout);
      errno = EINTR;  // not the end: poll again
    }
    return n;
  }
  if (api == "read") return read(fd, buf, cap);
  if (api == "peek") {
    unsigned char first[1];
    if (recv(fd, first, sizeof(first), MSG_PEEK) < 0) return -1;
    return recvfrom(fd, buf, cap, 0, nullptr, nullptr);
  }
  if (api == "peekcheck") {
    // Peeks twice (recv, then recvmsg into two buffers), then receives;
    // prints "mismatch" when a peek showed other bytes than the receive got.
    static unsigned char seen[65536], seen2[65536];
    ssize_t p1 = recv(fd, seen, sizeof(seen), MSG_PEEK);
    if (p1 < 0) return -1;
    iovec iov[2] = {{seen2, 3}, {seen2 + 3, sizeof(seen2) - 3}};
    msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ssize_t p2 = recvmsg(fd, &m, MSG_PEEK);
    ssize_t n = recvfrom(fd, buf, cap, 0, nullptr, nullptr);
    if (n >= 0 && (p1 != n || p2 != n || memcmp(seen, buf, static_cast<size_t>(n)) != 0 ||
                   memcmp(seen2, buf, static_cast<size_t>(n)) != 0)) {
      printf("mismatch\n");
    }
    return n;
  }
  // Scattered over three buffers, the first two small.
  unsigned char a[5];
  unsigned char b[9];
  iovec iov[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {buf + 14, cap - 14}};
  ssize_t n;
  if (api == "readv") {
    n = readv(fd, iov, 3);
  } else if (api == "recvmsg") {
    msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = iov;
    m.msg_iovlen = 3;
    n = recvmsg(fd, &m, 0);
  } else {
    return -2;
  }
  memcpy(buf, a, sizeof(a));
  memcpy(buf + 5, b, sizeof(b));
  return n;
}

int Recv(const std::string &api, unsigned count, int idleMs, int bindPort, bool v6, int peerPort) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  sockaddr_storage self;
  socklen_t selfLen = Loopback(v6, bindPort, &self);
  if (bind(fd, reinterpret_cast<sockaddr *>(&self), selfLen) != 0) {
    perror("bind");
    return 1;
  }
  if (peerPort != 0) {
    sockaddr_storage peer;
    socklen_t peerLen = Loopback(v6, peerPort, &peer);
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), peerLen) != 0) return 1;
  }
  // A receive that would wait past the idle time gives up: a datagram
  // dropped on the way in leaves the call waiting for the next one.
  timeval tv = {idleMs / 1000, (idleMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  selfLen = sizeof(self);
  getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLen);
  int port = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&self)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in *>(&self)->sin_port);
  printf("port %d\n", port);
  fflush(stdout);

  static unsigned char buf[65536];
  for (unsigned got = 0; got < count;) {
    pollfd p = {fd, POLLIN, 0};
    // recv-nb asks the system itself, past the injector's poll (which would
    // not report a datagram it drops), so the receive meets the drop.
    timespec idle = {idleMs / 1000, (idleMs % 1000) * 1000000L};
    long ready =
        api == "recv-nb" ? syscall(SYS_ppoll, &p, 1, &idle, nullptr, 0) : poll(&p, 1, idleMs);
    if (ready <= 0) break;
    if (api == "recvmmsg") {
      // Up to four at once, each into its own buffer.
      static unsigned char bufs[4][2048];
      iovec iov[4];
      mmsghdr msgs[4];
      memset(msgs, 0, sizeof(msgs));
      for (int k = 0; k < 4; k++) {
        iov[k].iov_base = bufs[k];
        iov[k].iov_len = sizeof(bufs[k]);
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      int r = recvmmsg(fd, msgs, 4, MSG_WAITFORONE, nullptr);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r < 0) {
        perror("recvmmsg");
        return 1;
      }
      for (int k = 0; k < r; k++) PrintHex(bufs[k], msgs[k].msg_len);
      got += static_cast<unsigned>(r);
      continue;
    }
    ssize_t n = ReceiveOne(api, fd, buf, sizeof(buf));
    if (n == -2) return 2;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("recv");
      return 1;
    }
    PrintHex(buf, static_cast<size_t>(n));
    got++;
  }
  close(fd);
  return 0;
}

// Writes `text` on `a` and reads it back on `b` with send and recv.
bool Through(int a, int b, const std::string &text) {
  if (send(a, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    pollfd p = {b, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    ssize_t n = recv(b, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == text;
}

int Stream() {
  const std::string text = "\x01\x02\x03\x04\x00\x00\x03 stream bytes stay as they are";
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage addr;
  socklen_t addrLen = Loopback(false, 0, &addr);
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 ||
      listen(listener, 1) != 0) {
    return 1;
  }
  addrLen = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &addrLen);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0) return 1;
  int server = accept(listener, nullptr, nullptr);
  if (server < 0) return 1;
  bool tcp = Through(client, server, text) && Through(server, client, text);
  close(client);
  close(server);
  close(listener);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return 1;
  bool local = Through(pair[0], pair[1], text);
  close(pair[0]);
  close(pair[1]);
  printf("tcp %s\nunix %s\n", tcp ? "ok" : "changed", local ? "ok" : "changed");
  return tcp && local ? 0 : 1;
}

// Sends datagram `i` of `size` bytes to loopback `port` on `fd`.
bool SendOne(int fd, int port, unsigned i, size_t size) {
  sockaddr_storage dest;
  socklen_t destLen = Loopback(false, port, &dest);
  std::vector<unsigned char> d = Datagram(i, size);
  return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&dest), destLen) ==
         static_cast<ssize_t>(size);
}

struct SmallStackJob {
  int port;
  bool ok;
};

void *SmallStackSender(void *arg) {
  SmallStackJob *job = static_cast<SmallStackJob *>(arg);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  job->ok = fd >= 0;
  for (unsigned i = 1; i <= 3 && job->ok; i++) job->ok = SendOne(fd, job->port, i, 40);
  if (fd >= 0) close(fd);
  return nullptr;
}

int SmallStack(int port, int stackKib) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, static_cast<size_t>(stackKib) * 1024) != 0) return 2;
  SmallStackJob job = {port, false};
  pthread_t t;
  if (pthread_create(&t, &attr, SmallStackSender, &job) != 0) return 1;
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.ok) return 1;
  printf("sent 3\n");
  return 0;
}

int ForkLoop(int port, int forks) {
  std::atomic<bool> stop(false);
  std::thread sender([&]() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Bounded: at most a million datagrams, or until the forks are done.
    for (unsigned i = 1; i <= 1000000 && !stop.load(); i++) SendOne(fd, port, i, 40);
    close(fd);
  });
  int hung = 0;
  for (int k = 0; k < forks; k++) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      SendOne(fd, port, 1, 40);
      _exit(0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        hung++;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop = true;
  sender.join();
  printf("hung %d\n", hung);
  return 0;
}

int Reopen() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage self;
  socklen_t selfLen = Loopback(false, 0, &self);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), selfLen) != 0) return 1;
  selfLen = sizeof(self);
  getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLen);
  printf("port %d\n", ntohs(reinterpret_cast<sockaddr_in *>(&self)->sin_port));
  fflush(stdout);
  unsigned char buf[2048];
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1 || recv(fd, buf, sizeof(buf), 0) < 0) return 1;
  close(fd);
  int again = socket(AF_INET, SOCK_DGRAM, 0);
  if (again != fd) return 1;
  selfLen = Loopback(false, 0, &self);
  if (bind(again, reinterpret_cast<sockaddr *>(&self), selfLen) != 0) return 1;
  ssize_t n = recv(again, buf, sizeof(buf), MSG_DONTWAIT);
  printf("%s\n", n >= 0 ? "stale" : "clean");
  close(again);
  return 0;
}

int Reuse2(int port, const char *path) {
  close(2);
  int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file != 2) return 1;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = SendOne(fd, port, 1, 40) && SendOne(fd, port, 2, 40);
  close(fd);
  if (write(file, "data\n", 5) != 5 || !ok) return 1;
  close(file);
  printf("sent 2\n");
  return 0;
}

// Binds a loopback UDP socket and prints "port N"; -1 on failure.
int BoundSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage self;
  socklen_t selfLen = Loopback(false, 0, &self);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), selfLen) != 0) return -1;
  selfLen = sizeof(self);
  getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLen);
  printf("port %d\n", ntohs(reinterpret_cast<sockaddr_in *>(&self)->sin_port));
  fflush(stdout);
  return fd;
}

// Waits up to `ms` for fd to be readable with `call`: 1 readable, 0 not,
// -1 on failure.
int WaitReadable(const std::string &call, int fd, int epfd, int ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  if (call == "poll" || call == "ppoll") {
    pollfd p = {fd, POLLIN, 0};
    int r = call == "poll" ? poll(&p, 1, ms) : ppoll(&p, 1, &ts, nullptr);
    return r < 0 ? -1 : (r == 1 && (p.revents & POLLIN) != 0 ? 1 : 0);
  }
  if (call == "select" || call == "pselect") {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    int r = call == "select" ? select(fd + 1, &set, nullptr, nullptr, &tv)
                             : pselect(fd + 1, &set, nullptr, nullptr, &ts, nullptr);
    return r < 0 ? -1 : (r == 1 && FD_ISSET(fd, &set) ? 1 : 0);
  }
  epoll_event ev[4];
  int r =
      call == "epoll-pwait" ? epoll_pwait(epfd, ev, 4, ms, nullptr) : epoll_wait(epfd, ev, 4, ms);
  if (r < 0) return -1;
  for (int k = 0; k < r; k++) {
    if (ev[k].data.u64 == 1000u + static_cast<unsigned>(fd) && (ev[k].events & EPOLLIN) != 0) {
      return 1;
    }
  }
  return 0;
}

int WaitThenReceive(const std::string &call, unsigned count, int idleMs) {
  int fd = BoundSocket();
  if (fd < 0) return 1;
  int epfd = -1;
  bool oneshot = call == "epoll-oneshot";
  if (call.compare(0, 5, "epoll") == 0) {
    epfd = epoll_create1(0);
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    if (oneshot) ev.events |= EPOLLONESHOT;
    ev.data.u64 = 1000u + static_cast<unsigned>(fd);
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 1;
  } else if (call != "poll" && call != "ppoll" && call != "select" && call != "pselect") {
    return 2;
  }
  static unsigned char buf[65536];
  for (unsigned got = 0; got < count;) {
    int r = WaitReadable(call, fd, epfd, idleMs);
    if (r < 0) {
      perror("wait");
      return 1;
    }
    if (r == 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      perror("recv");
      return 1;
    }
    PrintHex(buf, static_cast<size_t>(n));
    got++;
    if (oneshot) {
      epoll_event ev;
      memset(&ev, 0, sizeof(ev));
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u64 = 1000u + static_cast<unsigned>(fd);
      if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0) return 1;
    }
  }
  printf("done\n");
  return 0;
}

int ReceiveWithTimeout(int ms, const std::string &api) {
  int fd = BoundSocket();
  if (fd < 0) return 1;
  timeval tv = {ms / 1000, (ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return 1;
  static unsigned char buf[65536];
  auto start = std::chrono::steady_clock::now();
  ssize_t n;
  if (api == "recvmmsg") {
    iovec iov = {buf, sizeof(buf)};
    mmsghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
    int r = recvmmsg(fd, &msg, 1, 0, nullptr);
    n = r == 1 ? static_cast<ssize_t>(msg.msg_len) : -1;
  } else if (api == "recv") {
    n = recv(fd, buf, sizeof(buf), 0);
  } else {
    return 2;
  }
  long taken = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  if (n >= 0) {
    PrintHex(buf, static_cast<size_t>(n));
    return 0;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    perror("recv");
    return 1;
  }
  printf("again %ld\n", taken);
  return 0;
}

int SendFail(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || !SendOne(fd, port, 1, 40)) return 1;
  std::vector<unsigned char> big(70000, 0x55);
  sockaddr_storage dest;
  socklen_t destLen = Loopback(false, port, &dest);
  ssize_t r = sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&dest), destLen);
  if (r >= 0) return 1;
  if (!SendOne(fd, port, 2, 40) || !SendOne(fd, port, 3, 40)) return 1;
  close(fd);
  printf("sent 3 failed 1\n");
  return 0;
}

int ForkExec(int port) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (!SendOne(fd, port, 1, 40) || !SendOne(fd, port, 2, 40)) _exit(1);
    char *const args[] = {const_cast<char *>("true"), nullptr};
    execv("/bin/true", args);
    _exit(127);
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = SendOne(fd, port, 3, 40);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  printf("done\n");
  return 0;
}

int CloseAll(int port, const std::string &how) {
  if (how == "closefrom") {
    closefrom(3);
  } else if (how == "close_range") {
    if (close_range(3, ~0U, 0) != 0) return 1;
  } else {
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = SendOne(fd, port, 1, 40) && SendOne(fd, port, 2, 40);
  close(fd);
  if (!ok) return 1;
  printf("sent 2\n");
  return 0;
}

int FdOpen(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage peer;
  socklen_t peerLen = Loopback(false, port, &peer);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&peer), peerLen) != 0) return 1;
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) return 1;
  fprintf(f, "hello");
  if (fclose(f) != 0) return 1;
  printf("written\n");
  return 0;
}

int Timed(int port, unsigned count, int gapMs) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  sockaddr_storage to;
  socklen_t toLen = Loopback(false, port, &to);
  for (unsigned i = 1; i <= count; i++) {
    if (i > 1 && gapMs > 0) poll(nullptr, 0, gapMs);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ns =
        static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    unsigned char d[12];
    for (int k = 0; k < 4; k++) d[k] = static_cast<unsigned char>(i >> (24 - 8 * k));
    for (int k = 0; k < 8; k++) d[4 + k] = static_cast<unsigned char>(ns >> (56 - 8 * k));
    if (sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), toLen) != sizeof d) return 1;
  }
  printf("sent %u\n", count);
  fflush(stdout);
  return 0;
}

int Ask(int port, unsigned count) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned answered = 0;
  for (unsigned i = 1; i <= count; i++) {
    if (!SendOne(fd, port, i, 40)) return 1;
    unsigned char buf[2048];
    if (recv(fd, buf, sizeof buf, 0) > 0) answered++;
  }
  close(fd);
  printf("answered %u\n", answered);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc >= 6) {
    int port2 = argc > 6 ? atoi(argv[6]) : 0;
    bool v6 = argc > 7 && std::string(argv[7]) == "6";
    return Send(argv[2], atoi(argv[3]), port2, static_cast<unsigned>(atoi(argv[4])),
                static_cast<size_t>(atoi(argv[5])), v6);
  }
  if (mode == "recv" && argc >= 5) {
    int bindPort = argc > 5 ? atoi(argv[5]) : 0;
    bool v6 = argc > 6 && std::string(argv[6]) == "6";
    int peerPort = argc > 7 ? atoi(argv[7]) : 0;
    return Recv(argv[2], static_cast<unsigned>(atoi(argv[3])), atoi(argv[4]), bindPort, v6,
                peerPort);
  }
  if (mode == "stream") return Stream();
  if (mode == "smallstack" && argc >= 4) return SmallStack(atoi(argv[2]), atoi(argv[3]));
  if (mode == "forkloop" && argc >= 4) return ForkLoop(atoi(argv[2]), atoi(argv[3]));
  if (mode == "reopen") return Reopen();
  if (mode == "reuse2" && argc >= 4) return Reuse2(atoi(argv[2]), argv[3]);
  if (mode == "wait" && argc >= 5) {
    return WaitThenReceive(argv[2], static_cast<unsigned>(atoi(argv[3])), atoi(argv[4]));
  }
  if (mode == "rcvtimeo" && argc >= 3) {
    return ReceiveWithTimeout(atoi(argv[2]), argc > 3 ? argv[3] : "recv");
  }
  if (mode == "sendfail" && argc >= 3) return SendFail(atoi(argv[2]));
  if (mode == "forkexec" && argc >= 3) return ForkExec(atoi(argv[2]));
  if (mode == "closeall" && argc >= 4) return CloseAll(atoi(argv[2]), argv[3]);
  if (mode == "fdopen" && argc >= 3) return FdOpen(atoi(argv[2]));
  if (mode == "timed" && argc >= 5) {
    return Timed(atoi(argv[2]), static_cast<unsigned>(atoi(argv[3])), atoi(argv[4]));
  }
  if (mode == "ask" && argc >= 4) return Ask(atoi(argv[2]), static_cast<unsigned>(atoi(argv[3])));
  fprintf(stderr, "usage: preload_udp send|recv|stream ...\n");
  return 2;
}
