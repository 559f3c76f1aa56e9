// The server's outputs never hold up a transfer: standard output that is a
// pipe nobody reads costs --json lines (said on standard error), not
// children stuck in a write that keep their slots; a --json FIFO without a
// reader does not stop the server from starting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jsoncheck.h"
#include "pdu.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

using Clock = std::chrono::steady_clock;

// The server with `args`, its standard output a pipe of one page that the
// test reads only up to the port line, its standard error a file. Killed
// (its children first) and reaped on destruction.
class PipedServer {
 public:
  PipedServer(const std::string &dir, const std::vector<std::string> &args)
      : errPath_(dir + "/err") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    readFd_ = fds[0];
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fds[1], 1);
      dup2(err, 2);
      std::vector<char *> argv;
      std::string bin = ServerBin();
      argv.push_back(&bin[0]);
      std::vector<std::string> copy = args;
      for (std::string &a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    // The port line, and not a byte more.
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      struct pollfd pfd = {readFd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char c;
      if (read(readFd_, &c, 1) != 1) break;
      line += c;
    }
    // With --json on standard output the port line is a JSON object.
    for (const std::string marker :
         {"Server using Port #: ", "{\"program\":\"server\",\"event\":\"listening\",\"port\":"}) {
      if (line.rfind(marker, 0) == 0) port_ = atoi(line.c_str() + marker.size());
    }
  }
  ~PipedServer() {
    if (pid_ > 0) {
      { ChildKiller children{pid_}; }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readFd_ >= 0) close(readFd_);
  }
  PipedServer(const PipedServer &) = delete;
  PipedServer &operator=(const PipedServer &) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Stderr() const { return ReadFile(errPath_); }

 private:
  std::string errPath_;
  int readFd_ = -1;
  pid_t pid_ = -1;
  int port_ = 0;
};

// An upload of no data: request, EOF, and the closing exchange. Returns
// the error number of the response (-1: none came).
long UploadNothing(int port, const std::string &name) {
  Client c(port);
  std::vector<uint8_t> resp;
  if (!c.Request(4, 1000, name, &resp)) return -1;
  long err = Payload32(resp);
  if (err != 0) return err;
  c.SendToChild(MakePDU(0, FLAG_EOF));
  EXPECT_TRUE(c.ExpectEofAck(1));
  c.SendToChild(MakePDU(1, FLAG_EOF_ACK));
  EXPECT_TRUE(c.ExpectEofAck(2));
  return 0;
}

// More uploads than the server has children, into a pipe that fills after
// a dozen lines: every one is served, the children end, and the lost lines
// are said.
TEST(ServerOutput, StalledStandardOutputHoldsNoChild) {
  TempDir dir;
  PipedServer server(dir.path(), {"-q", "--json", "0"});
  ASSERT_GT(server.port(), 0) << server.Stderr();
  const int kUploads = 200;  // more than the 128 children, and the 96 of one address
  for (int i = 0; i < kUploads; i++) {
    SCOPED_TRACE(i);
    auto start = Clock::now();
    ASSERT_EQ(0, UploadNothing(server.port(), "f" + std::to_string(i))) << server.Stderr();
    // Not faster than the server could serve if every child waited its
    // 200 ms for the reader: the test is that they do not all wait, nor
    // hold their slots for good.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 5000));
  EXPECT_GT(CountOf(server.Stderr(), "server: the --json line of 'f"), 100u) << server.Stderr();
  EXPECT_NE(std::string::npos,
            server.Stderr().find("' is lost: its reader made no room for 200 ms\n"));
  EXPECT_TRUE(NoSanitizerReport(server.Stderr()));
}

// A FIFO with no reader: the server starts at once, serves, and its lines
// wait in the FIFO for a reader that comes later.
TEST(ServerOutput, JsonFifoWithoutReaderDoesNotBlockStartUp) {
  TempDir dir;
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  Process server({ServerBin(), "-q", "--json=fifo", "0"}, dir.path());
  ChildKiller children{server.pid()};
  const std::string marker = "Server using Port #: ";
  ASSERT_TRUE(server.WaitForStdout(marker, 5000)) << server.Stderr();
  int port = atoi(server.Stdout().c_str() + server.Stdout().find(marker) + marker.size());
  ASSERT_EQ(0, UploadNothing(port, "early"));
  ASSERT_TRUE(WaitChildCount(server.pid(), 0, 5000));

  int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(0, UploadNothing(port, "late"));
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (CountOf(got, "\n") < 2 && Clock::now() < deadline) {
    char buf[4096];
    ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  close(reader);
  std::vector<JsonFields> objects = JsonObjects(got);
  ASSERT_EQ(2u, objects.size()) << got;
  EXPECT_EQ("early", objects[0]["file"]);
  EXPECT_EQ("late", objects[1]["file"]);
  EXPECT_EQ("stored", objects[1]["result"]);
  EXPECT_NE(std::string::npos, server.Stderr().find("has no reader yet")) << server.Stderr();
}

}  // namespace
}  // namespace vxtest
