// Configuration of the network namespace the process is in: a TUN device
// and, through rtnetlink, its addresses, MTU, routes and link state. No
// other program is run for it.

#ifndef VORNEX_LINK_NETCONF_H_
#define VORNEX_LINK_NETCONF_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>

// An address with its prefix length, IPv4 or IPv6.
struct IfAddr {
  int family = 0;  // AF_INET or AF_INET6; 0 when unset
  uint8_t bytes[16] = {};
  uint8_t prefix = 0;
};

// Parses "198.18.0.1", "198.18.0.1/15", "fd00::1/64". Without a prefix,
// `defaultPrefix4` or `defaultPrefix6` applies. Returns false for anything
// else.
bool ParseIfAddr(const std::string &text, uint8_t defaultPrefix4, uint8_t defaultPrefix6,
                 IfAddr *out);

// The address without its prefix, as text.
std::string IfAddrText(const IfAddr &a);

// Bytes before each IP packet read from or written to a TUN device: the
// virtio-net header, which tells whether the packet is a run of TCP
// segments sent as one and whether its checksum is still to be filled in.
static const size_t kTunHeaderLen = 10;

// Opens a TUN device named `name` (IP packets, each after a kTunHeaderLen
// header) in the current network namespace, non-blocking and closed on
// exec, with no offloads. Returns the descriptor, or -1 with *err saying why.
int OpenTun(const char *name, std::string *err);

// Lets the system hand TUN device `fd` runs of TCP segments as one packet
// (up to 64 KiB) with checksums left to fill in, or stops that. Returns
// false with errno set.
bool SetTunOffload(int fd, bool on);

// An rtnetlink socket of the current network namespace, for the calls
// below; every call waits for the kernel's answer.
class RtNetlink {
 public:
  RtNetlink() = default;
  ~RtNetlink();
  RtNetlink(const RtNetlink &) = delete;
  RtNetlink &operator=(const RtNetlink &) = delete;

  // Opens the socket. Returns false with *err on failure.
  bool Open(std::string *err);

  // Sets the MTU of link `index` (when `mtu` is not 0), and turns off
  // multicast and the IPv6 link-local address, so that the link carries
  // only what programs send. Returns false with *err.
  bool Prepare(int index, uint32_t mtu, std::string *err);

  // Brings link `index` up.
  bool Up(int index, std::string *err);

  // Adds address `a` to link `index` (IPv6 without duplicate detection).
  bool AddAddress(int index, const IfAddr &a, std::string *err);

  // Adds a default route of `family` through link `index`.
  bool AddDefaultRoute(int index, int family, std::string *err);

 private:
  bool Talk(void *msg, size_t len, const char *what, std::string *err);

  int fd_ = -1;
  uint32_t seq_ = 0;
};

#endif  // VORNEX_LINK_NETCONF_H_
