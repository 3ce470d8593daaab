#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need; skips
# what is present.
#
#   deps.sh        everything: build, tests, fuzzing, browser test, benchmarks
#   deps.sh demo   only what scripts/demo.sh needs: build the gateway and run the stack
#   deps.sh bench  only what bench/run.sh needs: build the in-process benchmarks
set -euo pipefail
demo=(build-essential cmake libfcgi-dev nginx-light spawn-fcgi multiwatch curl procps python3)
bench=(build-essential cmake libbenchmark-dev libctemplate-dev)
case "${1:-all}" in
  demo) packages=("${demo[@]}") ;;
  bench) packages=("${bench[@]}") ;;
  all) packages=("${demo[@]}" "${bench[@]}" googletest libgtest-dev libgmock-dev libfcgi-bin psmisc locales
                 clang-14 libclang-rt-14-dev chromium nodejs npm wrk) ;;
  *) echo "usage: deps.sh [demo|bench]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  # A node.js build that bundles npm conflicts with the separate npm package.
  [ "$p" = npm ] && command -v npm >/dev/null 2>&1 && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
