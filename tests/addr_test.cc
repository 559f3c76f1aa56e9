// Address lookup and printing, and the UDP and TCP endpoints over loopback:
// what they print, what they fill in, and how they end the process.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gethostbyname.h"
#include "networks.h"

namespace {

// Checks the address helpers and socket setup functions by their return values, the structures
// they fill and the exact text they print. Output is captured around a call and then compared;
// calls expected to end the process run inside EXPECT_EXIT, in a child process, so the test
// program survives them. Servers ask the system for a free port and LocalPort reads it back, so no
// fixed port has to be available. The name below ends in .invalid, a top-level domain reserved so
// that it does not resolve, which makes lookup failures repeatable.
const char kNoSuchHost[] = "no-such-host.invalid";

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;

// Ends a capture begun with CaptureStdout. The capture works on the file descriptor, so text still
// in stdio's buffer has to be flushed before it is read back.
std::string TakeStdout() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Asks the kernel for the port a socket is bound to, in host byte order, or -1 on failure. It
// works for UDP and TCP alike and reads the address as IPv6.
int LocalPort(int fd) {
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
  return ntohs(a.sin6_port);
}

// A caller's structure with every field set, so that a lookup writing more
// than the address shows.
struct sockaddr_in6 Prepared6() {
  struct sockaddr_in6 a;
  // The 0x33 pattern stays in the address bytes, so a lookup that fills in nothing cannot pass for
  // one that worked.
  memset(&a, 0x33, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(4321);
  a.sin6_flowinfo = 7;
  a.sin6_scope_id = 0;
  return a;
}

TEST(AddressLookup, NumericIPv4ViaIPv6IsMapped) {
  struct sockaddr_in6 a = Prepared6();
  unsigned char *ip = gethostbyname6("127.0.0.1", &a);
  ASSERT_NE(nullptr, ip);
  // The result must arrive both ways, through the returned pointer and in the caller's structure.
  // The port and flow label set beforehand must survive.
  EXPECT_STREQ("::ffff:127.0.0.1", getIPAddressString6(ip));
  EXPECT_STREQ("::ffff:127.0.0.1", ipAddressToString(&a));
  EXPECT_EQ(AF_INET6, a.sin6_family);
  EXPECT_EQ(htons(4321), a.sin6_port);
  EXPECT_EQ(7u, a.sin6_flowinfo);
}

TEST(AddressLookup, NumericTexts) {
  // The structure is optional: with a null pointer the address comes back through the return value
  // alone.
  unsigned char *ip = gethostbyname6("::1", nullptr);
  ASSERT_NE(nullptr, ip);
  EXPECT_STREQ("::1", getIPAddressString6(ip));

  struct sockaddr_in a4;
  memset(&a4, 0, sizeof(a4));
  a4.sin_port = htons(99);
  ip = gethostbyname4("127.0.0.1", &a4);
  ASSERT_NE(nullptr, ip);
  EXPECT_STREQ("127.0.0.1", getIPAddressString4(ip));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), a4.sin_addr.s_addr);
  EXPECT_EQ(htons(99), a4.sin_port);
}

TEST(AddressLookup, NullAddressIsNotFound) {
  EXPECT_STREQ("(IP not found)", getIPAddressString6(nullptr));
  EXPECT_STREQ("(IP not found)", getIPAddressString4(nullptr));
}

TEST(AddressLookup, TextBuffersAreReused) {
  unsigned char one[4] = {1, 2, 3, 4};
  unsigned char two[4] = {5, 6, 7, 8};
  char *first = getIPAddressString4(one);
  char *second = getIPAddressString4(two);
  EXPECT_EQ(first, second);
  EXPECT_STREQ("5.6.7.8", first);
  // ipAddressToString has a buffer of its own.
  struct sockaddr_in6 a = Prepared6();
  a.sin6_addr = in6addr_loopback;
  char *own = ipAddressToString(&a);
  getIPAddressString4(one);
  EXPECT_STREQ("::1", own);
}

TEST(AddressLookup, FailedLookupChangesNothing) {
  struct sockaddr_in6 a = Prepared6();
  // A successful lookup first gives ip known contents, so the test can also show that later
  // failures leave the previously returned bytes alone.
  unsigned char *ip = gethostbyname6("::1", &a);
  ASSERT_NE(nullptr, ip);
  unsigned char before[16];
  memcpy(before, ip, 16);
  struct sockaddr_in6 saved = a;

  CaptureStderr();
  EXPECT_EQ(nullptr, gethostbyname6(kNoSuchHost, &a));
  struct sockaddr_in a4;
  memset(&a4, 0x44, sizeof(a4));
  struct sockaddr_in saved4 = a4;
  EXPECT_EQ(nullptr, gethostbyname4(kNoSuchHost, &a4));
  std::string err = GetCapturedStderr();

  EXPECT_EQ(0, memcmp(&saved, &a, sizeof(a)));
  EXPECT_EQ(0, memcmp(&saved4, &a4, sizeof(a4)));
  EXPECT_EQ(0, memcmp(before, ip, 16));
  const std::string line = std::string("Error getaddrinfo (host: ") + kNoSuchHost + "): ";
  size_t first = err.find(line);
  ASSERT_NE(std::string::npos, first) << err;
  // Each of the two failed lookups prints its own line. Searching from first + 1 keeps the first
  // line from being counted twice; the reason after the prefix is not compared, as its wording
  // depends on the system.
  EXPECT_NE(std::string::npos, err.find(line, first + 1)) << err;
}

