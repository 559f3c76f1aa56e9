// Reads the JSON summaries the programs write, with Python's own parser
// (not ours): every line that starts with "{" must be one valid object.

#ifndef VORNEX_TESTS_JSONCHECK_H_
#define VORNEX_TESTS_JSONCHECK_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace vxtest {

// One object, flattened: "sent.dropped" for a field of a nested object.
// Strings are given without their quotes, numbers as Python prints them,
// null as "null", true and false as "true" and "false".
using JsonFields = std::map<std::string, std::string>;

// The objects of the lines of `text` that start with "{", in order. A line
// that is not one whole JSON object fails the test that called it.
inline std::vector<JsonFields> JsonObjects(const std::string &text) {
  static const char kFlatten[] = R"(
import json, sys
def flat(prefix, v, out):
    if isinstance(v, dict):
        for k, x in v.items():
            flat(prefix + k + ".", x, out)
        return
    if v is None:
        s = "null"
    elif isinstance(v, bool):
        s = "true" if v else "false"
    else:
        s = str(v)
    out.append(prefix[:-1] + "=" + s.replace("\n", "\\n"))
for line in open(sys.argv[1], encoding="utf-8"):
    if not line.startswith("{"):
        continue
    obj = json.loads(line)
    if not isinstance(obj, dict):
        sys.exit("not an object: " + line)
    out = []
    flat("", obj, out)
    print("\n".join(out))
    print("--")
)";
  std::vector<JsonFields> objects;
  std::string python = FindInPath("python3");
  if (python.empty()) {
    ADD_FAILURE() << "python3 is not installed";
    return objects;
  }
  TempDir dir;
  WriteFile(dir.file("in"), text);
  Process p({python, "-c", kFlatten, dir.file("in")}, dir.path());
  int status = p.Wait(20000);
  if (status != 0) {
    ADD_FAILURE() << "not JSON (status " << status << "): " << p.Stderr() << "\n" << text;
    return objects;
  }
  JsonFields current;
  for (const std::string &line : Lines(p.Stdout())) {
    if (line == "--") {
      objects.push_back(current);
      current.clear();
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return objects;
}

}  // namespace vxtest

#endif  // VORNEX_TESTS_JSONCHECK_H_
