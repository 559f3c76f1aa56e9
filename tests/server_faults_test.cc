// The real server under faults of its surroundings and of its clients: a
// datagram longer than a PDU, standard error that is a closed pipe, a disk
// that takes no more (a file-size limit), names that are not plain files of
// their own (FIFO, socket, device, hard link), two writers for one name,
// and reorder buffers that ask for more memory than there is.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu.h"
#include "queue.h"
#include "receiver.h"
#include "server.h"
#include "server_harness.h"
#include "testutil.h"

namespace vxtest {
namespace {

using Clock = std::chrono::steady_clock;

// A valid PDU followed by `extra` bytes: a datagram longer than any PDU
// whose first 1407 bytes make a PDU with a right checksum.
std::vector<uint8_t> PduWithTail(uint32_t seq, const std::string &payload, size_t extra) {
  std::vector<uint8_t> d = MakePDU(seq, FLAG_DATA, payload);
  d.insert(d.end(), extra, 'q');
  return d;
}

// `n` bytes of file data in which every 1400-byte PDU differs.
std::string Chunk(uint32_t seq, size_t n = kMaxPayload) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (seq * 7 + i) % 53);
  return s;
}

long ResidentKiB(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.proc().Stderr(); }
  void TearDown() override { EXPECT_TRUE(NoSanitizerReport(server_.proc().Stderr())); }

  void Open(Client *c, const std::string &name, uint32_t window = 4, uint16_t bufferSize = 1000) {
    std::vector<uint8_t> resp;
    ASSERT_TRUE(c->Request(window, bufferSize, name, &resp));
    ASSERT_NE(c->childPort(), server_.port());
    ASSERT_EQ(resp, MakePDU(0, FLAG_FNAME_RESP, std::string(4, '\0')));
  }

  // The error number of the answer to a request for `name`, or -1 when
  // none came; `fromChild` tells whether a child (not the server's port)
  // answered.
  long Answer(Client *c, const std::string &name, bool *fromChild = nullptr, uint32_t window = 4,
              uint16_t bufferSize = 1000) {
    std::vector<uint8_t> resp;
    if (!c->Request(window, bufferSize, name, &resp)) return -1;
    EXPECT_EQ(resp.size(), 11u);
    EXPECT_EQ(Flag(resp), FLAG_FNAME_RESP);
    if (fromChild != nullptr) *fromChild = c->childPort() != server_.port();
    return Payload32(resp);
  }

  void CloseNormally(Client *c, uint32_t eofSeq, uint32_t ackSeq) {
    c->SendToChild(MakePDU(eofSeq, FLAG_EOF));
    ASSERT_TRUE(c->ExpectEofAck(ackSeq));
    c->SendToChild(MakePDU(eofSeq + 1, FLAG_EOF_ACK));
    ASSERT_TRUE(c->ExpectEofAck(ackSeq + 1));
  }

  TempDir dir_;
  Server server_{dir_.path()};
};

// ---- A datagram longer than a PDU ----

TEST_F(FaultTest, OversizedDatagramIsCorruptNotCut) {
  Client c(server_.port());
  Open(&c, "long", 4, kMaxPayload);
  c.SendData(0, Chunk(0));
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  // Its first 1407 bytes are PDU 1 with a right checksum; the rest must not
  // be dropped silently with the datagram taken as that PDU.
  for (size_t extra : {1u, 593u}) {
    SCOPED_TRACE(extra);
    c.SendToChild(PduWithTail(1, Chunk(1), extra));
    EXPECT_TRUE(c.ExpectSilence());
  }
  EXPECT_EQ(ReadFile(dir_.file("long")), Chunk(0));
  c.SendData(1, Chunk(1));
  ASSERT_TRUE(c.ExpectReply(2, FLAG_RR, 2));
  CloseNormally(&c, 2, 3);
  EXPECT_EQ(ReadFile(dir_.file("long")), Chunk(0) + Chunk(1));
}

// ---- A disk that takes no more ----

// The server's file-size limit, set from outside once it runs (its
// children inherit it).
void LimitFileSize(pid_t pid, rlim_t bytes) {
  struct rlimit lim;
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &lim), 0) << strerror(errno);
  lim.rlim_cur = bytes;
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0) << strerror(errno);
}

