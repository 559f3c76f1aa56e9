#!/usr/bin/env bash
# Formatting and static checks: the tree must be clang-format clean, and
# clang-tidy (.clang-tidy) must find nothing in the programs and libraries.
#   tools/lint.sh          check
#   tools/lint.sh --fix    reformat in place, then check
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t all < <(git ls-files '*.cpp' '*.cc' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${all[@]}"
fi
clang-format --dry-run --Werror "${all[@]}"

# The tests and fuzz targets are left to the compiler's warnings: they lean on
# GoogleTest/libFuzzer macros and build-time definitions clang-tidy cannot see.
mapfile -t sources < <(git ls-files '*.cpp' '*.cc' | grep -v -E '^(tests|fuzz)/' | grep -v micro_bench)
cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVORNEX_TESTS=OFF >/dev/null
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p build-tidy --quiet
echo "lint: clean"
