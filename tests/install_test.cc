// Installs this build into a temporary ~/.local, as the README does, and uses
// it as a project outside this tree would: checks what is installed
// (programs, libraries, exactly the public headers, the dissector where
// Wireshark finds it), that libvornex.so carries its SONAME and exports only
// the call interface, builds tests/outside with the CMake package (static and
// shared, and a program that defines the library's internal names for
// itself), builds the README's C example from a C-only CMake project and with
// pkg-config, and a C++ program with pkg-config, and runs them all without
// LD_LIBRARY_PATH: programs that link libvornex.so find it by their run path.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checksum.h"
#include "testutil.h"

namespace {

using vxtest::FileExists;
using vxtest::FindInPath;
using vxtest::Process;
using vxtest::ReadFile;
using vxtest::TempDir;

const int kInstallWaitMs = 60000;
const int kBuildWaitMs = 120000;
const int kRunWaitMs = 10000;

// The trace lines of the outside program's one datagram: an RR with
// sequence number 1 asking for data PDU 3, sent and received back.
const char kInitLine[] = "Send Err-INIT ErrRate: 0.00 Drop: N Flip: N Rand: N Debug: Y\n";
const char kSendLine[] = "SEND MSG#   1 SEQ#   1 LEN   11 FLAGS  5   -RR #:      3";
const char kRecvLine[] = "RECV          SEQ#   1 LEN   11 FLAGS  5   -RR #:      3\n";

// An empty LD_LIBRARY_PATH: the loader searches only the run path and the
// system's folders.
const char kNoLibraryPath[] = "LD_LIBRARY_PATH=";

std::string OutsideSource() { return std::string(VORNEX_SOURCE_DIR) + "/tests/outside"; }

// The names of the regular files and links under `dir`, relative to it.
void ListFiles(const std::string &dir, const std::string &rel, std::set<std::string> *out) {
  DIR *d = opendir((dir + "/" + rel).c_str());
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    if (e->d_type == DT_DIR) {
      ListFiles(dir, sub, out);
    } else {
      out->insert(sub);
    }
  }
  closedir(d);
}

// The text of the fenced block that follows the first line starting with
// `opener` after `from` in `text` ("" when there is none).
std::string FencedBlock(const std::string &text, const std::string &from,
                        const std::string &opener) {
  size_t at = text.find(from);
  if (at == std::string::npos) return "";
  at = text.find("\n" + opener + "\n", at);
  if (at == std::string::npos) return "";
  at += opener.size() + 2;
  size_t end = text.find("\n```\n", at - 1);
  if (end == std::string::npos) return "";
  return text.substr(at, end + 1 - at);
}

// The documents (docs/NAME.md) that a manual page's text names.
std::set<std::string> NamedDocs(const std::string &page) {
  std::set<std::string> docs;
  for (size_t at = page.find("docs/"); at != std::string::npos; at = page.find("docs/", at + 1)) {
    size_t end = page.find(".md", at);
    if (end == std::string::npos) break;
    std::string name = page.substr(at + 5, end + 3 - at - 5);
    if (name.find_first_of(" \n/") == std::string::npos) docs.insert(name);
  }
  return docs;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.file("home/.local");
    Process install({VORNEX_CMAKE_COMMAND, "--install", VORNEX_BIN_DIR, "--prefix", prefix_},
                    dir_.path());
    ASSERT_EQ(0, install.Wait(kInstallWaitMs)) << install.Stdout() << install.Stderr();
  }

  std::string Installed(const std::string &relative) const { return prefix_ + "/" + relative; }
  std::string LibDir() const { return Installed(VORNEX_INSTALL_LIBDIR); }

  // Runs a command to its end; fails the test on a non-zero status. Returns
  // its standard output.
  std::string Run(const std::vector<std::string> &argv, int waitMs,
                  const std::vector<std::string> &env = {}) {
    Process p(argv, dir_.path(), env);
    int status = p.Wait(waitMs);
    EXPECT_EQ(0, status) << argv[0] << (status < 0 ? " timed out\n" : " failed\n") << p.Stdout()
                         << p.Stderr();
    return p.Stdout();
  }

  // Runs a program built against the prefix and checks the library traced
  // its datagram.
  void ExpectTracedRun(const std::string &program) {
    ASSERT_TRUE(FileExists(program)) << program;
    Process run({program}, dir_.path(), {kNoLibraryPath});
    ASSERT_EQ(0, run.Wait(kRunWaitMs)) << program << "\n" << run.Stderr();
    std::string err = run.Stderr();
    EXPECT_NE(std::string::npos, err.find(kInitLine)) << err;
    EXPECT_NE(std::string::npos, err.find(kSendLine)) << err;
    EXPECT_NE(std::string::npos, err.find(kRecvLine)) << err;
    EXPECT_EQ(std::string::npos, err.find("Corrupted")) << err;
  }

  // The shared libraries `program` needs, from readelf's dynamic section.
  std::string Needed(const std::string &program) {
    if (FindInPath("readelf").empty()) return "";
    return Run({FindInPath("readelf"), "-d", program}, kRunWaitMs);
  }

  void ExpectReadmeRun(const std::string &program, const std::string &expected);
  std::string ReadmeExample();

  TempDir dir_;
  std::string prefix_;
};

