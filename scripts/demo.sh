#!/usr/bin/env bash
# Try zatweb on this machine: installs what the demo needs, builds the gateway
# (build/demo, no sanitizers) and starts, all on loopback, the simulated session
# server with a sample transaction, the gateway workers, the configuration editor
# and nginx in front. Ctrl-C stops it all.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--smoke | --help]

  (no option)  install what is missing (Debian, apt-get), build the gateway into
               build/demo, start the demo in build/demo-run and wait: open the
               printed URL in a browser; Ctrl-C stops everything it started
  --smoke      the same build, then walk the sample transaction once with curl in
               a run directory of its own (start page, two screens, end page, and
               the error page for the ended session), print each page's title and
               stop (exit 0 when every page was the expected one); a running demo
               is left alone
  --help       print this text
EOF
}

smoke=0
case "${1:-}" in
  "") ;;
  --smoke) smoke=1 ;;
  -h|--help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(dirname "$here")"
build="$src/build/demo"
run="$src/build/demo-run"

# A demo that runs (or is starting) in build/demo-run is not torn down by a second
# one: the demo holds a lock on build/demo.lock as long as it lives (the processes
# it starts do not inherit it).
if [ "$smoke" -eq 0 ]; then
  mkdir -p "$src/build"
  exec 9>"$src/build/demo.lock"
  if ! flock -n 9; then
    port="$(sed -n 's/^PORT=//p' "$run/stack.env" 2>/dev/null || true)"
    echo "A demo is already running${port:+: http://127.0.0.1:$port/demo/} (or starting)." >&2
    echo "Stop it with Ctrl-C where it runs." >&2
    exit 1
  fi
fi

"$here/deps.sh" demo

# The simulator is the demo's session server; the tests are not built.
echo "Building the gateway, the editor and the simulated session server in $build"
echo "(the first build takes a few minutes; the compiler's output goes to $build/build.log)"
mkdir -p "$build"
# At most 4 compilers at once: each needs a good deal of memory.
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -gt 4 ] && jobs=4
if ! { cmake -S "$src" -B "$build" -DZAT_SANITIZE=OFF -DZAT_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" --target zatweb zatwebconfig zatsim -j"$jobs"; } \
     >"$build/build.log" 2>&1; then
  tail -n 30 "$build/build.log" >&2
  echo "demo: the build failed; the whole output is in $build/build.log" >&2
  exit 1
fi
echo "Build done."

if [ "$smoke" -eq 1 ]; then
  run="$(mktemp -d "$src/build/demo-smoke.XXXXXX")"
else
  "$here/stack.sh" stop --run "$run" >/dev/null 2>&1 9>&- || true
  rm -rf "$run"
fi
stopped=0
waiter=""
cleanup() {
  [ "$stopped" -eq 1 ] && return
  stopped=1
  [ -n "$waiter" ] && kill "$waiter" 2>/dev/null || true
  "$here/stack.sh" stop --run "$run" >/dev/null 2>&1 9>&- || true
  [ "$smoke" -eq 1 ] && rm -rf "$run"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulated session server runs as long as the demo (ten years at most).
url="$("$here/stack.sh" start --bin "$build" --run "$run" --workers 2 --sim-time-limit 315360000 9>&- |
       sed -n 's/^URL=//p')"
demo="${url}demo/"

if [ "$smoke" -eq 0 ]; then
  echo
  echo "zatweb demo is running. Open: $demo"
  echo "  Type into the fields, Tab moves between them, Enter sends the screen, F1-F12"
  echo "  send function keys (or use the key bar under the screen)."
  echo "Configuration editor: ${url}zatwebconfig (user $(sed -n 's/^EDITOR_USER=//p' "$run/stack.env"),"
  echo "  password $(sed -n 's/^EDITOR_PASSWORD=//p' "$run/stack.env"))"
  echo "Run directory: $run (configuration conf/zatweb.conf, logs under logs/)"
  echo "Press Ctrl-C to stop."
  # wait returns at once when a signal arrives, so the trap runs without delay.
  while true; do
    sleep 3600 &
    waiter=$!
    wait "$waiter" || true
  done
fi

# Smoke walk: start page, entry screen, details screen, end page, and the error
# page for the ended session's page sent again.
title() { sed -n 's/.*<[Tt][Ii][Tt][Ll][Ee]>\([^<]*\)<.*/\1/p' | head -1; }
form_action() { grep -o 'ACTION="[^"]*"' | head -1 | sed 's/^ACTION="//; s/"$//'; }
fail() { echo "smoke: $*" >&2; exit 1; }

page="$(curl -s -m 30 "$demo")"
t="$(echo "$page" | title)"; echo "start page:   $t"
[ "$t" = "zatweb demo" ] || fail "unexpected start page"

page="$(curl -s -m 30 "${demo}zatweb?pib.transaction=DEMO")"
echo "$page" | grep -q 'CUSTOMER ENTRY' || fail "no customer entry screen"
echo "$page" | grep -q 'id="zwKeys"\|ID="zwKeys"' || fail "the entry screen has no key bar"
echo "entry screen: CUSTOMER ENTRY"
act="$(echo "$page" | form_action)"
[ -n "$act" ] || fail "entry screen has no form"

page="$(curl -s -m 30 "${demo}${act}" --data 'field_006=123&field_008=JONES&McsStatus=+&McsSize=68&McsCount=68')"
echo "$page" | grep -q 'Customer not found' || fail "no customer details screen"
echo "details:      CUSTOMER DETAILS (Customer not found)"
act="$(echo "$page" | form_action)"

page="$(curl -s -m 30 "${demo}${act}" --data 'McsStatus=3')"
t="$(echo "$page" | title)"; echo "end page:     $t"
[ "$t" = "Transaction ended" ] || fail "unexpected end page"
echo "$page" | grep -q '<a href="./">Back to the start</a>' || fail "the end page has no link to the start"

page="$(curl -s -m 30 "${demo}${act}" --data 'McsStatus=+')"
t="$(echo "$page" | title)"; echo "error page:   $t"
[ "$t" = "Request not completed" ] || fail "unexpected error page"
echo "$page" | grep -q 'Your session has ended' || fail "the error page does not say the session ended"
echo "$page" | grep -q '<a href="./">Back to the start</a>' || fail "the error page has no link to the start"
echo "smoke: ok"
