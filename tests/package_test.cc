// The Debian package that `make package` builds (the package_build test runs
// it into this build's deb/ folder): its file list puts everything where
// Debian looks for it and nothing that starts a service, its control fields
// and changelog carry the project's version, its programs run from a root
// it is unpacked into with dpkg-deb -x (never installed on this machine), its
// pkg-config file builds a program against that root, and lintian, where it
// is installed, finds no error.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "vornex_version.h"

namespace {

using vxtest::FileExists;
using vxtest::FindInPath;
using vxtest::Process;
using vxtest::ReadFile;
using vxtest::TempDir;

// The package_build test runs in the plain tree only (tests/CMakeLists.txt).
const bool kPackageBuilt = VORNEX_PACKAGE_BUILT;
const int kToolWaitMs = 60000;
const int kLintianWaitMs = 540000;
const std::string kLib = "usr/lib/" VORNEX_MULTIARCH;
const char *const kPrograms[] = {"vornex-server", "vornex-client", "vornex-proxy",
                                 "vornex-link",   "vornex-ctl",    "vornex-run",
                                 "vornex-plot",   "vornex-sim",    "vornex-check"};

// The lines of `text`.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The names of the documents in the source tree's docs/ folder, with the
// picture they show.
std::set<std::string> SourceDocs() {
  std::set<std::string> docs = {"sim-curves.png"};
  DIR *d = opendir(VORNEX_SOURCE_DIR "/docs");
  if (d == nullptr) return docs;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) docs.insert(name);
  }
  closedir(d);
  return docs;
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

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPackageBuilt) GTEST_SKIP() << "the package is built and checked in the plain tree";
    if (FindInPath("dpkg-deb").empty()) GTEST_SKIP() << "dpkg-deb is not installed";
    Process arch({FindInPath("dpkg"), "--print-architecture"}, dir_.path());
    ASSERT_EQ(0, arch.Wait(kToolWaitMs));
    std::string a = arch.Stdout();
    deb_ = std::string(VORNEX_BIN_DIR) + "/deb/vornex_" VORNEX_VERSION "_" +
           a.substr(0, a.find('\n')) + ".deb";
    ASSERT_TRUE(FileExists(deb_)) << deb_ << " was not built (see the package_build test)";
  }

  // Runs a command to its end; fails the test on a non-zero status. Returns
  // its standard output.
  std::string Run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                  int waitMs = kToolWaitMs) {
    Process p(argv, dir_.path(), env);
    int status = p.Wait(waitMs);
    EXPECT_EQ(0, status) << argv[0] << (status < 0 ? " timed out\n" : " failed\n") << p.Stdout()
                         << p.Stderr();
    return p.Stdout();
  }

  // The package unpacked into a fresh folder; returns that root.
  std::string Unpack() {
    std::string root = dir_.file("root");
    Run({FindInPath("dpkg-deb"), "-x", deb_, root});
    return root;
  }

  TempDir dir_;
  std::string deb_;
};

