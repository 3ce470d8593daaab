#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
#
#   scripts/test.sh                     everything: the CTest suite, then a short fuzz run
#   scripts/test.sh --load N            the same with N CPU-bound loops running beside the
#                                       tests (a busy machine); they stop when the script ends
#   scripts/test.sh [--load N] -- ARGS  only CTest, with ARGS (e.g. -- -R e2e_load_test)
set -euo pipefail
cd "$(dirname "$0")/.."
load=0
ctest_args=()
only_ctest=false
while [ $# -gt 0 ]; do
  case $1 in
    --load) load=${2:?--load needs a number}; shift 2 ;;
    --) shift; ctest_args=("$@"); only_ctest=true; break ;;
    *) echo "usage: test.sh [--load N] [-- CTEST-ARGS...]" >&2; exit 2 ;;
  esac
done
[[ $load =~ ^[0-9]+$ ]] || { echo "test.sh: --load takes a count of loops" >&2; exit 2; }
scripts/deps.sh
build=${ZAT_BUILD_DIR:-build/test}
jobs=$(nproc)
# The gateway's built-in template store lies in the build tree, where the
# end-to-end tests may put a form; so does the engine's built-in template
# directory, which the store's tests write.
mkdir -p "$build"
builtin="$(cd "$build" && pwd)/zatweb-root/htx/"
templates="$(cd "$build" && pwd)/zpage-htmltmpl/"
cmake -S . -B "$build" -DZAT_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAT_BUILTIN_STORE="$builtin" \
  -DZAT_TEMPLATE_DIR="$templates" -DZAT_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The load: busy loops that are stopped by their pids on any exit of this script, and
# that end by themselves once it is gone (also after a SIGKILL, which no trap sees).
# The test runs go in the background while the script waits for them, so that a
# signal to the script is taken at once, and stops them too.
loops=()
runner=
stop_all() {
  if [ -n "$runner" ]; then
    kill -TERM "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
  return 0
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
run() {
  "$@" &
  runner=$!
  wait "$runner"
  runner=
}
owner=$$
for ((i = 0; i < load; i++)); do
  (
    trap - EXIT INT TERM
    while kill -0 "$owner" 2>/dev/null; do
      for ((n = 0; n < 200000; n++)); do :; done
    done
  ) &
  loops+=($!)
done
[ "$load" -gt 0 ] && echo "test.sh: ${#loops[@]} CPU-bound loops run beside the tests"

src=$PWD
cd "$build"
run ctest --output-on-failure -j "$jobs" "${ctest_args[@]}"
$only_ctest && exit 0
export ZAT_FUZZ_JOBS="$jobs"
run "$src/scripts/fuzz.sh" 15
