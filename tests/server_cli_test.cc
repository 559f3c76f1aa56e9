// The server's command line as a user meets it: the help, the switches that
// choose how much the library prints, error rates as shares or
// percentages, and the line for a port that is taken.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdu.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

const char kPortLine[] = "Server using Port #: ";
const char kReportHead[] = "======== SeqNo Report ========";
const char kTrace[] = "SEND MSG#";

// The server started with `args` in `dir`; on destruction its children are
// killed before it.
class ServerRun {
 public:
  ServerRun(const std::vector<std::string> &args, const std::string &dir,
            const std::vector<std::string> &env = {})
      : proc_(Argv(args), dir, env) {
    if (proc_.WaitForStdout(kPortLine, 5000)) {
      std::string out = proc_.Stdout();
      port_ = atoi(out.c_str() + out.find(kPortLine) + strlen(kPortLine));
    }
  }
  ~ServerRun() {
    for (const ProcEntry &c : ChildrenOf(proc_.pid())) kill(c.pid, SIGKILL);
    WaitChildCount(proc_.pid(), 0, 2000);
  }
  ServerRun(const ServerRun &) = delete;
  ServerRun &operator=(const ServerRun &) = delete;

  int port() const { return port_; }
  Process &proc() { return proc_; }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Process proc_;
  int port_ = 0;
};

// One whole transfer of an empty file, so that the child has sent three
// datagrams and printed its report when this returns true.
::testing::AssertionResult EmptyTransfer(ServerRun *s) {
  Client c(s->port());
  std::vector<uint8_t> resp;
  if (!c.Request(4, 1000, "empty", &resp)) return ::testing::AssertionFailure() << "no response";
  c.SendToChild(MakePDU(0, FLAG_EOF));
  ::testing::AssertionResult r = c.ExpectEofAck(1);
  if (!r) return r;
  c.SendToChild(MakePDU(1, FLAG_EOF_ACK));
  r = c.ExpectEofAck(2);
  if (!r) return r;
  if (!WaitForCount([s] { return s->proc().Stderr(); }, kReportHead, 1, 3000)) {
    return ::testing::AssertionFailure() << "no report:\n" << s->proc().Stderr();
  }
  return ::testing::AssertionSuccess();
}

TEST(ServerHelp, NamesArgumentsSwitchesEnvironmentFilesAndExitStatus) {
  for (const char *flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    Process p({ServerBin(), flag}, dir.path());
    ASSERT_EQ(p.Wait(5000), 0);
    std::string out = p.Stdout();
    const std::string usage = "Usage " + ServerBin() + " error-rate [optional port number]\n";
    EXPECT_EQ(out.substr(0, usage.size()), usage);
    for (const char *text :
         {"[-q | -v | -d LEVEL] error-rate [port]", "error-rate", "port", "(5%)", "\n  -q ",
          "\n  -v ", "\n  -d LEVEL ", "--version", "VORNEX_OVERRIDE_DEBUG", "wins over -q",
          "VORNEX_OVERRIDE_ERR_RATE", "VORNEX_SERVER_PER_ADDRESS", "VORNEX_SERVER_STALL_SECONDS",
          "VORNEX_SERVER_BUDGET_MIB", "working directory", "mode 0700", "Exit status", "\n  0 ",
          "\n  255 "}) {
      EXPECT_NE(out.find(text), std::string::npos) << "no '" << text << "' in:\n" << out;
    }
    EXPECT_EQ(p.Stderr(), "");
  }
}

