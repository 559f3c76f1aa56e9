/*
 * Turns address text into binary form, opens TUN devices and configures links by exchanging
 * rtnetlink messages with the kernel. Each configuring method of RtNetlink fills a Request and
 * hands its buffer to Talk, which numbers it, sends it and waits for the acknowledgement that
 * decides the result. They share one socket and one sequence counter, so requests must run one
 * after another. Open has to succeed first; Prepare belongs before Up, and Up before
 * AddDefaultRoute, because the kernel refuses a route through a link that is down.
 */
#include "link/netconf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Room for any request made here.
static const size_t kRequestMax = 512;
// Packets the system queues for the device while the link is busy.
static const uint32_t kTxQueueLen = 1000;

bool ParseIfAddr(const std::string &text, uint8_t defaultPrefix4, uint8_t defaultPrefix6,
                 IfAddr *out) {
  std::string host = text;
  long prefix = -1;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    host = text.substr(0, slash);
    std::string p = text.substr(slash + 1);
    // At most three digits keep strtol far from overflow: "/1000" stops here, while "/999" gets
    // through and fails the range check of its family. A bare "/" is refused too.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    prefix = strtol(p.c_str(), nullptr, 10);
  }
  IfAddr a;
  if (inet_pton(AF_INET, host.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    if (prefix > 32) return false;
    a.prefix = static_cast<uint8_t>(prefix < 0 ? defaultPrefix4 : prefix);
  } else if (inet_pton(AF_INET6, host.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    if (prefix > 128) return false;
    a.prefix = static_cast<uint8_t>(prefix < 0 ? defaultPrefix6 : prefix);
  } else {
    return false;
  }
  *out = a;
  return true;
}

std::string IfAddrText(const IfAddr &a) {
  char buf[INET6_ADDRSTRLEN] = "";
  // For an unset address (family 0) inet_ntop fails and the buffer keeps its empty string, which
  // is then the result.
  inet_ntop(a.family, a.bytes, buf, sizeof buf);
  return buf;
}

int OpenTun(const char *name, std::string *err) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Building the message may change errno, and the hints below still need the value.
    int e = errno;
    *err = std::string("cannot open /dev/net/tun: ") + strerror(e);
    if (e == ENOENT || e == ENODEV || e == ENXIO) {
      *err += " (the kernel needs TUN support: CONFIG_TUN, or `modprobe tun`)";
    } else if (e == EACCES || e == EPERM) {
      *err += " (this user must be allowed to open it: mode 0666, as most systems have it)";
    }
    return -1;
  }
  ifreq ifr{};
  // IFF_NO_PI leaves out the packet-information prefix, so the virtio-net header alone precedes
  // each packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The zeroed ifr and the limit of IFNAMSIZ - 1 keep the name terminated; a longer one is cut
  // short.
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  int hdr = static_cast<int>(kTunHeaderLen);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) {
    *err = std::string("cannot create TUN device ") + name + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool SetTunOffload(int fd, bool on) {
  // The kernel honours the TSO flags only together with TUN_F_CSUM, so they are switched as a
  // group.
  unsigned long flags = on ? (TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) : 0;
  return ioctl(fd, TUNSETOFFLOAD, flags) == 0;
}

RtNetlink::~RtNetlink() {
  if (fd_ >= 0) close(fd_);
}

bool RtNetlink::Open(std::string *err) {
  // If bind fails below, the descriptor stays in fd_ and the destructor closes it.
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) {
    *err = std::string("cannot open an rtnetlink socket: ") + strerror(errno);
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    *err = std::string("cannot bind an rtnetlink socket: ") + strerror(errno);
    return false;
  }
  return true;
}

// A request being built: the netlink header, the family's header and its
// attributes, in one aligned buffer.
struct Request {
  alignas(nlmsghdr) uint8_t buf[kRequestMax];
  size_t len = 0;

  nlmsghdr *Head() { return reinterpret_cast<nlmsghdr *>(buf); }

  void Start(uint16_t type, uint16_t flags, const void *body, size_t bodyLen) {
    memset(buf, 0, sizeof buf);
    len = NLMSG_LENGTH(bodyLen);
    Head()->nlmsg_type = type;
    Head()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    memcpy(buf + NLMSG_HDRLEN, body, bodyLen);
  }

  // Appends attribute `type` with `dataLen` bytes; returns its offset, for
  // nesting.
  size_t Attr(uint16_t type, const void *data, size_t dataLen) {
    // Starts on an aligned offset and pads after the data, while rta_len counts only the header
    // and the real bytes: one byte of data gives rta_len 5 but moves len by 8. The caller keeps
    // the total within kRequestMax; the largest request here, an IPv6 address, takes 72 bytes.
    size_t at = NLMSG_ALIGN(len);
    rtattr *a = reinterpret_cast<rtattr *>(buf + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(dataLen));
    if (dataLen > 0) memcpy(RTA_DATA(a), data, dataLen);
    len = at + RTA_ALIGN(a->rta_len);
    return at;
  }

  // Closes the nested attribute started at offset `at`.
  void EndNest(size_t at) {
    // Covers everything appended since `at`, so inner nests are closed before outer ones.
    rtattr *a = reinterpret_cast<rtattr *>(buf + at);
    a->rta_len = static_cast<uint16_t>(len - at);
  }
};