TEST_F(FaultTest, FailedWriteIsNeverAcknowledged) {
  const size_t kLimit = 10000;  // 7 whole PDUs and 200 bytes of the 8th
  LimitFileSize(server_.pid(), kLimit);
  Client c(server_.port());
  Open(&c, "full", 4, kMaxPayload);
  std::string sent;
  for (uint32_t n = 0; n < 7; n++) {
    c.SendData(n, Chunk(n));
    ASSERT_TRUE(c.ExpectReply(n + 1, FLAG_RR, n + 1));
    sent += Chunk(n);
  }
  // PDU 7 crosses the limit: no RR 8, but one file-name response that
  // carries the error number; the child then ends.
  c.SendData(7, Chunk(7));
  ASSERT_TRUE(c.ExpectReply(8, FLAG_FNAME_RESP, EFBIG));
  c.SendData(8, Chunk(8));
  c.SendToChild(MakePDU(9, FLAG_EOF));
  EXPECT_TRUE(c.ExpectSilence(500)) << "the failed transfer went on";
  EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  // What was written stays.
  EXPECT_EQ(ReadFile(dir_.file("full")), sent + Chunk(7).substr(0, kLimit - sent.size()));
  EXPECT_NE(server_.proc().Stderr().find("cannot write 'full': " + std::string(strerror(EFBIG))),
            std::string::npos)
      << server_.proc().Stderr();
  EXPECT_EQ(server_.proc().Wait(0), -1) << "the server ended";
}

TEST_F(FaultTest, ClientReportsServerWriteFailure) {
  const size_t kLimit = 100000;
  LimitFileSize(server_.pid(), kLimit);
  TempDir src;
  std::string data = Chunk(1, 300000);
  WriteFile(src.file("three"), data);
  Process client({ClientBin(), "three", "::1", std::to_string(server_.port()), "stored"},
                 src.path());
  ASSERT_EQ(client.Wait(30000), 7) << client.Stderr();
  EXPECT_NE(client.Stderr().find("client: the server could not write 'stored' for three: " +
                                 std::string(strerror(EFBIG))),
            std::string::npos)
      << client.Stderr();
  EXPECT_EQ(client.Stderr().find("client: sent"), std::string::npos) << client.Stderr();
  EXPECT_EQ(ReadFile(dir_.file("stored")), data.substr(0, kLimit));
}

// A full disk for real: the server in a tmpfs of 1 MiB, mounted in a mount
// namespace of its own (skipped where that cannot be done). Our client sends
// 3,000,000 bytes and must report the failure; what the server stored is
// the start of the file.
TEST(ServerDiskFull, ClientReportsNoSpaceOnSmallTmpfs) {
  std::string unshare = FindInPath("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  TempDir base;
  std::string disk = base.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  Process server({unshare, "-m", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=1m vornex-test \"$0\" && cd \"$0\" && exec \"$1\" 0",
                  disk, ServerBin()},
                 base.path());
  const std::string marker = "Server using Port #: ";
  if (!server.WaitForStdout(marker, 5000)) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << server.Stderr();
  }
  std::string out = server.Stdout();
  int port = atoi(out.c_str() + out.find(marker) + marker.size());
  ChildKiller killChildren{server.pid()};

  TempDir src;
  std::string data = Chunk(3, 3000000);
  WriteFile(src.file("big"), data);
  Process client({ClientBin(), "big", "::1", std::to_string(port), "big"}, src.path());
  ASSERT_EQ(client.Wait(60000), 7) << client.Stderr();
  EXPECT_NE(client.Stderr().find("client: the server could not write 'big' for big: " +
                                 std::string(strerror(ENOSPC))),
            std::string::npos)
      << client.Stderr();
  // The file as the server's mount namespace sees it.
  std::string stored = ReadFile("/proc/" + std::to_string(server.pid()) + "/root" + disk + "/big");
  EXPECT_GT(stored.size(), 0u);
  EXPECT_LE(stored.size(), 1u << 20);
  EXPECT_TRUE(stored == data.substr(0, stored.size()))
      << "the stored bytes are not the file's start";
  EXPECT_NE(server.Stderr().find("server: cannot write 'big': " + std::string(strerror(ENOSPC))),
            std::string::npos)
      << server.Stderr();
}

