// Installs this build into a temporary prefix, then builds the program in
// tests/outside against the installed tree, once with its CMake package and
// once with pkg-config, and runs it: its datagrams must be traced by the
// library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using vxtest::FileExists;
using vxtest::FindInPath;
using vxtest::Process;
using vxtest::TempDir;

const int kInstallWaitMs = 60000;
const int kBuildWaitMs = 120000;
const int kRunWaitMs = 10000;

// The trace lines of the outside program's one datagram: an RR with
// sequence number 1 asking for data PDU 3, sent and received back.
const char kInitLine[] = "Send Err-INIT ErrRate: 0.00 Drop: N Flip: N Rand: N Debug: Y\n";
const char kSendLine[] = "SEND MSG#   1 SEQ#   1 LEN   11 FLAGS  5   -RR #:      3";
const char kRecvLine[] = "RECV          SEQ#   1 LEN   11 FLAGS  5   -RR #:      3\n";

std::string OutsideSource() { return std::string(VORNEX_SOURCE_DIR) + "/tests/outside"; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.file("prefix");
    Process install({VORNEX_CMAKE_COMMAND, "--install", VORNEX_BIN_DIR, "--prefix", prefix_},
                    dir_.path());
    ASSERT_EQ(0, install.Wait(kInstallWaitMs)) << install.Stdout() << install.Stderr();
  }

  std::string Installed(const std::string &relative) const { return prefix_ + "/" + relative; }
  std::string LibDir() const { return Installed(VORNEX_INSTALL_LIBDIR); }

  // Runs a command to its end; fails the test on a non-zero status.
  void Run(const std::vector<std::string> &argv, int waitMs,
           const std::vector<std::string> &env = {}) {
    Process p(argv, dir_.path(), env);
    int status = p.Wait(waitMs);
    ASSERT_EQ(0, status) << argv[0] << (status < 0 ? " timed out\n" : " failed\n") << p.Stdout()
                         << p.Stderr();
  }

  // Runs the outside program and checks the library traced its datagram.
  void ExpectTracedRun(const std::string &program) {
    ASSERT_TRUE(FileExists(program)) << program;
    Process run({program}, dir_.path());
    ASSERT_EQ(0, run.Wait(kRunWaitMs)) << run.Stderr();
    std::string err = run.Stderr();
    EXPECT_NE(std::string::npos, err.find(kInitLine)) << err;
    EXPECT_NE(std::string::npos, err.find(kSendLine)) << err;
    EXPECT_NE(std::string::npos, err.find(kRecvLine)) << err;
    EXPECT_EQ(std::string::npos, err.find("Corrupted")) << err;
  }

  TempDir dir_;
  std::string prefix_;
};

TEST_F(InstallTest, InstallsProgramsLibraryHeadersAndPackages) {
  std::vector<std::string> files = {
      "bin/server",
      std::string(VORNEX_INSTALL_LIBDIR) + "/libvornex.a",
      "include/libvornex/vornex.h",
      "include/libvornex/checksum.h",
      "include/libvornex/MsgEvents/IMsgEvent.h",
      std::string(VORNEX_INSTALL_LIBDIR) + "/cmake/vornex/vornexConfig.cmake",
      std::string(VORNEX_INSTALL_LIBDIR) + "/cmake/vornex/vornexConfigVersion.cmake",
      std::string(VORNEX_INSTALL_LIBDIR) + "/cmake/vornex/vornexTargets.cmake",
      std::string(VORNEX_INSTALL_LIBDIR) + "/pkgconfig/vornex.pc",
      "share/vornex/wireshark/vornex.lua",
  };
  if (FileExists(vxtest::ClientBin())) files.push_back("bin/client");
  for (const std::string &f : files) EXPECT_TRUE(FileExists(Installed(f))) << f;
  EXPECT_EQ(0, access(Installed("bin/server").c_str(), X_OK));
}

TEST_F(InstallTest, OutsideProgramBuildsWithTheCMakePackage) {
  std::string build = dir_.file("outside-cmake");
  ASSERT_NO_FATAL_FAILURE(
      Run({VORNEX_CMAKE_COMMAND, "-S", OutsideSource(), "-B", build,
           "-DCMAKE_PREFIX_PATH=" + prefix_, "-DCMAKE_CXX_COMPILER=" VORNEX_CXX_COMPILER},
          kBuildWaitMs));
  ASSERT_NO_FATAL_FAILURE(Run({VORNEX_CMAKE_COMMAND, "--build", build}, kBuildWaitMs));
  ExpectTracedRun(build + "/outside");
}

TEST_F(InstallTest, OutsideProgramBuildsWithPkgConfig) {
  if (FindInPath("pkg-config").empty()) GTEST_SKIP() << "pkg-config is not installed";
  std::string program = dir_.file("outside-pc");
  std::string command = "exec '" VORNEX_CXX_COMPILER "' -std=c++17 -o '" + program + "' '" +
                        OutsideSource() + "/main.cpp' $(pkg-config --cflags --libs vornex)";
  ASSERT_NO_FATAL_FAILURE(Run({"/bin/sh", "-c", command}, kBuildWaitMs,
                              {"PKG_CONFIG_PATH=" + LibDir() + "/pkgconfig"}));
  ExpectTracedRun(program);
}

}  // namespace