TEST_F(PackageTest, FileListPutsEverythingWhereDebianLooksAndStartsNoService) {
  std::set<std::string> files;
  for (const std::string &line : Lines(Run({FindInPath("dpkg-deb"), "-c", deb_}))) {
    // "drwxr-xr-x root/root 0 2026-01-01 00:00 ./usr/bin/" (links add " -> target")
    size_t at = line.find(" ./");
    ASSERT_NE(std::string::npos, at) << line;
    std::string path = line.substr(at + 3);
    path = path.substr(0, path.find(" -> "));
    EXPECT_NE(std::string::npos, line.find(" root/root ")) << line;
    EXPECT_EQ(0u, path.rfind("usr/", 0)) << "outside /usr: " << path;
    EXPECT_EQ(std::string::npos, path.find("systemd")) << path;
    EXPECT_EQ(std::string::npos, path.find("init.d")) << path;
    if (!path.empty() && path.back() != '/') files.insert(path);
  }

  // Where this machine's Wireshark reads Lua plugins from.
  std::string luaDir = kLib + "/wireshark/plugins";
  if (!FindInPath("tshark").empty()) {
    for (const std::string &line : Lines(Run({FindInPath("tshark"), "-G", "folders"}))) {
      if (line.rfind("Global Lua Plugins:", 0) != 0) continue;
      luaDir = line.substr(line.find('/') + 1);
    }
  }
  std::set<std::string> expected = {
      kLib + "/libvornex.so." VORNEX_VERSION,
      kLib + "/libvornex.so.0",
      kLib + "/libvornex.so",
      kLib + "/libvornex.a",
      kLib + "/libvornex-preload.so",
      kLib + "/pkgconfig/vornex.pc",
      kLib + "/pkgconfig/vornex-static.pc",
      kLib + "/cmake/vornex/vornexConfig.cmake",
      kLib + "/cmake/vornex/vornexConfigVersion.cmake",
      kLib + "/cmake/vornex/vornexTargets.cmake",
      kLib + "/cmake/vornex/vornexTargets-release.cmake",
      luaDir + "/vornex.lua",
      "usr/include/libvornex/checksum.h",
      "usr/include/libvornex/vornex.h",
      "usr/include/libvornex/vornex_pdu.h",
      "usr/share/doc/vornex/changelog.gz",
      "usr/share/doc/vornex/copyright",
      "usr/share/vornex/check/vornex-check",
      "usr/share/vornex/check/checkcore.py",
      "usr/share/vornex/check/checkcases.py",
      "usr/share/vornex/check/checkreport.py",
  };
  for (const char *p : kPrograms) {
    expected.insert(std::string("usr/bin/") + p);
    expected.insert(std::string("usr/share/man/man1/") + p + ".1.gz");
  }
  for (const std::string &doc : SourceDocs()) expected.insert("usr/share/doc/vornex/" + doc);
  EXPECT_TRUE(expected.count("usr/share/doc/vornex/json.md"));
  EXPECT_EQ(expected, files);
}

// The documents the manual pages name are in the package.
TEST_F(PackageTest, ShipsTheDocumentsTheManualPagesName) {
  std::string root = Unpack();
  ASSERT_FALSE(HasFailure());
  int named = 0;
  for (const char *p : kPrograms) {
    std::string page =
        Run({FindInPath("gzip"), "-dc", root + "/usr/share/man/man1/" + std::string(p) + ".1.gz"});
    for (const std::string &doc : NamedDocs(page)) {
      named++;
      EXPECT_TRUE(FileExists(root + "/usr/share/doc/vornex/" + doc)) << p << " names " << doc;
    }
  }
  EXPECT_GT(named, 0);
}

// The control fields name the project's version and the run-times; no
// maintainer script does more than refresh the loader's cache (and the
// trigger does that, so there is none), so nothing is started, enabled or
// created on installation.
TEST_F(PackageTest, ControlCarriesTheVersionAndNoScriptStartsAnything) {
  auto field = [&](const std::string &name) {
    std::string v = Run({FindInPath("dpkg-deb"), "-f", deb_, name});
    return v.substr(0, v.find('\n'));
  };
  EXPECT_EQ("vornex", field("Package"));
  EXPECT_EQ(VORNEX_VERSION, field("Version"));
  std::string depends = field("Depends");
  for (const char *dep : {"libc6", "libstdc++6", "python3"}) {
    EXPECT_NE(std::string::npos, depends.find(dep)) << depends;
  }
  // What vornex-plot needs for captures and --png.
  std::string suggests = field("Suggests");
  for (const char *tool : {"tshark", "chromium"}) {
    EXPECT_NE(std::string::npos, suggests.find(tool)) << suggests;
  }

  std::string control = dir_.file("control");
  Run({FindInPath("dpkg-deb"), "-e", deb_, control});
  EXPECT_FALSE(FileExists(control + "/preinst"));
  EXPECT_FALSE(FileExists(control + "/prerm"));
  EXPECT_EQ("activate-noawait ldconfig\n", ReadFile(control + "/triggers"));
  // The trigger refreshes the loader's cache: no script runs ldconfig too.
  EXPECT_FALSE(FileExists(control + "/postinst"));
  EXPECT_FALSE(FileExists(control + "/postrm"));
  for (const char *script : {"postinst", "postrm"}) {
    SCOPED_TRACE(script);
    for (const std::string &line : Lines(ReadFile(control + "/" + script))) {
      std::string word = line.substr(line.find_first_not_of(" \t") == std::string::npos
                                         ? line.size()
                                         : line.find_first_not_of(" \t"));
      bool allowed = word.empty() || word[0] == '#' || word == "set -e" ||
                     word.rfind("if [ \"$1\" = ", 0) == 0 || word == "ldconfig" || word == "fi";
      EXPECT_TRUE(allowed) << line;
    }
  }

  // The changelog's newest entry is this version.
  std::string root = Unpack();
  std::string log = Run({FindInPath("gzip"), "-dc", root + "/usr/share/doc/vornex/changelog.gz"});
  EXPECT_EQ(0u, log.rfind("vornex (" VORNEX_VERSION ") ", 0)) << log;
}