TEST(AddressLookup, SelfTestOfUnresolvableName) {
  char name[sizeof(kNoSuchHost)];
  memcpy(name, kNoSuchHost, sizeof(name));
  CaptureStdout();
  CaptureStderr();
  gethostbyname_test_lookup(name);
  std::string out = TakeStdout();
  std::string err = GetCapturedStderr();
  EXPECT_EQ("\n", out);
  EXPECT_EQ(2, std::count(err.begin(), err.end(), '\n')) << err;
}

TEST(AddressLookup, PrintIPInfo) {
  struct sockaddr_in6 a = Prepared6();
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(8080);
  CaptureStdout();
  printIPInfo(&a);
  EXPECT_EQ("IP: ::1 Port: 8080\n", TakeStdout());
}

// udpServerSetup on `port`, returning the socket and what it printed.
int ServerSocket(int port, std::string *printed) {
  // Googletest allows one stdout capture at a time, so a caller must not have one open when it
  // calls this.
  CaptureStdout();
  int fd = udpServerSetup(port);
  *printed = TakeStdout();
  return fd;
}

TEST(UdpEndpoints, ServerOnPortZeroPrintsChosenPort) {
  // A port is 16 bits wide, so 65536 is reduced to 0 and also lets the system choose. The printed
  // number must be the port really bound, not the one asked for.
  for (int asked : {0, 65536}) {
    std::string out;
    int fd = ServerSocket(asked, &out);
    ASSERT_GE(fd, 0);
    int port = LocalPort(fd);
    EXPECT_GT(port, 0) << asked;
    EXPECT_EQ("Server using Port #: " + std::to_string(port) + "\n", out) << asked;
    close(fd);
  }
}

TEST(UdpEndpoints, BindConflictEndsProcess) {
  std::string out;
  int holder = ServerSocket(0, &out);
  ASSERT_GE(holder, 0);
  int port = LocalPort(holder);
  // The holder stays open so that the port is taken when the child tries to bind it. An exit
  // status keeps only 8 bits, so exit(-1) also shows as 255. The message is a regular expression,
  // hence the escaped parentheses.
  EXPECT_EXIT(udpServerSetup(port), testing::ExitedWithCode(255), "bind\\(\\) call error: ");
  close(holder);
}

TEST(UdpEndpoints, ClientToNumericIPv4Server) {
  struct sockaddr_in6 a;
  memset(&a, 0x55, sizeof(a));
  char host[] = "127.0.0.1";
  CaptureStdout();
  int fd = setupUdpClientToServer(&a, host, 70000);
  std::string out = TakeStdout();
  ASSERT_GE(fd, 0);
  // The line shows the port as passed in, while the structure holds its low 16 bits: 70000 - 65536
  // = 4464.
  EXPECT_EQ("Server info - IP: ::ffff:127.0.0.1 Port: 70000 \n", out);
  EXPECT_EQ(AF_INET6, a.sin6_family);
  EXPECT_EQ(htons(70000 & 0xFFFF), a.sin6_port);
  // Unlike the bare lookup, which keeps the caller's flow label, this setup must clear the 0x55
  // bytes left there.
  EXPECT_EQ(0u, a.sin6_flowinfo);
  close(fd);
}

