// The set-up lists: what `tools/setup.sh` installs for building and testing,
// and what `tools/setup.sh --bench` installs, must never start or enable a
// service on the user's machine. Checked through the file lists of the
// packages dpkg has installed here (a package that is not installed cannot be
// looked at without downloading it, and is skipped).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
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

// The files of an installed package, or nothing when dpkg does not know it.
std::vector<std::string> FilesOf(const std::string &package) {
  std::vector<std::string> out;
  std::string cmd = "dpkg -L '" + package + "' 2>/dev/null";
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
