// The version is written once, in project(VERSION ...) of the top
// CMakeLists.txt; the C++ programs get it from the generated
// vornex_version.h. The files that must carry it as text (the Python
// programs run from the source tree, the manual pages, the package's
// changelog, the README's package name) are read here: every version they
// name is the project's.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"
#include "vornex_version.h"

namespace {

using vxtest::ReadFile;

struct VersionCase {
  std::string file;     // relative to the source tree
  const char *pattern;  // group 1 is the version
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.file; }

// The source tree's files that name the version, each with where it stands.
std::vector<VersionCase> Cases() {
  std::vector<VersionCase> all = {
      {"plot/vornex-plot", R"re(\nVORNEX_VERSION = "([^"]*)"\n)re"},
      {"check/vornex-check", R"re(\nVORNEX_VERSION = "([^"]*)"\n)re"},
      {"cmake/deb/changelog", R"(^vornex \(([^)]*)\) )"},
      {"README.md", R"(vornex_([0-9][^_ ]*)_amd64\.deb)"},
  };
  std::vector<std::string> pages;
  if (DIR *d = opendir((std::string(VORNEX_SOURCE_DIR) + "/docs/man").c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0) pages.push_back(name);
    }
    closedir(d);
  }
  std::sort(pages.begin(), pages.end());
  for (const std::string &page : pages)
    all.push_back({"docs/man/" + page, R"re((?:^|\n)\.TH [^\n]* "vornex ([^"]*)")re"});
  return all;
}

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, EveryVersionNamedIsTheProjects) {
  const VersionCase &c = GetParam();
  const std::string text = ReadFile(std::string(VORNEX_SOURCE_DIR) + "/" + c.file);
  ASSERT_FALSE(text.empty()) << c.file;
  const std::regex re(c.pattern);
  int found = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it, ++found)
    EXPECT_EQ(VORNEX_VERSION, (*it)[1].str()) << c.file << ": " << (*it)[0].str();
  EXPECT_LT(0, found) << c.file << " no longer names the version where this test looks";
}

INSTANTIATE_TEST_SUITE_P(Files, VersionTest, ::testing::ValuesIn(Cases()));

TEST(VersionTest, EveryManualPageIsRead) {
  // The list above is made from the folder; a page missing from it would go
  // unchecked, so the folder must hold the pages of the known programs.
  std::vector<std::string> files;
  for (const VersionCase &c : Cases()) files.push_back(c.file);
  for (const char *page : {"vornex-server.1", "vornex-client.1", "vornex-run.1"})
    EXPECT_NE(files.end(), std::find(files.begin(), files.end(), std::string("docs/man/") + page))
        << page;
}

}  // namespace