// -q turns the per-datagram trace off and leaves the report; -v and the
// default keep it; the environment's level beats every switch.
TEST(ServerSwitches, TraceFollowsSwitchesAndEnvironmentWins) {
  struct Case {
    std::vector<std::string> switches;
    std::vector<std::string> env;
    bool trace;
  } cases[] = {
      {{}, {}, true},
      {{"-v"}, {}, true},
      {{"-d", "1"}, {}, true},
      {{"-d2"}, {}, true},
      {{"-q"}, {}, false},
      {{"-d", "0"}, {}, false},
      {{"-d", "-1"}, {}, false},
      {{"-v", "-q"}, {}, false},
      {{"-q", "-v"}, {}, true},
      {{"-q", "--"}, {}, false},
      {{"-q"}, {"VORNEX_OVERRIDE_DEBUG=1"}, true},
      {{"-v"}, {"VORNEX_OVERRIDE_DEBUG=-1"}, false},
  };
  for (const Case &k : cases) {
    std::string name;
    for (const std::string &a : k.switches) name += a + " ";
    for (const std::string &e : k.env) name += e + " ";
    SCOPED_TRACE(name);
    TempDir dir;
    std::vector<std::string> args = k.switches;
    args.push_back("0");
    ServerRun s(args, dir.path(), k.env);
    ASSERT_GT(s.port(), 0) << s.proc().Stderr();
    ASSERT_TRUE(EmptyTransfer(&s));
    std::string err = s.proc().Stderr();
    EXPECT_EQ(err.find(kTrace) != std::string::npos, k.trace) << err;
  }
}

TEST(ServerSwitches, BadSwitchIsNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x", "0"}, "server: unknown option '-x': see '" + ServerBin() + " -h'\n"},
      {{"--quiet", "0"}, "server: unknown option '--quiet': see '" + ServerBin() + " -h'\n"},
      {{"-d", "4", "0"}, "server: bad debug level '4': give a whole number from -1 to 3\n"},
      {{"-d", "x", "0"}, "server: bad debug level 'x': give a whole number from -1 to 3\n"},
      {{"-d"}, "server: option -d needs a level from -1 to 3\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    TempDir dir;
    Process p(argv, dir.path());
    ASSERT_EQ(p.Wait(5000), 255);
    EXPECT_EQ(p.Stderr(), k.line);
    EXPECT_EQ(p.Stdout(), "");
  }
}

// An error rate is a share (0.05) or a percentage (5%); both reach the
// library as the same number.
TEST(ServerErrorRate, PercentageIsAShare) {
  struct Case {
    const char *rate;
    const char *init;  // the library's start-up line, or nullptr: refused
  } cases[] = {
      {"5%", "ErrRate: 0.05 "},   {"0.05", "ErrRate: 0.05 "}, {"50%", "ErrRate: 0.50 "},
      {"100%", "ErrRate: 1.00 "}, {"0%", "ErrRate: 0.00 "},   {"5", nullptr},
      {"101%", nullptr},          {"5%%", nullptr},           {"%", nullptr},
      {"5 %", nullptr},           {"0.05%x", nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.rate);
    TempDir dir;
    if (k.init == nullptr) {
      Process p({ServerBin(), k.rate}, dir.path());
      ASSERT_EQ(p.Wait(5000), 255);
      EXPECT_EQ(p.Stderr(), std::string("server: bad error rate '") + k.rate +
                                "': give a number from 0 to 1\n");
      continue;
    }
    ServerRun s({k.rate}, dir.path());
    ASSERT_GT(s.port(), 0) << s.proc().Stderr();
    EXPECT_TRUE(WaitForCount([&s] { return s.proc().Stderr(); }, k.init, 1, 3000))
        << s.proc().Stderr();
  }
}

// A port another socket holds: one line names the port and the reason, with
// the usual exit status, and no report for a server that never ran.
TEST(ServerPort, BusyPortIsNamed) {
  struct Socket {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ~Socket() {
      if (fd >= 0) close(fd);
    }
  } held;
  int holder = held.fd;
  ASSERT_GE(holder, 0);
  struct sockaddr_in6 a;
  memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin6_port));

  for (const std::vector<std::string> &switches :
       {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
    SCOPED_TRACE(switches.empty() ? "(default)" : switches[0]);
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back("0");
    argv.push_back(port);
    TempDir dir;
    Process p(argv, dir.path());
    ASSERT_EQ(p.Wait(5000), 255);
    // The library's start-up line may come first; the error is the last line
    // and a server that never started reports no sequence numbers.
    const std::string line = "server: cannot bind UDP port " + port + ": Address already in use\n";
    const std::string err = p.Stderr();
    ASSERT_GE(err.size(), line.size()) << err;
    EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
    EXPECT_EQ(err.find("SeqNo Report"), std::string::npos) << err;
    if (!switches.empty()) {
      EXPECT_EQ(err, line);
    }
    EXPECT_EQ(p.Stdout(), "");
  }
}

}  // namespace
}  // namespace vxtest