TEST_F(InstallTest, InstallsProgramsLibrariesAndExactlyThePublicHeaders) {
  const std::string lib = VORNEX_INSTALL_LIBDIR;
  std::vector<std::string> files = {
      "bin/vornex-server",
      lib + "/libvornex.a",
      lib + "/libvornex.so",
      lib + "/libvornex.so.0",
      lib + "/cmake/vornex/vornexConfig.cmake",
      lib + "/cmake/vornex/vornexConfigVersion.cmake",
      lib + "/cmake/vornex/vornexTargets.cmake",
      lib + "/pkgconfig/vornex.pc",
      lib + "/pkgconfig/vornex-static.pc",
      lib + "/wireshark/plugins/vornex.lua",
      "share/doc/vornex/json.md",
      "share/doc/vornex/events.md",
  };
  std::vector<std::string> programs = {"bin/vornex-server"};
  if (FileExists(vxtest::ClientBin())) programs.push_back("bin/vornex-client");
  if (FileExists(vxtest::BinDir() + "/preload/vornex-run")) programs.push_back("bin/vornex-run");
  if (FileExists(std::string(VORNEX_SOURCE_DIR) + "/plot/vornex-plot")) {
    programs.push_back("bin/vornex-plot");
  }
  if (FileExists(std::string(VORNEX_SOURCE_DIR) + "/check/vornex-check")) {
    programs.push_back("bin/vornex-check");
  }
  if (FileExists(vxtest::BinDir() + "/proxy/vornex-proxy")) programs.push_back("bin/vornex-proxy");
  if (FileExists(vxtest::BinDir() + "/ctl/vornex-ctl")) programs.push_back("bin/vornex-ctl");
  if (FileExists(vxtest::BinDir() + "/link/vornex-link")) programs.push_back("bin/vornex-link");
  if (FileExists(vxtest::BinDir() + "/sim/vornex-sim")) programs.push_back("bin/vornex-sim");
  for (const std::string &p : programs) {
    files.push_back(p);
    // Its manual page.
    files.push_back("share/man/man1/" + p.substr(4) + ".1");
  }
  for (const std::string &f : files) EXPECT_TRUE(FileExists(Installed(f))) << f;
  for (const std::string &p : programs) EXPECT_EQ(0, access(Installed(p).c_str(), X_OK)) << p;
  // The build tree's generic names stay out of bin/.
  EXPECT_FALSE(FileExists(Installed("bin/server")));
  EXPECT_FALSE(FileExists(Installed("bin/client")));

  // Every document a manual page names is installed with it.
  std::set<std::string> pages;
  ListFiles(Installed("share/man/man1"), "", &pages);
  int named = 0;
  for (const std::string &page : pages) {
    for (const std::string &doc : NamedDocs(ReadFile(Installed("share/man/man1/" + page)))) {
      named++;
      EXPECT_TRUE(FileExists(Installed("share/doc/vornex/" + doc))) << page << " names " << doc;
    }
  }
  EXPECT_GT(named, 0);

  std::set<std::string> headers;
  ListFiles(Installed("include"), "", &headers);
  EXPECT_EQ((std::set<std::string>{"libvornex/checksum.h", "libvornex/vornex.h",
                                   "libvornex/vornex_pdu.h"}),
            headers);
}

TEST_F(InstallTest, SharedLibraryCarriesItsSonameAndExportsOnlyTheInterface) {
  std::string nm = FindInPath("nm");
  if (nm.empty() || FindInPath("readelf").empty()) GTEST_SKIP() << "binutils are not installed";
  std::string so = LibDir() + "/libvornex.so";
  EXPECT_NE(std::string::npos, Needed(so).find("Library soname: [libvornex.so.0]"));

  std::string out = Run({nm, "-D", "--defined-only", so}, kRunWaitMs);
  std::set<std::string> exported;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    if (type == "A") continue;  // the version node itself
    exported.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(
      (std::set<std::string>{"bindMod", "forkMod", "in_cksum", "recvErr", "recvfromErr",
                             "selectMod", "sendErr", "sendErr_init", "sendtoErr", "socketMod"}),
      exported)
      << out;
}