// The address filled in reaches a server socket.
TEST(UdpEndpoints, ClientReachesServer) {
  std::string ignored;
  int server = ServerSocket(0, &ignored);
  ASSERT_GE(server, 0);
  struct sockaddr_in6 a;
  char host[] = "::1";
  CaptureStdout();
  int client = setupUdpClientToServer(&a, host, LocalPort(server));
  TakeStdout();
  ASSERT_GE(client, 0);
  ASSERT_EQ(2, sendto(client, "hi", 2, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
  struct pollfd pfd = {server, POLLIN, 0};
  // Waiting at most 2 seconds makes a lost datagram fail the test rather than block it in recv.
  ASSERT_EQ(1, poll(&pfd, 1, 2000));
  char buf[8];
  EXPECT_EQ(2, recv(server, buf, sizeof(buf), 0));
  close(client);
  close(server);
}

TEST(UdpEndpoints, ClientToUnresolvableNameEndsProcess) {
  struct sockaddr_in6 a;
  char host[sizeof(kNoSuchHost)];
  memcpy(host, kNoSuchHost, sizeof(host));
  EXPECT_EXIT(setupUdpClientToServer(&a, host, 1), testing::ExitedWithCode(255),
              "Error getaddrinfo \\(host: no-such-host.invalid\\)");
}

// A listening socket on a system-chosen port, and its printed line.
int Listener(std::string *printed) {
  CaptureStdout();
  int fd = tcpServerSetup(0);
  *printed = TakeStdout();
  return fd;
}

TEST(TcpEndpoints, QuietConnectAndAccept) {
  std::string out;
  int listener = Listener(&out);
  ASSERT_GE(listener, 0);
  int port = LocalPort(listener);
  EXPECT_GT(port, 0);
  EXPECT_EQ("Server Port Number " + std::to_string(port) + " \n", out);

  std::string portText = std::to_string(port);
  char host[] = "::1";
  CaptureStdout();
  // One thread can do both steps because the kernel completes the connection from the listener's
  // backlog, before tcpAccept is called. With the last argument 0 neither call may print.
  int client = tcpClientSetup(host, &portText[0], 0);
  int served = tcpAccept(listener, 0);
  EXPECT_EQ("", TakeStdout());
  ASSERT_GE(client, 0);
  ASSERT_GE(served, 0);
  ASSERT_EQ(4, send(client, "ping", 4, 0));
  struct pollfd pfd = {served, POLLIN, 0};
  ASSERT_EQ(1, poll(&pfd, 1, 2000));
  char buf[8];
  EXPECT_EQ(4, recv(served, buf, sizeof(buf), 0));
  EXPECT_EQ(0, memcmp(buf, "ping", 4));
  close(served);
  close(client);
  close(listener);
}

TEST(TcpEndpoints, DebugLinesOverIPv4Loopback) {
  std::string ignored;
  int listener = Listener(&ignored);
  ASSERT_GE(listener, 0);
  int port = LocalPort(listener);
  std::string portText = std::to_string(port);
  char host[] = "127.0.0.1";
  CaptureStdout();
  int client = tcpClientSetup(host, &portText[0], 1);
  int served = tcpAccept(listener, 1);
  std::string out = TakeStdout();
  ASSERT_GE(client, 0);
  ASSERT_GE(served, 0);
  // The IPv4 client appears as a mapped address because the listener is an IPv6 socket. The port
  // in the second line is the client's own, chosen by the system at connect.
  const std::string want = "Connected to 127.0.0.1 IP: ::ffff:127.0.0.1 Port Number: " + portText +
                           "\n" +
                           "Client accepted.  Client IP: ::ffff:127.0.0.1 Client Port Number: " +
                           std::to_string(LocalPort(client)) + "\n";
  EXPECT_EQ(want, out);
  close(served);
  close(client);
  close(listener);
}

TEST(TcpEndpoints, ServerBindConflictEndsProcess) {
  std::string ignored;
  int listener = Listener(&ignored);
  ASSERT_GE(listener, 0);
  EXPECT_EXIT(tcpServerSetup(LocalPort(listener)), testing::ExitedWithCode(255), "bind call: ");
  close(listener);
}

// Makes every new descriptor fail until the process exits; the limit is
// lifted again on the way out, for the exit-time checks of the sanitizers.
struct rlimit g_savedLimit;
// An exit handler takes no arguments, so the saved limit has to be a global.
void RestoreDescriptors() { setrlimit(RLIMIT_NOFILE, &g_savedLimit); }
// Call this only in a child that is about to exit, since it affects the whole process. The limit
// is saved before the handler that restores it is registered. Only the soft limit drops, so it can
// be raised again without privileges, and descriptors already open keep working, which lets the
// error text reach stderr.
void NoMoreDescriptors() {
  getrlimit(RLIMIT_NOFILE, &g_savedLimit);
  atexit(RestoreDescriptors);
  struct rlimit none = g_savedLimit;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &none);
}

TEST(TcpEndpoints, SocketFailureExitStatuses) {
  // The inner parentheses make the comma expression a single macro argument. The exit statuses
  // differ: 1 for the server, 255 for the client.
  EXPECT_EXIT((NoMoreDescriptors(), tcpServerSetup(0)), testing::ExitedWithCode(1),
              "socket call: ");
  char host[] = "::1";
  char port[] = "1";
  EXPECT_EXIT((NoMoreDescriptors(), tcpClientSetup(host, port, 0)), testing::ExitedWithCode(255),
              "socket call: ");
}

TEST(TcpEndpoints, ClientFailuresEndProcess) {
  // A port that is bound but not listening refuses connections.
  int holder = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is still 0 here, so the system picks a free one; keeping the socket open stops
  // another program from listening on it meanwhile.
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
  std::string portText = std::to_string(LocalPort(holder));
  char host[] = "::1";
  EXPECT_EXIT(tcpClientSetup(host, &portText[0], 0), testing::ExitedWithCode(255),
              "connect call: ");
  close(holder);

  char nowhere[sizeof(kNoSuchHost)];
  memcpy(nowhere, kNoSuchHost, sizeof(nowhere));
  char port[] = "1";
  EXPECT_EXIT(tcpClientSetup(nowhere, port, 0), testing::ExitedWithCode(255), "Error getaddrinfo");
}

}  // namespace
