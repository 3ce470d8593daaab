#!/usr/bin/env bash
# Installs the pinned packages of package.json (playwright-core, html-validate)
# into this folder (never a browser: the test uses the system's chromium).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
# Nothing to do when every package is there in its pinned version.
if node -e '
  const deps = require("./package.json").dependencies;
  for (const [name, want] of Object.entries(deps)) {
    if (require(`./node_modules/${name}/package.json`).version !== want) process.exit(1);
  }' 2>/dev/null; then
  exit 0
fi
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --ignore-scripts
else
  npm install --no-audit --no-fund --ignore-scripts
fi