// Unpacked into a root of its own, the programs run from there: they need
// no library of the package from the system's folders.
TEST_F(PackageTest, ProgramsRunFromTheUnpackedRoot) {
  std::string root = Unpack();
  ASSERT_FALSE(HasFailure());
  for (const char *p : kPrograms) {
    SCOPED_TRACE(p);
    std::string program = root + "/usr/bin/" + p;
    EXPECT_EQ(std::string(p) + " " VORNEX_VERSION "\n", Run({program, "--version"}));
  }
  // vornex-run finds the injector library of its own root: of two datagrams
  // a program sends, the first is dropped as asked.
  vxtest::UdpPeer peer(false);
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(0, bind(peer.fd(), reinterpret_cast<sockaddr *>(&a), sizeof(a)));
  ASSERT_EQ(0, getsockname(peer.fd(), reinterpret_cast<sockaddr *>(&a), &len));
  std::string send =
      "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "for d in (b'first', b'second'):\n"
      "    s.sendto(d, ('127.0.0.1', " +
      std::to_string(ntohs(a.sin_port)) + "))\n";
  Process run(
      {root + "/usr/bin/vornex-run", "--drop", "1", "--", FindInPath("python3"), "-c", send},
      dir_.path());
  ASSERT_EQ(0, run.Wait(kToolWaitMs)) << run.Stderr();
  EXPECT_NE(std::string::npos, run.Stderr().find("1 dropped")) << run.Stderr();
  std::vector<uint8_t> d;
  ASSERT_TRUE(peer.Recv(&d, 2000));
  EXPECT_EQ("second", std::string(d.begin(), d.end()));
  EXPECT_FALSE(peer.Recv(&d, 200));
}

// A transfer through the package's own server, client and proxy, which
// writes what it forwarded with --pcap. Writes relay.pcap, in.bin and
// srv/in.bin into DIR.
const char kRelayScript[] = R"(
set -e
head -c 60000 /dev/urandom > "$DIR/in.bin"
mkdir -p "$DIR/srv"
cd "$DIR/srv"
"$ROOT/usr/bin/vornex-server" -q 0 > "$DIR/server.out" 2> "$DIR/server.err" &
srv=$!
trap 'kill $srv $proxy 2>/dev/null || true' EXIT
for i in $(seq 1 200); do grep -q "Port #" "$DIR/server.out" && break; sleep 0.05; done
port=$(sed -n 's/.*Port #: *\([0-9]*\).*/\1/p' "$DIR/server.out")
"$ROOT/usr/bin/vornex-proxy" -q --pcap "$DIR/relay.pcap" 0 127.0.0.1 "$port" \
  > "$DIR/proxy.out" 2> "$DIR/proxy.err" &
proxy=$!
for i in $(seq 1 200); do grep -q "Port #" "$DIR/proxy.out" && break; sleep 0.05; done
relay=$(sed -n 's/.*Port #: *\([0-9]*\).*/\1/p' "$DIR/proxy.out")
"$ROOT/usr/bin/vornex-client" -q "$DIR/in.bin" 127.0.0.1 "$relay" in.bin
sleep 0.3
kill -INT $proxy
wait $proxy
)";

