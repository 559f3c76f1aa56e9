// The set-up lists: what `tools/setup.sh` installs for building and testing,
// and what `tools/setup.sh --bench` installs, must never start or enable a
// service on the user's machine. Checked through the file lists of the
// packages dpkg has installed here (a package that is not installed cannot be
// looked at without downloading it, and is skipped). And every tool that the
// README's commands and CI call comes from a listed package or what it
// depends on, or from a minimal Debian's own packages: set-up installs
// without recommended packages, so nothing may rest on a recommendation.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace vxtest {
namespace {

struct Entry {
  std::string package;
  std::string how;  // "" to install, "unpack" to unpack only
};

std::vector<Entry> ReadList(const std::string &name) {
  std::ifstream in(std::string(VORNEX_SOURCE_DIR) + "/tools/" + name);
  std::vector<Entry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Entry e;
    words >> e.package >> e.how;
    if (e.package.empty() || e.package[0] == '#') continue;
    out.push_back(e);
  }
  return out;
}

// The lines a shell command prints on standard output.
std::vector<std::string> OutputLines(const std::string &cmd) {
  std::vector<std::string> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p) != nullptr) {
    std::string f(buf);
    if (!f.empty() && f.back() == '\n') f.pop_back();
    out.push_back(f);
  }
  pclose(p);
  return out;
}

// The files of an installed package, or nothing when dpkg does not know it.
std::vector<std::string> FilesOf(const std::string &package) {
  return OutputLines("dpkg -L '" + package + "' 2>/dev/null");
}

// The installed packages that own `paths`, by path (one dpkg-query for
// all). dpkg records some files under /bin and /lib though they live in
// /usr, so those are asked for under both names.
std::map<std::string, std::string> OwnersOf(const std::vector<std::string> &paths) {
  std::string cmd = "dpkg-query -S";
  for (const std::string &p : paths) {
    cmd += " '" + p + "'";
    if (p.rfind("/usr/", 0) == 0) cmd += " '" + p.substr(4) + "'";
  }
  std::map<std::string, std::string> out;
  for (const std::string &line : OutputLines(cmd + " 2>/dev/null")) {
    size_t sep = line.find(": /");
    if (sep == std::string::npos) continue;
    std::string path = line.substr(sep + 2);
    std::string owner = line.substr(0, line.find_first_of(":,"));
    out[path] = owner;
    if (path.rfind("/usr/", 0) != 0) out["/usr" + path] = owner;
  }
  return out;
}

// The installed packages that `packages` bring, themselves included,
// following what they depend on (not what they recommend).
std::set<std::string> Closure(const std::vector<std::string> &packages) {
  std::string cmd =
      "apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts "
      "--no-breaks --no-replaces --no-enhances";
  for (const std::string &p : packages) cmd += " '" + p + "'";
  std::set<std::string> out;
  for (const std::string &line : OutputLines(cmd + " 2>/dev/null")) {
    if (line.empty() || line[0] == ' ' || line[0] == '<') continue;
    out.insert(line.substr(0, line.find(':')));
  }
  return out;
}

