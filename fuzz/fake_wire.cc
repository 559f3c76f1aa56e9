/*
 * Swaps the four socket calls behind g_FaultEngine for functions that work on static memory. A
 * queued datagram waits in s_inbound until one receive uses it up, while sends pile up in s_sent
 * until cleared. The state has no lock, so everything must run on one thread.
 */
#include "fuzz/fake_wire.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libvornex/callshims.h"

using namespace vornex;  // the library's internals

static std::vector<uint8_t> s_inbound;
// Separate from s_inbound because a datagram may be empty: queued with length 0, it makes a
// receive return 0 instead of aborting.
static bool s_queued = false;
static std::vector<std::vector<uint8_t>> s_sent;

static void fillPeer(struct sockaddr *src, socklen_t *srcLen) {
  if (src == nullptr || srcLen == nullptr) return;
  struct sockaddr_in6 peer;
  memset(&peer, 0, sizeof(peer));
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(4242);
  peer.sin6_addr = in6addr_loopback;
  // A short buffer gets a cut address but the full size is reported: given 16, 16 bytes are copied
  // and *srcLen becomes 28.
  size_t n = *srcLen < sizeof(peer) ? *srcLen : sizeof(peer);
  memcpy(src, &peer, n);
  *srcLen = sizeof(peer);
}

static ssize_t wireRecvfrom(int, void *buf, size_t cap, int, struct sockaddr *src,
                            socklen_t *srcLen) {
  if (!s_queued) {
    fprintf(stderr, "fake wire: receive with no datagram queued\n");
    abort();
  }
  s_queued = false;
  size_t n = s_inbound.size() < cap ? s_inbound.size() : cap;
  if (n > 0) memcpy(buf, s_inbound.data(), n);
  fillPeer(src, srcLen);
  return static_cast<ssize_t>(n);
}

static ssize_t wireRecv(int s, void *buf, size_t cap, int flags) {
  return wireRecvfrom(s, buf, cap, flags, nullptr, nullptr);
}

static ssize_t wireSendto(int, const void *buf, size_t len, int, const struct sockaddr *,
                          socklen_t) {
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  // Copies the bytes, so the caller may reuse its buffer.
  s_sent.emplace_back(b, b + len);
  return static_cast<ssize_t>(len);
}

static ssize_t wireSend(int s, const void *buf, size_t len, int flags) {
  return wireSendto(s, buf, len, flags, nullptr, 0);
}

void fakeWire_install() {
  // The targets count every datagram sent; events put on the chains by
  // VORNEX_* variables in the environment would swallow or change some.
  if (!g_FaultEngine.standardChain().empty() || !g_FaultEngine.randomChain().empty()) {
    fprintf(stderr, "fake wire: unset the VORNEX_OVERRIDE_ERR_* variables to fuzz\n");
    abort();
  }
  FaultEngineSysCalls calls = {wireSendto, wireSend, wireRecvfrom, wireRecv};
  g_FaultEngine.setSysCalls(calls);
}

void fakeWire_queue(const uint8_t *data, size_t len) {
  s_inbound.assign(data, data + len);
  s_queued = true;
}

// Refers to the live list, so finish reading before the next send or clear.
const std::vector<std::vector<uint8_t>> &fakeWire_sent() { return s_sent; }

void fakeWire_clearSent() { s_sent.clear(); }