// The package's vornex-plot reads captures with the package's dissector,
// found from its own place in the unpacked root (its HOME for tshark is
// empty of plugins, and nothing of the package is installed here): a
// sample transfer, and one the package's own programs ran through its
// proxy's --pcap.
TEST_F(PackageTest, PlotReadsCapturesWithTheRootsDissector) {
  if (FindInPath("tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  std::string root = Unpack();
  ASSERT_FALSE(HasFailure());
  std::string sample = dir_.file("sample.pcap");
  Run({vxtest::TestProg("pcapwriter"), sample, "--sample"});
  Run({"/bin/sh", "-c", kRelayScript}, {"DIR=" + dir_.path(), "ROOT=" + root});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(ReadFile(dir_.file("in.bin")), ReadFile(dir_.file("srv/in.bin")));
  struct Case {
    std::string capture;
    std::vector<std::string> expected;
  } cases[] = {
      // Six data PDUs, ten datagrams from the client, one of them garbled.
      {sample, {"\"pdus\": 6,", "\"sent_c2s\": 10,", "\"corrupted_c2s\": 1,"}},
      // 60000 bytes in PDUs of 1400, every one through.
      {dir_.file("relay.pcap"), {"\"pdus\": 43,", "\"bytes\": 60000,", "\"lost_c2s\": 0,"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capture);
    std::string page = c.capture + ".html";
    std::string summary = Run({root + "/usr/bin/vornex-plot", "--summary", "-o", page, c.capture},
                              {"HOME=" + dir_.file("nohome")});
    for (const std::string &field : c.expected) {
      EXPECT_NE(std::string::npos, summary.find(field)) << field << "\n" << summary;
    }
    EXPECT_TRUE(FileExists(page));
  }
}

// The package's pkg-config file, read through the unpacked root as a
// system root, builds the README's kind of program against the package's
// headers and shared library.
TEST_F(PackageTest, PkgConfigFileBuildsAgainstTheRoot) {
  std::string cc = FindInPath("cc");
  if (FindInPath("pkg-config").empty() || cc.empty()) {
    GTEST_SKIP() << "pkg-config or a C compiler is not installed";
  }
  std::string root = Unpack();
  ASSERT_FALSE(HasFailure());
  std::string source = dir_.file("sum.c");
  vxtest::WriteFile(source,
                    "#include <stdio.h>\n"
                    "#include \"libvornex/checksum.h\"\n"
                    "#include \"libvornex/vornex_pdu.h\"\n"
                    "int main(void) {\n"
                    "  unsigned char pdu[VORNEX_HEADER_LEN] = {0};\n"
                    "  printf(\"%d %u\\n\", VORNEX_HEADER_LEN, in_cksum(pdu, sizeof pdu));\n"
                    "  return 0;\n"
                    "}\n");
  std::string program = dir_.file("sum");
  Run({"/bin/sh", "-c",
       "exec '" + cc + "' -o '" + program + "' '" + source +
           "' $(pkg-config --cflags --libs vornex)"},
      // PKG_CONFIG_PATH is searched first: the README's own install exports
      // it for $HOME/.local, whose vornex.pc would be read instead.
      {"PKG_CONFIG_SYSROOT_DIR=" + root, "PKG_CONFIG_LIBDIR=" + root + "/" + kLib + "/pkgconfig",
       "PKG_CONFIG_PATH="});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ("7 65535\n", Run({program}, {"LD_LIBRARY_PATH=" + root + "/" + kLib}));
}

TEST_F(PackageTest, LintianFindsNoError) {
  std::string lintian = FindInPath("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed";
  Process p({lintian, "--fail-on", "error", deb_}, dir_.path());
  int status = p.Wait(kLintianWaitMs);
  EXPECT_EQ(0, status) << p.Stdout() << p.Stderr();
  for (const std::string &line : Lines(p.Stdout())) {
    EXPECT_NE(0u, line.rfind("E: ", 0)) << line;
    // Neither a script that repeats the ldconfig trigger's work nor an
    // empty one in its place.
    EXPECT_EQ(std::string::npos, line.find("maintscript-calls-ldconfig")) << line;
    EXPECT_EQ(std::string::npos, line.find("maintainer-script-empty")) << line;
  }
}

}  // namespace
