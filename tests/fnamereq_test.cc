// File-name requests: the checks on window, buffer size and name length,
// and opening the named file beneath the working directory only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "receiver.h"
#include "testutil.h"

namespace {

using vxtest::FilenamePayload;
using vxtest::TempDir;

// Drives parseFilenameRequest through a table of request payloads, and openBeneath against real
// temporary folders. A row with answered false expects no reply, so its other fields go unchecked.
// With answered true, a non-zero err is the only thing compared, while err 0 also requires the
// name, window and buffer size to come back as sent. The openBeneath tests share a fixture that
// rebuilds its folders and links for each test, and they check both the error number and what is
// left on disk.
struct ParseCase {
  const char *what;
  std::string payload;
  bool answered;     // parseFilenameRequest's result
  uint32_t err;      // the error number to answer with
  std::string name;  // the name accepted, when err is 0
};

TEST(ParseFilenameRequest, Table) {
  const std::string n100(100, 'n');
  // One slot more than this overruns the cap with the slot array alone, so even 1-byte buffers
  // must be refused.
  const uint32_t slotLimit = static_cast<uint32_t>(kMaxBufferBytes / sizeof(slice_t));
  // The cap covers the slot array and the storage together.
  const uint32_t kiLimit = static_cast<uint32_t>(kMaxBufferBytes / (sizeof(slice_t) + 1024));
  // 65536 buffers of 1024 bytes are exactly 67108864 bytes, 64 MiB, so that row fails only because
  // the slot array is added on top. Payloads and names holding zero bytes need an explicit length,
  // or the string would end at the first zero.
  const ParseCase cases[] = {
      {"no name", FilenamePayload(4, 100, ""), false, 0, ""},
      {"short", std::string("\0\0\0", 3), false, 0, ""},
      {"plain", FilenamePayload(10, 1000, "out.bin"), true, 0, "out.bin"},
      {"trailing zero", FilenamePayload(10, 1000, std::string("out.bin\0", 8)), true, 0, "out.bin"},
      {"window 0", FilenamePayload(0, 1000, "a"), true, EINVAL, ""},
      {"window 0, no size", FilenamePayload(0, 0, "a"), true, EINVAL, ""},
      {"64 MiB with the slot array", FilenamePayload(kiLimit, 1024, "a"), true, 0, "a"},
      {"over 64 MiB with the slot array", FilenamePayload(kiLimit + 1, 1024, "a"), true, ENOMEM,
       ""},
      {"64 MiB of storage alone", FilenamePayload(65536, 1024, "a"), true, ENOMEM, ""},
      {"huge window", FilenamePayload(0xFFFFFFFFu, 1400, "a"), true, ENOMEM, ""},
      {"slot array over 64 MiB", FilenamePayload(slotLimit + 1, 1, "a"), true, ENOMEM, ""},
      {"name of 100", FilenamePayload(4, 100, n100), true, 0, n100},
      {"name of 100 and zero", FilenamePayload(4, 100, n100 + std::string(1, '\0')), true, 0, n100},
      {"name of 101", FilenamePayload(4, 100, n100 + "x"), true, ENAMETOOLONG, ""},
      {"name of 101 and zero", FilenamePayload(4, 100, n100 + "x" + std::string(1, '\0')), true,
       ENAMETOOLONG, ""},
      {"name of 1394", FilenamePayload(4, 100, std::string(1394, 'y')), true, ENAMETOOLONG, ""},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy, so that a read past the payload is caught.
    std::vector<uint8_t> payload(c.payload.begin(), c.payload.end());
    fnameRequest_t req;
    // Non-zero filler makes a field the parser forgot to set differ from the expected value, where
    // zeroed memory could pass for err 0 or an empty name.
    memset(&req, 0x5A, sizeof(req));
    bool answered = parseFilenameRequest(payload.data(), static_cast<int>(payload.size()), &req);
    EXPECT_EQ(c.answered, answered);
    if (!c.answered) continue;
    EXPECT_EQ(c.err, req.err);
    if (c.err == 0) {
      EXPECT_EQ(c.name, std::string(req.name));
      // The window is the first four payload bytes and the buffer size the next two, both
      // big-endian, so the expected numbers are read back from the payload.
      EXPECT_EQ(DecodeFixed32BE(payload.data()), req.windowSize);
      EXPECT_EQ(DecodeFixed16BE(payload.data() + 4), req.bufferSize);
    }
  }
}

// A working directory with a subfolder, a folder outside it, and links.
class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(work_.path().empty());
    ASSERT_FALSE(outside_.path().empty());
    ASSERT_EQ(0, mkdir(work_.file("sub").c_str(), 0700));
    ASSERT_EQ(0, symlink(outside_.path().c_str(), work_.file("out").c_str()));
    // The target is never created, so an open that followed the link would create it and be
    // noticed. The dangling link below works the same way.
    ASSERT_EQ(0, symlink((outside_.path() + "/victim").c_str(), work_.file("abslink").c_str()));
    ASSERT_EQ(0, symlink("../escaped", work_.file("dangling").c_str()));
    ASSERT_EQ(0, symlink("sub", work_.file("in").c_str()));
    dirfd_ = open(work_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd_, 0);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the check for a descriptor that was
  // never opened.
  void TearDown() override {
    if (dirfd_ >= 0) close(dirfd_);
  }

