// The fail-fast wrappers: a negative hook result prints one perror line with
// the wrapper's prefix and ends the process with status 255; success results
// come back unchanged.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "failfast.h"
#include "libtestutil.h"

using namespace vornex;  // the library's internals

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro under AddressSanitizer, while Clang answers through __has_feature. That test
// sits in an #if of its own because a preprocessor without __has_feature could not parse the call.
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

TEST(FailFast, NegativeHookResultEndsTheProcessWithOneLine) {
  // Each call ends its process when the wrapper works, so it is stored as a function and run in a
  // child, one child per case.
  struct Case {
    const char *name;
    std::function<void()> call;
    // perror puts ": " and the error text after its prefix. The prefix already ends in ": ", which
    // gives the doubled colon in the expected lines.
    std::string err;
  } cases[] = {
      {"sendto on a bad socket",
       [] {
         vxlib::Loopback net;
         uint8_t b[7] = {0};
         safeSendto(-1, b, 7, 0, const_cast<sockaddr *>(net.dest()),
                    static_cast<int>(net.destLen()));
       },
       "sendto: : Bad file descriptor\n"},
      {"sendto with a negative length",
       [] {
         vxlib::Loopback net;
         uint8_t b[7] = {0};
         // The socket and address are good here, so the negative length alone must cause the
         // failure. The recvfrom case below does the same.
         safeSendto(net.tx(), b, -3, 0, const_cast<sockaddr *>(net.dest()),
                    static_cast<int>(net.destLen()));
       },
       "sendto: : Invalid argument\n"},
      {"recvfrom on a bad socket",
       [] {
         uint8_t b[16];
         safeRecvfrom(-1, b, sizeof(b), 0, nullptr, nullptr);
       },
       "recvfrom: : Bad file descriptor\n"},
      {"recvfrom with a negative length",
       [] {
         vxlib::Loopback net;
         uint8_t b[16];
         safeRecvfrom(net.rx(), b, -1, 0, nullptr, nullptr);
       },
       "recvfrom: : Invalid argument\n"},
      {"send on a bad socket",
       [] {
         uint8_t b[7] = {0};
         safeSend(-1, b, 7, 0);
       },
       "send: : Bad file descriptor\n"},
      {"recv on a bad socket",
       [] {
         uint8_t b[16];
         safeRecv(-1, b, sizeof(b), 0);
       },
       "recv: : Bad file descriptor\n"},
      {"socket with no descriptors left",
       [] {
         // Descriptor numbers must stay below the limit, so 3 leaves room for 0, 1 and 2 only and
         // the next socket fails. The limit is lowered inside the child and does not touch later
         // cases.
         struct rlimit rl = {3, 3};
         setrlimit(RLIMIT_NOFILE, &rl);
         safeUdpSocket();
       },
       "socket() call: : Too many open files\n"},
  };
  for (const Case &c : cases) {
    // The sanitizers' exit-time checks need descriptors of their own.
    if (kSanitized && c.err.find("socket()") == 0) continue;
    vxlib::ChildResult r = vxlib::RunInChild([&] {
      dbg_setlevel(0);
      c.call();
      // Reached only if the wrapper comes back. The empty stdout expected below proves that it did
      // not.
      printf("returned\n");
    });
    EXPECT_EQ(255, r.status) << c.name;
    EXPECT_EQ(c.err, r.err) << c.name;
    EXPECT_EQ("", r.out) << c.name;
  }
}

TEST(FailFast, EmptyDatagramYieldsZero) {
  vxlib::ScopedDbgLevel quiet(0);
  vxlib::Loopback net;
  // UDP allows a datagram with no bytes. Receiving it gives 0, which the wrapper must hand back,
  // since only negative results end the process.
  ASSERT_EQ(0, sendto(net.tx(), "", 0, 0, net.dest(), net.destLen()));
  uint8_t b[16];
  struct sockaddr_in6 from;
  // The length goes in as the room available and comes back as the size of the address written.
  // The variable starts at the larger IPv6 size, so the IPv4 size checked below must have been
  // stored by the call.
  int fromLen = sizeof(from);
  EXPECT_EQ(0,
            safeRecvfrom(net.rx(), b, sizeof(b), 0, reinterpret_cast<sockaddr *>(&from), &fromLen));
  EXPECT_EQ(static_cast<int>(sizeof(sockaddr_in)), fromLen);  // the sender's (IPv4) length
}