// A file through which a package starts a service: a systemd service or
// socket unit that is enabled on installation (it has an [Install] section;
// a unit without one only runs when something else starts it, as a
// maintenance job of its timer does), an init script, an inetd entry.
bool StartsService(const std::string &f) {
  for (const char *dir : {"/etc/init.d/", "/etc/inetd.d/", "/etc/xinetd.d/"}) {
    if (f.rfind(dir, 0) == 0 && f.size() > strlen(dir)) return true;
  }
  for (const char *dir : {"/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
    if (f.rfind(dir, 0) != 0) continue;
    bool unit = f.size() > 8 && (f.compare(f.size() - 8, 8, ".service") == 0 ||
                                 f.compare(f.size() - 7, 7, ".socket") == 0);
    if (unit && ReadFile(f).find("\n[Install]") != std::string::npos) return true;
  }
  return false;
}

TEST(SetupLists, NoInstalledPackageStartsAService) {
  if (FindInPath("dpkg").empty()) GTEST_SKIP() << "dpkg is not installed";
  size_t checked = 0;
  for (const char *list : {"packages.txt", "bench-packages.txt"}) {
    std::vector<Entry> entries = ReadList(list);
    ASSERT_FALSE(entries.empty()) << list;
    for (const Entry &e : entries) {
      if (e.how == "unpack") continue;
      ASSERT_EQ(e.how, "") << list << ": " << e.package;
      SCOPED_TRACE(std::string(list) + ": " + e.package);
      std::vector<std::string> files = FilesOf(e.package);
      if (files.empty()) continue;
      checked++;
      for (const std::string &f : files) EXPECT_FALSE(StartsService(f)) << f;
    }
  }
  EXPECT_GT(checked, 0u) << "none of the listed packages is installed here";
}

// The tools the README's commands (set-up, make test, make run, make
// package) and CI (make asan, the fuzz run, the benchmark's smoke run, the
// lint, the compiler cache) call, directly or through the tests.
const char *const kTools[] = {
    "make",
    "cmake",
    "ctest",
    "cpack",
    "c++",
    "cc",
    "pkg-config",
    "python3",
    "git",
    "clang-format",
    "clang-tidy",
    "clang",
    "valgrind",
    "tshark",
    "dumpcap",
    "socat",
    "ip",
    "unshare",
    "chromium",
    "man",
    "groff",
    "readelf",
    "nm",
    "dpkg-deb",
    "dpkg-shlibdeps",
    "dpkg-buildflags",
    "file",
    "lintian",
    "gzip",
    "nproc",
    "ccache",
};

TEST(SetupLists, EveryToolComesFromTheListOrAMinimalDebian) {
  if (FindInPath("dpkg-query").empty() || FindInPath("apt-cache").empty()) {
    GTEST_SKIP() << "dpkg or apt is not installed";
  }
  std::vector<std::string> listed;
  for (const Entry &e : ReadList("packages.txt")) {
    if (e.how.empty()) listed.push_back(e.package);
  }
  std::set<std::string> brought = Closure(listed);
  ASSERT_FALSE(brought.empty());

  // The name as found in PATH, and the file it leads to: a link that a
  // package ships (python3) names that package; a link the alternatives
  // system made (cc) belongs to none, so its target is asked for.
  std::vector<std::string> found;
  std::vector<std::string> real;
  for (const char *tool : kTools) {
    std::string path = FindInPath(tool);
    if (path.empty()) continue;  // not installed here: nothing to look at
    char buf[PATH_MAX];
    found.push_back(path);
    real.push_back(realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path);
  }
  std::vector<std::string> all = found;
  all.insert(all.end(), real.begin(), real.end());
  std::map<std::string, std::string> owners = OwnersOf(all);

  size_t checked = 0;
  for (size_t i = 0; i < found.size(); i++) {
    const std::string &path = owners.count(found[i]) > 0 ? found[i] : real[i];
    SCOPED_TRACE(path);
    if (owners.count(path) == 0) continue;  // installed by hand, not from a package
    const std::string &owner = owners[path];
    checked++;
    if (brought.count(owner) > 0) continue;
    std::vector<std::string> priority =
        OutputLines("dpkg-query -W -f '${Priority}\\n' '" + owner + "' 2>/dev/null");
    EXPECT_TRUE(!priority.empty() && priority[0] == "required")
        << path << " comes from " << owner
        << ", which neither tools/packages.txt nor a minimal Debian brings";
  }
  EXPECT_GT(checked, 0u);
}

// The packages only unpacked for the benchmark are not installed by the
// build and test set-up either.
TEST(SetupLists, UnpackedPeersAreNotInTheBuildList) {
  std::vector<Entry> build = ReadList("packages.txt");
  for (const Entry &e : ReadList("bench-packages.txt")) {
    if (e.how != "unpack") continue;
    for (const Entry &b : build) EXPECT_NE(b.package, e.package);
  }
}

}  // namespace
}  // namespace vxtest