// An open that failed stores nothing either: data and EOF get the error
// again instead of an acknowledgement.
TEST_F(FaultTest, UnopenedFileAcknowledgesNothing) {
  for (flag_t flag : {FLAG_DATA, FLAG_EOF}) {
    SCOPED_TRACE(int(flag));
    Client c(server_.port());
    EXPECT_EQ(Answer(&c, "nodir/f"), ENOENT);
    c.SendData(0, flag == FLAG_DATA ? DataFor(0) : "", flag);
    EXPECT_TRUE(c.ExpectReply(1, FLAG_FNAME_RESP, ENOENT));
    EXPECT_TRUE(c.ExpectSilence());
    EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

// ---- Only plain files of their own ----

TEST_F(FaultTest, OnlyRegularFilesWithOneLinkAreWritten) {
  TempDir outside;
  WriteFile(outside.file("secret"), "outside data");
  ASSERT_EQ(link(outside.file("secret").c_str(), dir_.file("planted").c_str()), 0);
  WriteFile(dir_.file("twice"), "kept");
  ASSERT_EQ(link(dir_.file("twice").c_str(), dir_.file("twice2").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir_.file("readfifo").c_str(), 0600), 0);
  int reader = open(dir_.file("readfifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int unixSock = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(unixSock, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  std::string sockPath = dir_.file("sock");
  ASSERT_LT(sockPath.size(), sizeof(sun.sun_path));
  memcpy(sun.sun_path, sockPath.c_str(), sockPath.size());
  ASSERT_EQ(bind(unixSock, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
  // A device node can only be made with privileges; tried when they exist.
  bool haveDevice = mknod(dir_.file("dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  struct Case {
    const char *name;
    long err;
  } cases[] = {
      {"fifo", ENXIO},                            // no reader: the open does not wait for one
      {"readfifo", EINVAL},                       // a reader: opened, then refused for its type
      {"sock", ENXIO},      {"planted", EMLINK},  // a hard link to a file outside
      {"twice", EMLINK},    {"dev", EINVAL},
  };
  for (const Case &k : cases) {
    if (std::string(k.name) == "dev" && !haveDevice) continue;
    SCOPED_TRACE(k.name);
    Client c(server_.port());
    EXPECT_EQ(Answer(&c, k.name), k.err);
  }
  close(reader);
  close(unixSock);
  EXPECT_EQ(ReadFile(outside.file("secret")), "outside data");
  EXPECT_EQ(ReadFile(dir_.file("twice")), "kept");
  // No child is stuck in an open: each ends by the silence rule at latest.
  for (const ProcEntry &k : server_.children()) EXPECT_NE(k.state, 'D');
  if (!haveDevice) GTEST_SKIP() << "device case skipped: mknod needs privileges";
}

// ---- One writer per file ----

// The client's request again while its child lives (its own retransmission
// when the answer was slow): the same child answers, nothing is truncated.
TEST_F(FaultTest, RepeatedRequestIsAnsweredByItsChild) {
  Client c(server_.port());
  Open(&c, "again");
  for (uint32_t n = 0; n < 10; n++) {
    c.SendData(n, DataFor(n));
    ASSERT_TRUE(c.ExpectReply(n + 1, FLAG_RR, n + 1));
  }
  c.SendToServer(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, "again")));
  ASSERT_TRUE(c.ExpectReply(0, FLAG_FNAME_RESP, 0));
  EXPECT_EQ(server_.children().size(), 1u);
  for (uint32_t n = 10; n < 20; n++) {
    c.SendData(n, DataFor(n));
    ASSERT_TRUE(c.ExpectReply(n + 1, FLAG_RR, n + 1));
  }
  CloseNormally(&c, 20, 21);
  std::string want;
  for (uint32_t n = 0; n < 20; n++) want += DataFor(n);
  EXPECT_EQ(ReadFile(dir_.file("again")), want);
}

// The request again, sent straight to the child (the client heard no good
// response, and the response's source told it the child's port): answered
// with the response again and never written. A file-name PDU with any
// other payload is data.
TEST_F(FaultTest, OwnRequestAtChildIsAnsweredNotWritten) {
  const std::string request = FilenamePayload(4, 1000, "repeat");
  Client c(server_.port());
  Open(&c, "repeat");
  c.SendToChild(MakePDU(0, FLAG_FNAME, request));
  ASSERT_TRUE(c.ExpectReply(0, FLAG_FNAME_RESP, 0));
  const std::string others[] = {
      FilenamePayload(4, 1000, "repeaT"),
      FilenamePayload(5, 1000, "repeat"),
      request + std::string(1, '\0'),
      request.substr(0, request.size() - 1),
  };
  std::string want;
  uint32_t n = 0;
  for (const std::string &payload : others) {
    SCOPED_TRACE(n);
    c.SendData(n, payload, FLAG_FNAME);
    want += payload;
    n++;
    ASSERT_TRUE(c.ExpectReply(n, FLAG_RR, n));
  }
  c.SendToChild(MakePDU(7, FLAG_FNAME, request));  // mid-transfer too
  ASSERT_TRUE(c.ExpectReply(0, FLAG_FNAME_RESP, 0));
  CloseNormally(&c, n, n + 1);
  EXPECT_EQ(ReadFile(dir_.file("repeat")), want);

  // A child whose file failed to open answers it with its error and stays.
  Client failed(server_.port());
  EXPECT_EQ(Answer(&failed, "nodir/f"), ENOENT);
  failed.SendToChild(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, "nodir/f")));
  ASSERT_TRUE(failed.ExpectReply(0, FLAG_FNAME_RESP, ENOENT));
  failed.SendData(0, DataFor(0));
  EXPECT_TRUE(failed.ExpectReply(1, FLAG_FNAME_RESP, ENOENT));
}

// Stores `n` data PDUs through `c`, whose request was answered, and waits until its child has
// ended. Returns what the file must hold.
std::string StoreAndEnd(Client *c, Server *server, uint32_t n, uint32_t first = 0) {
  std::string want;
  for (uint32_t i = 0; i < n; i++) {
    c->SendData(i, DataFor(first + i));
    EXPECT_TRUE(c->ExpectReply(i + 1, FLAG_RR, i + 1));
    want += DataFor(first + i);
  }
  c->SendToChild(MakePDU(n, FLAG_EOF));
  EXPECT_TRUE(c->ExpectEofAck(n + 1));
  c->SendToChild(MakePDU(n + 1, FLAG_EOF_ACK));
  EXPECT_TRUE(c->ExpectEofAck(n + 2));
  EXPECT_TRUE(WaitChildCount(server->pid(), 0, 5000));
  return want;
}

// The client's request repeated so late that its child has already stored
// the file and ended: no child is started for it, the server's port answers
// EALREADY, and the stored file keeps every byte.
TEST_F(FaultTest, LateRepeatAfterStoredTransferIsNotServed) {
  Client c(server_.port());
  Open(&c, "late");
  const std::string want = StoreAndEnd(&c, &server_, 5);
  ASSERT_EQ(ReadFile(dir_.file("late")), want);
  for (int repeat = 0; repeat < 2; repeat++) {
    c.SendToServer(MakePDU(0, FLAG_FNAME, FilenamePayload(4, 1000, "late")));
  }
  for (int repeat = 0; repeat < 2; repeat++) {
    std::vector<uint8_t> d;
    ASSERT_TRUE(c.peer().Recv(&d, 2000));
    EXPECT_EQ(c.peer().lastPort(), server_.port());
    EXPECT_EQ(d, MakePDU(0, FLAG_FNAME_RESP, std::string("\0\0\0\x72", 4)));  // EALREADY
  }
  EXPECT_TRUE(c.ExpectSilence(500));
  EXPECT_EQ(server_.children().size(), 0u);
  EXPECT_EQ(ReadFile(dir_.file("late")), want);
}

// The same name from another port (or another client) after the first
// transfer ended is a new transfer and is served.
TEST_F(FaultTest, SameNameFromAnotherPortIsServedAfterAStoredTransfer) {
  Client first(server_.port());
  Open(&first, "next");
  StoreAndEnd(&first, &server_, 3);
  Client second(server_.port());
  Open(&second, "next");
  const std::string want = StoreAndEnd(&second, &server_, 2, 10);
  EXPECT_EQ(ReadFile(dir_.file("next")), want);
}

// ---- A file that loses its name ----

// The stored file is removed, has another file renamed over it, or loses
// its folder before the EOF: the EOF is not acknowledged but answered as a
// failed write.
TEST_F(FaultTest, FileThatLostItsNameIsNotStored) {
  struct Case {
    const char *what;
    void (*harm)(const std::string &dir);
  } cases[] = {
      {"removed", [](const std::string &d) { ASSERT_EQ(unlink((d + "/f").c_str()), 0); }},
      {"renamed over",
       [](const std::string &d) {
         WriteFile(d + "/other", "other");
         ASSERT_EQ(rename((d + "/other").c_str(), (d + "/f").c_str()), 0);
       }},
      {"folder removed",
       [](const std::string &d) {
         ASSERT_EQ(unlink((d + "/f").c_str()), 0);
         ASSERT_EQ(rmdir(d.c_str()), 0);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string sub = dir_.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    Client c(server_.port());
    Open(&c, "sub/f");
    c.SendData(0, DataFor(0));
    ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
    k.harm(sub);
    c.SendToChild(MakePDU(1, FLAG_EOF));
    EXPECT_TRUE(c.ExpectReply(2, FLAG_FNAME_RESP, ENOENT));
    EXPECT_TRUE(c.ExpectSilence());
    EXPECT_TRUE(WaitChildCount(server_.pid(), 0, 3000));
    EXPECT_NE(server_.proc().Stderr().find("server: cannot write 'sub/f': " +
                                           std::string(strerror(ENOENT))),
              std::string::npos)
        << server_.proc().Stderr();
    if (FileExists(sub + "/f")) {
      EXPECT_EQ(ReadFile(sub + "/f"), "other");
    }
    unlink((sub + "/f").c_str());
    rmdir(sub.c_str());
  }
}

// A second writer for a name being received is refused with EBUSY, however
// the name is spelled, and the first transfer ends intact.
TEST_F(FaultTest, SecondWriterIsRefusedWithBusy) {
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  Client first(server_.port());
  Open(&first, "sub/shared");
  first.SendData(0, DataFor(0));
  ASSERT_TRUE(first.ExpectReply(1, FLAG_RR, 1));
  for (const char *alias : {"sub/shared", "./sub/shared", "sub//shared"}) {
    SCOPED_TRACE(alias);
    Client other(server_.port());
    EXPECT_EQ(Answer(&other, alias), EBUSY);
  }
  // The refused clients truncated nothing.
  EXPECT_EQ(ReadFile(dir_.file("sub/shared")), DataFor(0));
  first.SendData(1, DataFor(1));
  ASSERT_TRUE(first.ExpectReply(2, FLAG_RR, 2));
  CloseNormally(&first, 2, 3);
  EXPECT_EQ(ReadFile(dir_.file("sub/shared")), DataFor(0) + DataFor(1));

  // Once the first writer has closed the file the name is free again. Its
  // child closes after the last acknowledgement, so a request right behind it
  // may still be refused: ask again for up to two seconds.
  long answer = -1;
  for (int attempt = 0; attempt < 50 && answer != 0; attempt++) {
    if (attempt > 0) usleep(40000);
    Client later(server_.port());
    answer = Answer(&later, "sub/shared");
    if (answer != 0) {
      EXPECT_EQ(answer, EBUSY);
    }
  }
  EXPECT_EQ(answer, 0);
}

// Our client, sending to a name another transfer holds, fails with its
// message and status and leaves the file alone.
TEST_F(FaultTest, ClientToBusyNameFails) {
  Client holder(server_.port());
  Open(&holder, "held");
  holder.SendData(0, DataFor(0));
  ASSERT_TRUE(holder.ExpectReply(1, FLAG_RR, 1));
  TempDir src;
  WriteFile(src.file("mine"), std::string(2000000, 'm'));
  Process client({ClientBin(), "mine", "127.0.0.1", std::to_string(server_.port()), "held"},
                 src.path());
  EXPECT_EQ(client.Wait(20000), 6) << client.Stderr();
  EXPECT_NE(client.Stderr().find(strerror(EBUSY)), std::string::npos) << client.Stderr();
  CloseNormally(&holder, 1, 2);
  EXPECT_EQ(ReadFile(dir_.file("held")), DataFor(0));
}

// ---- Memory ----

// A window as large as the cap allows: the child's reorder buffer is not
// touched before it is used, not even by PDUs far ahead of the window.
TEST_F(FaultTest, LargeWindowIsNotTouchedBeforeUse) {
  const uint32_t window = static_cast<uint32_t>(kMaxBufferBytes / (sizeof(slice_t) + 16));
  Client c(server_.port());
  Open(&c, "wide", window, 16);
  c.SendData(0, "0123456789");
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  // Far ahead: inside the window, at its edge, beyond it and far beyond it.
  // Each costs the same little work, and none is answered while the gap at
  // 1 is open.
  c.SendData(window / 2, "far");
  ASSERT_TRUE(c.ExpectReply(2, FLAG_SREJ, 1));
  for (uint32_t seq : {window, window + 1, 3 * window, 40 * window}) {
    c.SendData(seq, "far");
    ASSERT_TRUE(c.ExpectSilence(100)) << seq;
  }
  c.SendData(0, "0123456789");  // below the gap: answered at once
  ASSERT_TRUE(c.ExpectReply(3, FLAG_RR, 1));
  std::vector<ProcEntry> kids = server_.children();
  ASSERT_EQ(kids.size(), 1u);
  long child = ResidentKiB(kids[0].pid);
  long parent = ResidentKiB(server_.pid());
  ASSERT_GT(child, 0);
  // The buffer is about 64 MiB; the child may hold a few pages of its own.
  EXPECT_LT(child, parent + 8 * 1024) << "child " << child << " KiB, parent " << parent << " KiB";
}

// A server whose children together may hold 1 MiB of reorder buffer.
TEST(ServerBudget, RequestsBeyondTheBudgetAreRefusedWithNoMemory) {
  TempDir dir;
  ServerProcess server(dir.path(), "0", {std::string(kEnvBudget) + "=1"});
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  const uint32_t window = 2000;
  const uint16_t bufferSize = 400;  // 2000 slots of 400 bytes: about 830 KiB
  ASSERT_LT(queue_bytes(window, bufferSize), 1u << 20);
  ASSERT_GT(2 * queue_bytes(window, bufferSize), 1u << 20);

  Client first(server.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(first.Request(window, bufferSize, "one", &resp));
  EXPECT_EQ(Payload32(resp), 0u);
  struct Case {
    const char *what;
    uint32_t window;
    uint16_t bufferSize;
    uint32_t err;
  } cases[] = {
      {"a second of the same size", window, bufferSize, ENOMEM},
      {"a small one still fits", 16, 100, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client other(server.port());
    ASSERT_TRUE(other.Request(k.window, k.bufferSize, std::string("x-") + k.what, &resp));
    EXPECT_EQ(Payload32(resp), k.err);
    if (k.err != 0) {
      EXPECT_EQ(other.childPort(), server.port()) << "refused by the server itself";
      EXPECT_FALSE(FileExists(dir.file(std::string("x-") + k.what)));
    }
  }
  // The first ends: its grant is returned and a second large one fits.
  first.SendToChild(MakePDU(0, FLAG_EOF));
  ASSERT_TRUE(first.ExpectEofAck(1));
  first.SendToChild(MakePDU(1, FLAG_EOF_ACK));
  ASSERT_TRUE(first.ExpectEofAck(2));
  auto deadline = Clock::now() + std::chrono::seconds(3);
  uint32_t err = ENOMEM;
  while (err == ENOMEM && Clock::now() < deadline) {
    Client retry(server.port());
    ASSERT_TRUE(retry.Request(window, bufferSize, "two", &resp));
    err = Payload32(resp);
    if (err == ENOMEM) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(err, 0u);
  for (const ProcEntry &k : ChildrenOf(server.proc().pid())) kill(k.pid, SIGKILL);
  EXPECT_TRUE(WaitChildCount(server.proc().pid(), 0, 3000));
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

// Our client meets a server that has no child to spare for its address
// (a share of 1 here): it asks again once a second and is served once a slot
// frees; when none frees within its time, it fails with its refusal status.
TEST(ServerShare, ClientRetriesWhileServerIsBusy) {
  TempDir dir;
  ServerProcess server(dir.path(), "0", {std::string(kEnvPerAddress) + "=1"});
  ASSERT_GT(server.port(), 0) << server.proc().Stderr();
  ChildKiller killChildren{server.proc().pid()};
  TempDir src;
  WriteFile(src.file("small"), "a small file");

  Client holder(server.port());  // ::1, like the clients below
  std::vector<uint8_t> resp;
  ASSERT_TRUE(holder.Request(4, 100, "held", &resp));
  ASSERT_EQ(Payload32(resp), 0u);

  // Never freed: the client gives up after its two seconds.
  Process gaveUp({ClientBin(), "-t", "2", "small", "::1", std::to_string(server.port()), "a"},
                 src.path());
  ASSERT_EQ(gaveUp.Wait(15000), 6) << gaveUp.Stderr();
  EXPECT_NE(gaveUp.Stderr().find("stayed busy"), std::string::npos) << gaveUp.Stderr();
  EXPECT_NE(gaveUp.Stderr().find(strerror(EAGAIN)), std::string::npos) << gaveUp.Stderr();
  EXPECT_FALSE(FileExists(dir.file("a")));

  // Freed while the client keeps asking: it is served.
  Process served({ClientBin(), "small", "::1", std::to_string(server.port()), "b"}, src.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  holder.SendToChild(MakePDU(0, FLAG_EOF));
  ASSERT_TRUE(holder.ExpectEofAck(1));
  holder.SendToChild(MakePDU(1, FLAG_EOF_ACK));
  ASSERT_TRUE(holder.ExpectEofAck(2));
  ASSERT_EQ(served.Wait(15000), 0) << served.Stderr();
  EXPECT_EQ(ReadFile(dir.file("b")), "a small file");
  EXPECT_TRUE(NoSanitizerReport(server.proc().Stderr()));
}

// ---- Standard error that is a closed pipe ----

// The server with standard error a pipe whose reading end is closed before
// it starts: every trace line fails with EPIPE. Killed (with its children)
// on destruction.
class ServerOnClosedPipe {
 public:
  explicit ServerOnClosedPipe(const std::string &dir) : outPath_(dir + "/.stdout.pipe") {
    int fds[2];
    if (pipe(fds) != 0) return;
    close(fds[0]);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(fds[1], 2);
      close(out);
      close(fds[1]);
      execl(ServerBin().c_str(), ServerBin().c_str(), "0", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    const std::string marker = "Server using Port #: ";
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && Clock::now() < deadline && Alive()) {
      std::string out = ReadFile(outPath_);
      if (out.find(marker) != std::string::npos) {
        port_ = atoi(out.c_str() + out.find(marker) + marker.size());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ServerOnClosedPipe() {
    if (pid_ <= 0) return;
    for (const ProcEntry &c : ChildrenOf(pid_)) kill(c.pid, SIGKILL);
    WaitChildCount(pid_, 0, 2000);
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerOnClosedPipe(const ServerOnClosedPipe &) = delete;
  ServerOnClosedPipe &operator=(const ServerOnClosedPipe &) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // False once the server has ended; records how.
  bool Alive() {
    if (ended_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    ended_ = true;
    status_ = st;
    return false;
  }
  std::string How() const {
    if (!ended_) return "running";
    if (WIFSIGNALED(status_)) return std::string("killed by ") + strsignal(WTERMSIG(status_));
    return "exited with " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  std::string outPath_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ended_ = false;
  int status_ = 0;
};

TEST(ServerStderr, ClosedPipeLosesTraceAndServerGoesOn) {
  TempDir dir;
  ServerOnClosedPipe server(dir.path());
  ASSERT_GT(server.port(), 0) << "no port line; the server " << server.How();
  // Junk is traced (and fails to be written); so is a whole transfer, in the
  // parent and in its child.
  UdpPeer junk;
  junk.SendTo(server.port(), std::vector<uint8_t>{0x01});
  Client c(server.port());
  std::vector<uint8_t> resp;
  ASSERT_TRUE(c.Request(4, 100, "traced", &resp)) << "the server " << server.How();
  ASSERT_EQ(Payload32(resp), 0u);
  c.SendData(0, "through a broken pipe");
  ASSERT_TRUE(c.ExpectReply(1, FLAG_RR, 1));
  c.SendToChild(MakePDU(1, FLAG_EOF));
  ASSERT_TRUE(c.ExpectEofAck(2));
  c.SendToChild(MakePDU(2, FLAG_EOF_ACK));
  ASSERT_TRUE(c.ExpectEofAck(3));
  EXPECT_TRUE(WaitChildCount(server.pid(), 0, 3000));
  EXPECT_EQ(ReadFile(dir.file("traced")), "through a broken pipe");
  EXPECT_TRUE(server.Alive()) << "the server " << server.How();
}

}  // namespace
}  // namespace vxtest