TEST(FailFast, SuccessResultsComeBackUnchanged) {
  vxlib::ScopedDbgLevel quiet(0);
  vxlib::Loopback net;
  // Seven header bytes and three of payload make the 10 expected from each call below.
  std::vector<uint8_t> pdu = vxtest::MakePDU(3, FLAG_DATA, "abc");
  EXPECT_EQ(10, safeSendto(net.tx(), pdu.data(), 10, 0, const_cast<sockaddr *>(net.dest()),
                           static_cast<int>(net.destLen())));
  uint8_t b[64];
  // Null for the address and its length is allowed when the caller does not need the sender. The
  // buffer is larger than the datagram, so 10 is the datagram's size and not a cut-off.
  EXPECT_EQ(10, safeRecvfrom(net.rx(), b, sizeof(b), 0, nullptr, nullptr));
  EXPECT_EQ(pdu, std::vector<uint8_t>(b, b + 10));

  int sp[2];
  // safeSend and safeRecv take no address, so they need sockets that are already connected, which
  // a socketpair provides.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
  EXPECT_EQ(10, safeSend(sp[0], pdu.data(), 10, 0));
  EXPECT_EQ(10, safeRecv(sp[1], b, sizeof(b), 0));
  close(sp[0]);
  close(sp[1]);

  int s = safeUdpSocket();
  // sockaddr_storage has room for an address of any family, so the family can be read back before
  // it is known.
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len));
  EXPECT_EQ(AF_INET6, ss.ss_family);
  int type = 0;
  socklen_t tlen = sizeof(type);
  getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tlen);
  EXPECT_EQ(SOCK_DGRAM, type);
  close(s);
}

TEST(FailFast, AllocatorsReturnZeroedAndGrownBlocks) {
  uint8_t *p = static_cast<uint8_t *>(sCalloc(16, 4));
  for (int i = 0; i < 64; i++) EXPECT_EQ(0, p[i]);
  // The last of the 64 bytes is marked, so a block that was not copied whole when it grew would
  // lose it.
  p[63] = 9;
  // The old pointer is invalid once the block has moved, so only the returned one may be used and
  // freed.
  p = static_cast<uint8_t *>(srealloc(p, 4096));
  EXPECT_EQ(9, p[63]);
  free(p);
  // A zero size goes to the allocator as it is; glibc answers non-null.
  void *z = sCalloc(0, 8);
  // free accepts null as well, so this line holds whichever answer the allocator gives.
  free(z);
}

TEST(FailFast, AllocatorFailureEndsTheProcess) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
  vxlib::ChildResult r = vxlib::RunInChild([] {
    // 2^62 bytes is more than a process can address, so the request fails without using up memory.
    // The message for this failure is expected on stdout, and the one for calloc on stderr.
    void *p = srealloc(nullptr, static_cast<size_t>(1) << 62);
    printf("returned %p\n", p);
  });
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("Error on realloc (tried for size: 0\n", r.out);
  EXPECT_EQ("", r.err);

  vxlib::ChildResult c = vxlib::RunInChild([] {
    // 2^40 times 2^22 is 2^62, which still fits in a 64-bit size_t. The request therefore fails
    // for its size and not for an overflow in the multiplication.
    void *p = sCalloc(static_cast<size_t>(1) << 40, static_cast<size_t>(1) << 22);
    printf("returned %p\n", p);
  });
  EXPECT_EQ(255, c.status);
  EXPECT_EQ("calloc: Cannot allocate memory\n", c.err);
  EXPECT_EQ("", c.out);
}

}  // namespace
