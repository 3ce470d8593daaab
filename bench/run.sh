#!/usr/bin/env bash
# Builds the benchmarks in build/bench (Release, no sanitizers) and runs them.
# Extra arguments go to every benchmark program (e.g. --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg-query -W -f='${Status}' libctemplate-dev 2>/dev/null | grep -q 'install ok installed'; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libctemplate-dev libbenchmark-dev
fi
build=build/bench
cmake -S . -B "$build" -DZAT_BENCH=ON -DZAT_TESTS=OFF -DZAT_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target render_bench convert_bench -j "${ZAT_BENCH_JOBS:-3}"
for b in render_bench convert_bench; do
    echo "== $b"
    "$build/bench/$b" "$@"
done
