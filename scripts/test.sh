#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${ZAT_BUILD_DIR:-build/test}
jobs=$(nproc)
# The gateway's built-in template store lies in the build tree, where the
# end-to-end tests may put a form.
mkdir -p "$build"
builtin="$(cd "$build" && pwd)/zatweb-root/htx/"
cmake -S . -B "$build" -DZAT_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAT_BUILTIN_STORE="$builtin" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs"
ZAT_FUZZ_JOBS="$jobs" "$OLDPWD/scripts/fuzz.sh" 15
