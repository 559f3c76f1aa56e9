// vornex-run: runs a command with libvornex-preload.so, so that the fault
// engine numbers, traces and (when asked) drops, garbles or duplicates its
// UDP datagrams. Checks the command line, finds the program and the library,
// refuses programs the dynamic loader would not load the library into, and
// replaces itself with the program.

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "preload/launcher_options.h"

namespace {

// ELF header fields: magic, class (1: 32-bit, 2: 64-bit), byte order
// (1: little-endian), and where each class keeps its program header table.
constexpr size_t kElfIdentSize = 6;
constexpr uint8_t kElfMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr size_t kElfClassAt = 4;
constexpr size_t kElfDataAt = 5;
constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfLittleEndian = 1;
constexpr uint64_t kPhoff64At = 32, kPhoff64Size = 8;
constexpr uint64_t kPhentsize64At = 54, kPhnum64At = 56;
constexpr uint64_t kPhoff32At = 28, kPhoff32Size = 4;
constexpr uint64_t kPhentsize32At = 42, kPhnum32At = 44;
constexpr uint32_t kPtInterp = 3;
constexpr uint64_t kMaxProgramHeaders = 256;  // at most this many are looked at
constexpr char kShell[] = "/bin/sh";
constexpr size_t kShellTextProbe = 256;  // bytes read to tell text from binary

// An unsigned little-endian number of `size` bytes at `offset`; bytes past
// the end of the file count as absent.
uint64_t LeNumber(int fd, uint64_t offset, uint64_t size) {
  uint8_t bytes[8] = {};
  if (offset > static_cast<uint64_t>(INT64_MAX) - size) return 0;
  ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
  uint64_t v = 0;
  for (ssize_t i = n - 1; i >= 0; i--) v = (v << 8) | bytes[i];
  return v;
}

// True for a little-endian ELF program with no PT_INTERP entry among its
// program headers: the dynamic loader never runs for it. Anything else (a
// script, a program for the dynamic loader, a file that cannot be read) is
// left to exec.
bool IsStaticElf(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t ident[kElfIdentSize] = {};
  bool elf = pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) &&
             std::memcmp(ident, kElfMagic, sizeof kElfMagic) == 0 &&
             (ident[kElfClassAt] == kElfClass32 || ident[kElfClassAt] == kElfClass64) &&
             ident[kElfDataAt] == kElfLittleEndian;
  if (!elf) {
    close(fd);
    return false;
  }
  bool wide = ident[kElfClassAt] == kElfClass64;
  uint64_t phoff =
      wide ? LeNumber(fd, kPhoff64At, kPhoff64Size) : LeNumber(fd, kPhoff32At, kPhoff32Size);
  uint64_t phentsize = LeNumber(fd, wide ? kPhentsize64At : kPhentsize32At, 2);
  uint64_t phnum = LeNumber(fd, wide ? kPhnum64At : kPhnum32At, 2);
  bool interp = false;
  for (uint64_t i = 0; i < phnum && i < kMaxProgramHeaders && !interp; i++) {
    uint64_t at = phoff + i * phentsize;
    interp = at >= phoff && LeNumber(fd, at, 4) == kPtInterp;
  }
  close(fd);
  return !interp;
}

