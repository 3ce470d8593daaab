#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need; skips what is present.
set -euo pipefail
packages=(build-essential cmake googletest libgtest-dev libgmock-dev libbenchmark-dev
          libfcgi-dev libfcgi-bin nginx-light spawn-fcgi multiwatch curl procps psmisc
          clang-14 libclang-rt-14-dev libctemplate-dev chromium nodejs npm wrk python3)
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
