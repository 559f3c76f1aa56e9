// openBeneath where the kernel answers openat2 with ENOSYS (older kernels,
// sandboxes, valgrind): a seccomp filter in a forked child makes it so, and
// the walk that takes over must still keep every name beneath the folder.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "receiver.h"
#include "testutil.h"

namespace vxtest {
namespace {

const int kFilterFailed = 200;

// Makes openat2 fail with ENOSYS in this process from now on.
bool DenyOpenat2() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs openBeneath(dir, name) in a child without openat2. Returns 0 when it
// opened the file, else its errno; kFilterFailed when openat2 could not be
// taken away.
int OpenWithoutOpenat2(const std::string &dir, const std::string &name) {
  pid_t pid = fork();
  if (pid == 0) {
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirfd < 0 || !DenyOpenat2()) _exit(kFilterFailed);
    if (syscall(SYS_openat2, dirfd, "probe", nullptr, 0) != -1 || errno != ENOSYS) {
      _exit(kFilterFailed);
    }
    int fd = openBeneath(dirfd, name.c_str());
    _exit(fd >= 0 ? 0 : errno);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class BeneathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside_.path().c_str(), dir_.file("out").c_str()), 0);
    ASSERT_EQ(symlink("sub", dir_.file("in").c_str()), 0);
    WriteFile(outside_.file("target"), "keep");
    ASSERT_EQ(symlink(outside_.file("target").c_str(), dir_.file("link").c_str()), 0);
  }

  TempDir dir_;
  TempDir outside_;
};

TEST_F(BeneathWalkTest, NamesBeneathAreOpened) {
  for (const char *name : {"plain", "sub/inner", "sub/./inner2", "./dot", "sub//twice"}) {
    EXPECT_EQ(OpenWithoutOpenat2(dir_.path(), name), 0) << name;
  }
  EXPECT_TRUE(FileExists(dir_.file("plain")));
  EXPECT_TRUE(FileExists(dir_.file("sub/inner")));
  EXPECT_TRUE(FileExists(dir_.file("sub/inner2")));
  EXPECT_TRUE(FileExists(dir_.file("dot")));
  EXPECT_TRUE(FileExists(dir_.file("sub/twice")));
}

TEST_F(BeneathWalkTest, RefusalsAndFailures) {
  struct Case {
    std::string name;
    int err;
  } cases[] = {
      {"out/escaped", EACCES},  // a directory link that leaves the folder
      {"in/inside", EACCES},    // any link is refused, even one that stays
      {"link", EACCES},         // a final link to a file outside
      {"../up", EACCES},
      {"/abs", EACCES},
      {"missing/x", ENOENT},
      {std::string(300, 'c'), ENAMETOOLONG},
      {"sub/" + std::string(300, 'c') + "/x", ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(OpenWithoutOpenat2(dir_.path(), c.name), c.err) << c.name;
  }
  EXPECT_FALSE(FileExists(outside_.file("escaped")));
  EXPECT_FALSE(FileExists(dir_.file("sub/inside")));
  EXPECT_EQ(ReadFile(outside_.file("target")), "keep");
}

}  // namespace
}  // namespace vxtest
