// The control socket: a Unix stream socket in an epoll loop, taking one
// command a line from a few clients at once and writing back one answer a
// line. It only moves bytes: what a line means is the handler's business.
// Every descriptor is non-blocking; a client that sends too long a line is
// answered and dropped, one that does not read its answers is read no
// further, so no client can hold up the loop.

#ifndef VORNEX_NETPATH_CTLSOCKET_H_
#define VORNEX_NETPATH_CTLSOCKET_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netpath/control.h"

class ControlSocket {
 public:
  static const unsigned kMaxClients = 8;
  // Longest answer sent; the handler's answers must stay below it.
  static const size_t kMaxAnswer = 262144;

  // Answers one command line (no newline) with one line of JSON (no newline).
  using Handler = std::function<std::string(const std::string &line)>;

  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket &) = delete;
  ControlSocket &operator=(const ControlSocket &) = delete;

  // Listens at `path` with mode 0600. A socket no program listens on is
  // replaced; anything else there is left alone and refused. The listening
  // socket is added to `epfd` with `listenTag`, clients with `clientTag`
  // plus their index. Returns false with the reason in *err.
  bool Open(const std::string &path, int epfd, uint64_t listenTag, uint64_t clientTag,
            Handler handler, std::string *err);

  // Takes the clients waiting on the listening socket; beyond kMaxClients
  // each is told so and closed.
  void OnListen();

  // Serves client `index` after epoll reported `events` for it.
  void OnClient(uint32_t index, uint32_t events);

  // Closes every socket and removes the socket file, when it is still ours.
  void Close();

  bool open() const { return fd_ >= 0; }

 private:
  struct Client {
    int fd = -1;
    char in[kControlLineMax + 1];
    size_t inLen = 0;
    std::string out;  // the answer being written
    size_t outOff = 0;
    bool closing = false;  // close once the answer is out
    uint32_t watching = 0;
  };
  void Serve(Client &c);
  void Watch(uint32_t index);
  void Drop(uint32_t index);

  int fd_ = -1;
  int epfd_ = -1;
  uint64_t clientTag_ = 0;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Handler handler_;
  std::vector<Client> clients_;
};

#endif  // VORNEX_NETPATH_CTLSOCKET_H_
