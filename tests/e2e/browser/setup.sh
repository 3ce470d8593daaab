#!/usr/bin/env bash
# Installs the pinned playwright-core into this folder (never a browser: the
# test uses the system's chromium).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f node_modules/playwright-core/package.json ] &&
   grep -q "\"version\": \"$(sed -n 's/.*"playwright-core": "\([^"]*\)".*/\1/p' package.json)\"" \
        node_modules/playwright-core/package.json; then
  exit 0
fi
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --ignore-scripts
else
  npm install --no-audit --no-fund --ignore-scripts
fi
