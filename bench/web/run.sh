#!/usr/bin/env bash
# Web benchmarks: builds the gateway and the simulator without sanitizers
# (Release, build/bench-web) and the bare responder, then runs one of
#
#   bench/web/run.sh roundtrip   wrk through nginx: gateway vs bare libfcgi responder
#   bench/web/run.sh memory      peak resident size of the workers, 1,000 vs 10,000 requests
#   bench/web/run.sh load        the load and fault test at full size (4 workers x 200 sessions x 50)
#
# Further arguments go to the command (e.g. --seconds 20 --connections 16).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="$src/build/bench-web"
cmd="${1:-}"; shift || true
case "$cmd" in roundtrip|memory|load) ;; *) sed -n '2,10p' "$0" >&2; exit 2 ;; esac

cmake -S "$src" -B "$build" -DZAT_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zatweb zatsim zatshm zatwebconfig -j3 >/dev/null
mkdir -p "$build/bench/web"
if [ ! "$build/bench/web/bare_responder" -nt "$here/bare_responder.cpp" ]; then
  g++ -std=c++17 -O2 -Wall -Wextra -o "$build/bench/web/bare_responder" \
      "$here/bare_responder.cpp" -lfcgi
fi

case "$cmd" in
  load) exec python3 "$src/tests/e2e/load/load_test.py" "$build" "$src" --sessions 200 --rounds 50 \
            --workers 4 "$@" ;;
  *) exec python3 "$here/webbench.py" "$cmd" "$build" "$src" "$@" ;;
esac