TEST_F(InstallTest, OutsideProgramsBuildWithTheCMakePackageStaticAndShared) {
  std::string build = dir_.file("outside-cmake");
  Run({VORNEX_CMAKE_COMMAND, "-S", OutsideSource(), "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix_,
       "-DCMAKE_CXX_COMPILER=" VORNEX_CXX_COMPILER},
      kBuildWaitMs);
  Run({VORNEX_CMAKE_COMMAND, "--build", build}, kBuildWaitMs);
  ASSERT_FALSE(HasFailure());

  ExpectTracedRun(build + "/outside");
  ExpectTracedRun(build + "/outside_shared");
  // The one that defines the library's internal names linked in both ways
  // and found the library keeping to its own.
  ExpectTracedRun(build + "/own_names");
  ExpectTracedRun(build + "/own_names_shared");

  if (!FindInPath("readelf").empty()) {
    EXPECT_EQ(std::string::npos, Needed(build + "/outside").find("libvornex"));
    EXPECT_NE(std::string::npos,
              Needed(build + "/outside_shared").find("Shared library: [libvornex.so.0]"));
  }
}

TEST_F(InstallTest, OutsideProgramBuildsWithPkgConfig) {
  if (FindInPath("pkg-config").empty()) GTEST_SKIP() << "pkg-config is not installed";
  std::string program = dir_.file("outside-pc");
  std::string command = "exec '" VORNEX_CXX_COMPILER "' -std=c++17 -o '" + program + "' '" +
                        OutsideSource() + "/main.cpp' $(pkg-config --cflags --libs vornex)";
  Run({"/bin/sh", "-c", command}, kBuildWaitMs, {"PKG_CONFIG_PATH=" + LibDir() + "/pkgconfig"});
  ASSERT_FALSE(HasFailure());
  ExpectTracedRun(program);
  if (!FindInPath("readelf").empty()) {
    EXPECT_NE(std::string::npos, Needed(program).find("Library runpath: [")) << Needed(program);
  }
}

// The README's example, taken from README.md as it stands, is a C program:
// built with the C compiler and pkg-config, against the shared library
// (vornex) and the static one (vornex-static), it sends its four PDUs to a
// port of ours and prints exactly the trace the README shows.
TEST_F(InstallTest, ReadmeExampleBuildsAsCWithPkgConfigAndPrintsWhatTheReadmeSays) {
  std::string cc = FindInPath("cc");
  if (FindInPath("pkg-config").empty() || cc.empty()) {
    GTEST_SKIP() << "pkg-config or a C compiler is not installed";
  }
  std::string expected = ReadmeExample();
  ASSERT_FALSE(HasFailure());
  for (const char *pc : {"vornex", "vornex-static"}) {
    const std::string package = pc;
    SCOPED_TRACE(package);
    std::string program = dir_.file("example-" + package);
    std::string command = "exec '" + cc + "' -std=c99 -Wall -Wextra -pedantic -Werror -o '" +
                          program + "' '" + dir_.file("example.c") +
                          "' $(pkg-config --cflags --libs " + package + ")";
    Run({"/bin/sh", "-c", command}, kBuildWaitMs, {"PKG_CONFIG_PATH=" + LibDir() + "/pkgconfig"});
    ASSERT_FALSE(HasFailure());
    if (!FindInPath("readelf").empty()) {
      EXPECT_EQ(package == "vornex",
                Needed(program).find("Shared library: [libvornex.so.0]") != std::string::npos);
    }
    ExpectReadmeRun(program, expected);
  }
}

// The same example from a project that enables only C: vornex::vornex brings
// the C++ run-time with it, vornex::vornex_shared its run path, which the
// installed program keeps.
TEST_F(InstallTest, ReadmeExampleBuildsFromACOnlyCMakeProjectAndRunsInstalled) {
  std::string cc = FindInPath("cc");
  if (cc.empty()) GTEST_SKIP() << "a C compiler is not installed";
  std::string expected = ReadmeExample();
  ASSERT_FALSE(HasFailure());
  std::string build = dir_.file("outside-c");
  std::string installed = dir_.file("outside-c-installed");
  Run({VORNEX_CMAKE_COMMAND, "-S", OutsideSource() + "/c", "-B", build,
       "-DCMAKE_PREFIX_PATH=" + prefix_, "-DCMAKE_C_COMPILER=" + cc,
       "-DEXAMPLE_SOURCE=" + dir_.file("example.c"), "-DCMAKE_INSTALL_PREFIX=" + installed},
      kBuildWaitMs);
  Run({VORNEX_CMAKE_COMMAND, "--build", build}, kBuildWaitMs);
  Run({VORNEX_CMAKE_COMMAND, "--install", build}, kBuildWaitMs);
  ASSERT_FALSE(HasFailure());
  for (const char *name : {"example", "example_shared"}) {
    SCOPED_TRACE(name);
    ExpectReadmeRun(installed + "/bin/" + name, expected);
  }
}