bool IsRegularFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExecutable(const std::string &path) {
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The first executable file `name` in a folder of PATH, as exec looks for
// it; "" when there is none.
std::string FindInPath(const std::string &name) {
  const char *env = getenv("PATH");
  std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate += '/';
    candidate += name;
    if (IsRegularFile(candidate) && IsExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

// `text` with the characters glob(3) would take as patterns escaped.
std::string GlobQuoted(const std::string &text) {
  std::string quoted;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// The folder this program was started from.
std::string OwnFolder() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The library beside this program (build tree) or in a lib folder beside
// its bin folder (installed, also lib64 and multiarch folders); "" if none.
std::string FindLibrary(const std::string &here) {
  const std::string q = GlobQuoted(here);
  const std::string patterns[] = {q + "/libvornex-preload.so", q + "/../lib/libvornex-preload.so",
                                  q + "/../lib*/libvornex-preload.so",
                                  q + "/../lib/*/libvornex-preload.so"};
  for (const std::string &pattern : patterns) {
    glob_t found;
    std::string lib;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc && lib.empty(); i++) {
        if (IsRegularFile(found.gl_pathv[i])) lib = found.gl_pathv[i];
      }
    }
    globfree(&found);
    if (!lib.empty()) return lib;
  }
  return "";
}

// True for a file whose first line holds no NUL byte: a script without a
// #! line, which shells run with /bin/sh. Anything else exec refused is no
// program at all.
bool IsShellText(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[kShellTextProbe];
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n < 0) return false;
  for (ssize_t i = 0; i < n && head[i] != '\n'; i++) {
    if (head[i] == '\0') return false;
  }
  return true;
}

constexpr char kJsonVariable[] = "VORNEX_PRELOAD_JSON";

// `path` from the current folder, for a relative one.
std::string AbsolutePath(const std::string &path) {
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string dir = cwd;
  return dir == "/" ? "/" + path : dir + "/" + path;
}

int Finish(const vxrun::LaunchPlan &plan) {
  std::fputs(plan.out.c_str(), stdout);
  std::fputs(plan.err.c_str(), stderr);
  return plan.status;
}

// Checks the program `command` names; the plan to exit with when it cannot
// or must not be run, else one whose action is kRun. *program receives its
// path.
vxrun::LaunchPlan CheckProgram(const std::string &command, std::string *program) {
  vxrun::LaunchPlan ok;
  ok.action = vxrun::LaunchPlan::kRun;
  *program = command;
  if (command.find('/') == std::string::npos) {
    *program = FindInPath(command);
    if (program->empty())
      return vxrun::CannotRun(command, "command not found", vxrun::kExitNotFound);
  }
  struct stat st;
  if (stat(program->c_str(), &st) != 0) {
    return vxrun::CannotRun(command, "No such file or directory", vxrun::kExitNotFound);
  }
  if (S_ISDIR(st.st_mode))
    return vxrun::CannotRun(command, "Is a directory", vxrun::kExitNotRunnable);
  if (!IsExecutable(*program)) {
    return vxrun::CannotRun(command, "Permission denied", vxrun::kExitNotRunnable);
  }
  if (!S_ISREG(st.st_mode)) return ok;
  if (((st.st_mode & S_ISUID) != 0 && st.st_uid != getuid()) ||
      ((st.st_mode & S_ISGID) != 0 && st.st_gid != getgid())) {
    return vxrun::Refuse(*program,
                         "is set-user-ID or set-group-ID (the dynamic loader ignores LD_PRELOAD "
                         "for it)");
  }
  if (IsStaticElf(*program)) {
    return vxrun::Refuse(*program, "is statically linked (it has no dynamic loader)");
  }
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::map<std::string, std::string> env;
  for (const std::string &name : vxrun::LauncherVariables()) {
    const char *value = getenv(name.c_str());
    if (value != nullptr) env[name] = value;
  }
  vxrun::LaunchPlan plan = vxrun::PlanLaunch(args, env);
  if (plan.action != vxrun::LaunchPlan::kRun) return Finish(plan);

  const std::string &command = args[plan.command];
  std::string program;
  vxrun::LaunchPlan checked = CheckProgram(command, &program);
  if (checked.action != vxrun::LaunchPlan::kRun) return Finish(checked);

  // The JSON report's file, made absolute (the command may change folder)
  // and opened once here, so that a file that cannot be written is named
  // before anything runs.
  for (auto &setting : plan.settings) {
    if (setting.first == kJsonVariable) env[kJsonVariable] = setting.second;
  }
  auto json = env.find(kJsonVariable);
  if (json != env.end()) {
    std::string path = AbsolutePath(json->second);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Finish(vxrun::CannotWrite("--json", json->second, strerror(errno)));
    close(fd);
    plan.settings.emplace_back(kJsonVariable, path);
  }

  std::string here = OwnFolder();
  std::string lib = FindLibrary(here);
  if (lib.empty()) return Finish(vxrun::NoLibrary(here));

  for (const auto &setting : plan.settings)
    setenv(setting.first.c_str(), setting.second.c_str(), 1);
  const char *preload = getenv("LD_PRELOAD");
  std::string all = lib;
  if (preload != nullptr && *preload != '\0') all += std::string(":") + preload;
  setenv("LD_PRELOAD", all.c_str(), 1);

  // The program by the path found, so that a file exec cannot run is named
  // here and not handed to a shell.
  char **command_argv = argv + 1 + plan.command;
  execv(program.c_str(), command_argv);
  int error = errno;
  if (error == ENOEXEC && IsShellText(program)) {
    std::vector<char *> shell_argv = {const_cast<char *>(kShell), &program[0]};
    for (char **arg = command_argv + 1; *arg != nullptr; arg++) shell_argv.push_back(*arg);
    shell_argv.push_back(nullptr);
    execv(kShell, shell_argv.data());
    error = errno;
  }
  return Finish(vxrun::CannotRun(command, strerror(error),
                                 error == ENOENT ? vxrun::kExitNotFound : vxrun::kExitNotRunnable));
}