bool RtNetlink::Talk(void *msg, size_t len, const char *what, std::string *err) {
  nlmsghdr *h = static_cast<nlmsghdr *>(msg);
  // Start leaves the length and sequence number at zero, as the length is final only once the last
  // attribute is in.
  h->nlmsg_len = static_cast<uint32_t>(len);
  h->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(len)) {
    *err = std::string("cannot ") + what + ": " + strerror(errno);
    return false;
  }
  alignas(nlmsghdr) uint8_t answer[4096];
  // Answers to earlier requests are never pending: each is read here.
  for (int tries = 0; tries < 16; tries++) {
    ssize_t n = recv(fd_, answer, sizeof answer, 0);
    if (n < 0) {
      // An interrupted read uses up one of the 16 tries.
      if (errno == EINTR) continue;
      *err = std::string("cannot ") + what + ": " + strerror(errno);
      return false;
    }
    size_t left = static_cast<size_t>(n);
    for (nlmsghdr *a = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(a, left);
         a = NLMSG_NEXT(a, left)) {
      // NLM_F_ACK makes the kernel answer success as well, as an NLMSG_ERROR message whose error
      // is 0; a failure carries a negative errno, hence the sign change below.
      if (a->nlmsg_seq != seq_ || a->nlmsg_type != NLMSG_ERROR) continue;
      nlmsgerr e;
      memcpy(&e, NLMSG_DATA(a), sizeof e);
      if (e.error == 0) return true;
      *err = std::string("cannot ") + what + ": " + strerror(-e.error);
      return false;
    }
  }
  *err = std::string("cannot ") + what + ": no answer from the kernel";
  return false;
}

bool RtNetlink::Prepare(int index, uint32_t mtu, std::string *err) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = 0;
  // ifi_change masks the flags to alter: with IFF_MULTICAST here and 0 in ifi_flags, that one flag
  // is cleared and the others keep their state.
  ifi.ifi_change = IFF_MULTICAST;
  Request r;
  r.Start(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  if (mtu != 0) r.Attr(IFLA_MTU, &mtu, sizeof mtu);
  uint32_t queue = kTxQueueLen;
  r.Attr(IFLA_TXQLEN, &queue, sizeof queue);
  if (!Talk(r.buf, r.len, "set the link's MTU and flags", err)) return false;
  // No link-local address: nothing is sent that a program did not send.
  // A kernel without IPv6 refuses this, and that is no error.
  Request v6;
  // A request of its own, so that a refusal cannot undo the MTU and queue length set above. It
  // must precede Up, since the kernel generates the link-local address when the link comes up.
  v6.Start(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  size_t spec = v6.Attr(IFLA_AF_SPEC, nullptr, 0);
  size_t inet6 = v6.Attr(AF_INET6, nullptr, 0);
  uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
  v6.Attr(IFLA_INET6_ADDR_GEN_MODE, &mode, sizeof mode);
  // The nests start at 32 and 36 and the request now ends at 48, so inet6 gets length 12 and spec
  // 16.
  v6.EndNest(inet6);
  v6.EndNest(spec);
  std::string ignored;
  Talk(v6.buf, v6.len, "turn off the link-local address", &ignored);
  return true;
}

bool RtNetlink::Up(int index, std::string *err) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = IFF_UP;
  ifi.ifi_change = IFF_UP;
  Request r;
  r.Start(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  return Talk(r.buf, r.len, "bring the link up", err);
}

bool RtNetlink::AddAddress(int index, const IfAddr &a, std::string *err) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(a.family);
  ifa.ifa_prefixlen = a.prefix;
  ifa.ifa_index = static_cast<uint32_t>(index);
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  size_t alen = a.family == AF_INET ? 4 : 16;
  Request r;
  // With NLM_F_REPLACE, adding an address the link already has updates it instead of failing.
  r.Start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  r.Attr(IFA_LOCAL, a.bytes, alen);
  r.Attr(IFA_ADDRESS, a.bytes, alen);
  if (a.family == AF_INET6) {
    // Without duplicate detection the address is usable at once instead of staying tentative for a
    // while.
    uint32_t flags = IFA_F_NODAD;
    r.Attr(IFA_FLAGS, &flags, sizeof flags);
  }
  std::string what = "add address " + IfAddrText(a) + "/" + std::to_string(a.prefix);
  return Talk(r.buf, r.len, what.c_str(), err);
}

bool RtNetlink::AddDefaultRoute(int index, int family, std::string *err) {
  rtmsg rtm{};
  rtm.rtm_family = static_cast<uint8_t>(family);
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_protocol = RTPROT_BOOT;
  // Link scope without a gateway: packets go straight to the device. The destination length stays
  // 0 and no RTA_DST is added, which makes this the default route. NLM_F_EXCL below makes an
  // existing one an error.
  rtm.rtm_scope = RT_SCOPE_LINK;
  rtm.rtm_type = RTN_UNICAST;
  Request r;
  r.Start(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof rtm);
  uint32_t oif = static_cast<uint32_t>(index);
  r.Attr(RTA_OIF, &oif, sizeof oif);
  return Talk(r.buf, r.len,
              family == AF_INET ? "add the IPv4 default route" : "add the IPv6 default route", err);
}
