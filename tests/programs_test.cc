// Every program answers --version with its installed name and the
// project's version, and has a manual page that man renders without a
// warning and that names every option its --help lists.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "vornex_version.h"

namespace {

using vxtest::FileExists;
using vxtest::FindInPath;
using vxtest::Process;
using vxtest::TempDir;

struct ProgramCase {
  const char *name;  // as installed
  std::string path;  // in the build (or source) tree
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

std::vector<ProgramCase> Programs() {
  std::vector<ProgramCase> all = {
      {"vornex-server", vxtest::ServerBin()},
      {"vornex-client", vxtest::ClientBin()},
      {"vornex-run", vxtest::BinDir() + "/preload/vornex-run"},
      {"vornex-plot", std::string(VORNEX_SOURCE_DIR) + "/plot/vornex-plot"},
      {"vornex-check", std::string(VORNEX_SOURCE_DIR) + "/check/vornex-check"},
      {"vornex-proxy", vxtest::BinDir() + "/proxy/vornex-proxy"},
      {"vornex-ctl", vxtest::BinDir() + "/ctl/vornex-ctl"},
      {"vornex-link", vxtest::BinDir() + "/link/vornex-link"},
      {"vornex-sim", vxtest::BinDir() + "/sim/vornex-sim"},
  };
  std::vector<ProgramCase> built;
  for (const ProgramCase &p : all) {
    if (FileExists(p.path)) built.push_back(p);
  }
  return built;
}

std::string ManPage(const std::string &name) {
  return std::string(VORNEX_SOURCE_DIR) + "/docs/man/" + name + ".1";
}

class ProgramTest : public ::testing::TestWithParam<ProgramCase> {
 protected:
  // Runs argv to its end; returns its standard output, and its exit status
  // in *status.
  std::string Run(const std::vector<std::string> &argv, int *status,
                  const std::vector<std::string> &env = {}) {
    Process p(argv, dir_.path(), env);
    *status = p.Wait(20000);
    err_ = p.Stderr();
    return p.Stdout();
  }

  TempDir dir_;
  std::string err_;
};

TEST_P(ProgramTest, VersionPrintsTheInstalledNameAndTheProjectVersion) {
  const ProgramCase &c = GetParam();
  int status = -1;
  std::string out = Run({c.path, "--version"}, &status);
  EXPECT_EQ(0, status) << err_;
  EXPECT_EQ(std::string(c.name) + " " VORNEX_VERSION "\n", out);
}

TEST_P(ProgramTest, ManPageRendersCleanlyAndCoversEveryOptionOfTheHelp) {
  const ProgramCase &c = GetParam();
  std::string page = ManPage(c.name);
  ASSERT_TRUE(FileExists(page)) << page;
  if (FindInPath("man").empty() || FindInPath("groff").empty()) {
    GTEST_SKIP() << "man or groff is not installed";
  }
  int status = -1;
  Run({FindInPath("groff"), "-man", "-ww", "-z", "-Tutf8", page}, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("", err_) << "groff warnings";

  std::string text = Run({FindInPath("man"), "--nh", "--nj", "-l", page}, &status,
                         {"MANWIDTH=200", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8"});
  ASSERT_EQ(0, status) << err_;
  EXPECT_EQ("", err_);
  for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"}) {
    EXPECT_NE(std::string::npos, text.find(std::string("\n") + section + "\n")) << section;
  }
  EXPECT_NE(std::string::npos, text.find(std::string(c.name) + " - ")) << text.substr(0, 300);

  // Every option the help shows at the start of a line, or in its usage
  // line, is in the page.
  std::string help = Run({c.path, "--help"}, &status);
  ASSERT_EQ(0, status) << err_;
  // (The server's usage line names none; every page has --help and
  // --version.)
  std::set<std::string> options = {"--help", "--version"};
  std::regex option(R"((^|[\s\[|,])(--?[A-Za-z][A-Za-z-]*))");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) {
    options.insert((*it)[2].str());
  }
  for (const std::string &o : options) {
    EXPECT_NE(std::string::npos, text.find(o)) << c.name << ": " << o << " is not in the page";
  }
}

INSTANTIATE_TEST_SUITE_P(Installed, ProgramTest, ::testing::ValuesIn(Programs()),
                         [](const ::testing::TestParamInfo<ProgramCase> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

}  // namespace