  // Opens `name`; returns 0 or the error number.
  int Open(const std::string &name) {
    // Cleared first, so that a failure that sets no errno comes back as -1 and not as a stale
    // number.
    errno = 0;
    int fd = openBeneath(dirfd_, name.c_str());
    if (fd < 0) return errno != 0 ? errno : -1;
    close(fd);
    return 0;
  }

  TempDir work_;
  TempDir outside_;
  int dirfd_ = -1;
};

TEST_F(OpenBeneathTest, NamesInsideWork) {
  for (const char *name : {"plain.txt", "sub/x.bin", "in/y.bin", "a..b", "./dot.txt"}) {
    EXPECT_EQ(0, Open(name)) << name;
  }
  EXPECT_TRUE(vxtest::FileExists(work_.file("plain.txt")));
  EXPECT_TRUE(vxtest::FileExists(work_.file("sub/x.bin")));
  EXPECT_TRUE(vxtest::FileExists(work_.file("sub/y.bin")));
}

TEST_F(OpenBeneathTest, NewFileHasMode0700) {
  // The mask can only be read by setting it, so it is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(0, Open("m.bin"));
  struct stat st;
  ASSERT_EQ(0, stat(work_.file("m.bin").c_str(), &st));
  EXPECT_EQ(0700u & ~mask, st.st_mode & 0777u);
}

TEST_F(OpenBeneathTest, ExistingFileIsTruncated) {
  vxtest::WriteFile(work_.file("old.txt"), "previous contents");
  ASSERT_EQ(0, Open("old.txt"));
  EXPECT_EQ("", vxtest::ReadFile(work_.file("old.txt")));
}

TEST_F(OpenBeneathTest, MissingFolder) { EXPECT_EQ(ENOENT, Open("nodir/x")); }

TEST_F(OpenBeneathTest, NamesLeavingWorkAreRefused) {
  const std::string absolute = outside_.path() + "/abs.txt";
  // The path sub/../x.txt would end up inside the working directory, yet any parent step is
  // expected to be refused.
  for (const std::string &name :
       {absolute, std::string("../up.txt"), std::string("sub/../x.txt"), std::string(".."),
        std::string("out/x.txt"), std::string("abslink"), std::string("dangling")}) {
    EXPECT_EQ(EACCES, Open(name)) << name;
  }
  // A refusal must also leave nothing behind: these are the places where each followed path would
  // have created a file.
  EXPECT_FALSE(vxtest::FileExists(absolute));
  EXPECT_FALSE(vxtest::FileExists(outside_.file("x.txt")));
  EXPECT_FALSE(vxtest::FileExists(outside_.file("victim")));
  EXPECT_FALSE(vxtest::FileExists(work_.path() + "/../escaped"));
  EXPECT_FALSE(vxtest::FileExists(work_.file("x.txt")));
}

}  // namespace
