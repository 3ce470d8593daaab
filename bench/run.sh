#!/usr/bin/env bash
# Builds the benchmarks in build/bench (Release, no sanitizers) and runs them.
# Extra arguments go to every benchmark program (e.g. --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
build=build/bench
cmake -S . -B "$build" -DZAT_BENCH=ON -DZAT_TESTS=OFF -DZAT_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target render_bench convert_bench compile_bench -j "${ZAT_BENCH_JOBS:-3}"
for b in render_bench convert_bench compile_bench; do
    echo "== $b"
    "$build/bench/$b" "$@"
done
