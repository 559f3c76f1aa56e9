// The server's --json lines: one object per finished transfer, written by
// its child, read back with Python's JSON parser and checked against what
// the transfer did.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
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

// The server started with `switches` and error rate 0 in `dir`; its
// children are killed with it.
class JsonServer {
 public:
  JsonServer(const std::string &dir, const std::vector<std::string> &switches,
             const std::vector<std::string> &env = {})
      : proc_(Argv(switches), dir, env) {
    // With --json on standard output the port line is a JSON object.
    bool json = std::find(switches.begin(), switches.end(), "--json") != switches.end();
    const std::string marker = json ? "{\"program\":\"server\",\"event\":\"listening\",\"port\":"
                                    : "Server using Port #: ";
    if (proc_.WaitForStdout(marker, 5000)) {
      std::string out = proc_.Stdout();
      port_ = atoi(out.c_str() + out.find(marker) + marker.size());
    }
  }
  ~JsonServer() { ChildKiller children{proc_.pid()}; }
  int port() const { return port_; }
  Process &proc() { return proc_; }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string> &switches) {
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back("0");
    return argv;
  }
  Process proc_;
  int port_ = 0;
};

// Waits up to `ms` until `read()` holds `n` lines that start with "{".
template <typename Fn>
bool WaitForObjects(Fn read, size_t n, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    size_t have = 0;
    for (const std::string &line : Lines(read())) have += !line.empty() && line[0] == '{';
    if (have >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Our client sends a file; the child's line on standard output says what
// was stored, and its counts are those of the SeqNo report it prints.
TEST(ServerJson, StoredTransferOnStandardOutput) {
  TempDir dir;
  JsonServer server(dir.path(), {"-q", "--json"});
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  const size_t kSize = 100 * 1000;
  WriteFile(dir.file("in.bin"), std::string(kSize, 'v'));
  Process client({ClientBin(), "-q", "-b", "1000", "in.bin", "::1", std::to_string(server.port()),
                  "out \"1\".bin"},
                 dir.path());
  ASSERT_EQ(0, client.Wait(30000)) << client.Stderr();
  ASSERT_TRUE(WaitForObjects([&] { return server.proc().Stdout(); }, 2, 5000))
      << server.proc().Stdout();

  std::vector<std::string> lines = Lines(server.proc().Stdout());
  EXPECT_EQ("{\"program\":\"server\",\"event\":\"listening\",\"port\":" +
                std::to_string(server.port()) + "}",
            lines[0])
      << "the port line stays first, as JSON";
  std::vector<JsonFields> objects = JsonObjects(server.proc().Stdout());
  ASSERT_EQ(2u, objects.size());
  JsonFields &o = objects[1];
  EXPECT_EQ("server", o["program"]);
  EXPECT_EQ("::1", o["client"]);
  EXPECT_EQ("out \"1\".bin", o["file"]);
  EXPECT_EQ("stored", o["result"]);
  EXPECT_EQ("null", o["error"]);
  EXPECT_EQ("0", o["errno"]);
  EXPECT_EQ(std::to_string(kSize), o["bytes"]);
  EXPECT_EQ("100", o["pdus"]);
  EXPECT_EQ(kSize, ReadFile(dir.file("out \"1\".bin")).size());
  EXPECT_GT(std::stod(o["seconds"]), 0.0);
  // The child sent its response, an RR per PDU (at least) and two EOF
  // acknowledgements, all counted by the library's report.
  EXPECT_GE(std::stol(o["sent"]), 103);
  EXPECT_EQ(o["sent"], o["seqno_total"]);
  EXPECT_LE(std::stol(o["seqno_unique"]), std::stol(o["seqno_total"]));
  std::string report =
      "  Msgs (Total)       : " + std::string(5 - o["sent"].size(), ' ') + o["sent"] + "\n";
  EXPECT_NE(std::string::npos, server.proc().Stderr().find(report)) << server.proc().Stderr();
}

// With --json=FILE every child appends its line; each way a transfer can
// end is named, with the system's reason.
TEST(ServerJson, EveryEndIsNamedInTheFile) {
  TempDir dir;
  JsonServer server(dir.path(), {"-q", "--json=ends.jsonl"}, {"VORNEX_SERVER_STALL_SECONDS=1"});
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  std::vector<uint8_t> resp;

  Client bad(server.port());
  ASSERT_TRUE(bad.Request(0, 1000, "zero-window", &resp));  // window 0: EINVAL

  Client noDir(server.port());
  ASSERT_TRUE(noDir.Request(4, 1000, "nodir/f", &resp));
  noDir.SendData(0, DataFor(0));

  Client stored(server.port());
  ASSERT_TRUE(stored.Request(4, 1000, "stored", &resp));
  stored.SendData(0, DataFor(0));
  stored.SendData(1, DataFor(1));
  ASSERT_TRUE(stored.ExpectReply(1, FLAG_RR, 1));
  ASSERT_TRUE(stored.ExpectReply(2, FLAG_RR, 2));
  stored.SendToChild(MakePDU(2, FLAG_EOF));
  ASSERT_TRUE(stored.ExpectEofAck(3));
  stored.SendToChild(MakePDU(3, FLAG_EOF_ACK));
  ASSERT_TRUE(stored.ExpectEofAck(4));

  Client quiet(server.port());
  ASSERT_TRUE(quiet.Request(4, 1000, "stalled", &resp));  // then nothing: 1 s stall

  std::string path = dir.file("ends.jsonl");
  ASSERT_TRUE(WaitForObjects([&] { return ReadFile(path); }, 4, 8000)) << ReadFile(path);
  struct Want {
    const char *file;
    const char *result;
    int err;
    size_t bytes;
    const char *pdus;
  } wants[] = {
      {"", "bad_request", EINVAL, 0, "0"},  // a refused request's name is not read
      {"nodir/f", "cannot_open", ENOENT, 0, "0"},
      {"stored", "stored", 0, DataFor(0).size() + DataFor(1).size(), "2"},
      {"stalled", "stalled", ETIMEDOUT, 0, "0"},
  };
  std::vector<JsonFields> objects = JsonObjects(ReadFile(path));
  ASSERT_EQ(4u, objects.size()) << ReadFile(path);
  for (const Want &w : wants) {
    SCOPED_TRACE(w.file);
    const JsonFields *found = nullptr;
    for (const JsonFields &o : objects) {
      if (o.at("file") == w.file) found = &o;
    }
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(w.result, found->at("result"));
    EXPECT_EQ(std::to_string(w.err), found->at("errno"));
    EXPECT_EQ(w.err != 0 ? std::string(strerror(w.err)) : "null", found->at("error"));
    EXPECT_EQ(std::to_string(w.bytes), found->at("bytes"));
    EXPECT_EQ(w.pdus, found->at("pdus"));
    EXPECT_EQ("::1", found->at("client"));
  }
  // Standard output keeps only the port line.
  EXPECT_EQ(1u, Lines(server.proc().Stdout()).size()) << server.proc().Stdout();
}

TEST(ServerJson, FileThatCannotBeOpenedIsNamed) {
  TempDir dir;
  Process p({ServerBin(), "--json=nodir/ends.jsonl", "0"}, dir.path());
  ASSERT_EQ(255, p.Wait(5000));
  EXPECT_EQ("server: cannot open --json file 'nodir/ends.jsonl': No such file or directory\n",
            p.Stderr());
  EXPECT_EQ("", p.Stdout());
}

}  // namespace
}  // namespace vxtest