// The user's own Lua plugin folder of Wireshark is ~/.local/lib/wireshark/
// plugins: tshark finds the installed dissector there by itself.
TEST_F(InstallTest, TsharkFindsTheInstalledDissector) {
  std::string tshark = FindInPath("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  std::string plugins = Run({tshark, "-G", "plugins"}, kRunWaitMs, {"HOME=" + dir_.file("home")});
  EXPECT_NE(std::string::npos,
            plugins.find(Installed(VORNEX_INSTALL_LIBDIR "/wireshark/plugins/vornex.lua")))
      << plugins;
}

// The installed vornex-plot reads a capture with the installed dissector,
// found from its own place (its HOME for tshark is empty of plugins).
TEST_F(InstallTest, InstalledPlotReadsACapture) {
  if (FindInPath("tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  if (!FileExists(Installed("bin/vornex-plot"))) GTEST_SKIP() << "vornex-plot is not installed";
  std::string capture = dir_.file("sample.pcap");
  Run({vxtest::TestProg("pcapwriter"), capture, "--sample"}, kRunWaitMs);
  std::string summary =
      Run({Installed("bin/vornex-plot"), "--summary", "-o", dir_.file("sample.html"), capture},
          kBuildWaitMs, {"HOME=" + dir_.file("nohome")});
  // The sample transfer: six data PDUs, ten datagrams from the client, one of
  // them garbled.
  EXPECT_NE(std::string::npos, summary.find("\"pdus\": 6,")) << summary;
  EXPECT_NE(std::string::npos, summary.find("\"sent_c2s\": 10,")) << summary;
  EXPECT_NE(std::string::npos, summary.find("\"corrupted_c2s\": 1,")) << summary;
  EXPECT_TRUE(FileExists(dir_.file("sample.html")));
}

TEST_F(InstallTest, InstalledCheckFindsTheInstalledProgramsAndPassesOurServer) {
  if (!FileExists(Installed("bin/vornex-check"))) GTEST_SKIP() << "vornex-check is not installed";
  // Started by its link in bin/, from a folder with no build tree beside it:
  // the programs it runs are the installed ones.
  std::string out = Run({Installed("bin/vornex-check"), "server", "--case", "data.srej_lowest",
                         "--", Installed("bin/vornex-server")},
                        kBuildWaitMs, {"HOME=" + dir_.file("nohome"), "VORNEX_BIN_DIR="});
  EXPECT_NE(std::string::npos, out.find("1 of 1 case passed")) << out;
}

// Writes the README's C example to example.c and returns the trace the
// README shows for it.
std::string InstallTest::ReadmeExample() {
  std::string readme = ReadFile(std::string(VORNEX_SOURCE_DIR) + "/README.md");
  std::string source = FencedBlock(readme, "## Using the library", "```c");
  std::string expected = FencedBlock(readme, "it prints on", "```");
  EXPECT_NE(std::string::npos, source.find("int main(")) << source;
  EXPECT_NE(std::string::npos, expected.find("Send Err-INIT")) << expected;
  vxtest::WriteFile(dir_.file("example.c"), source);
  return expected;
}

// Runs the README's example toward a port of ours: its standard error must
// be `expected`, and the datagrams must arrive.
void InstallTest::ExpectReadmeRun(const std::string &program, const std::string &expected) {
  vxtest::UdpPeer peer(false);
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(0, bind(peer.fd(), reinterpret_cast<sockaddr *>(&a), sizeof(a)));
  ASSERT_EQ(0, getsockname(peer.fd(), reinterpret_cast<sockaddr *>(&a), &len));

  Process run({program, std::to_string(ntohs(a.sin_port))}, dir_.path(), {kNoLibraryPath});
  ASSERT_EQ(0, run.Wait(kRunWaitMs)) << run.Stderr();
  EXPECT_EQ(expected, run.Stderr());

  // Seed 10 at rate 0.5 drops none of the four and garbles the third.
  int valid = 0;
  int received = 0;
  std::vector<uint8_t> d;
  while (received < 8 && peer.Recv(&d, 500)) {
    received++;
    if (d.size() == 12 && in_cksum(d.data(), 12) == 0) valid++;
  }
  EXPECT_EQ(4, received);
  EXPECT_EQ(3, valid);
}

}  // namespace
