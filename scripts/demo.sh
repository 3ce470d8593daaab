#!/usr/bin/env bash
# Try zatweb on this machine: installs what is missing, builds (build/demo, no
# sanitizers) and starts, all on loopback, the simulated session server with a
# sample transaction, the gateway workers and nginx in front. Ctrl-C stops it all.
#
#   scripts/demo.sh            start and wait; open the printed URL in a browser
#   scripts/demo.sh --smoke    walk the sample transaction once with curl and stop
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(dirname "$here")"
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1

"$here/deps.sh"
build="$src/build/demo"
cmake -S "$src" -B "$build" -DZAT_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zatweb zatsim -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

run="$src/build/demo-run"
"$here/stack.sh" stop --run "$run" >/dev/null 2>&1 || true
rm -rf "$run"
stopped=0
waiter=""
cleanup() {
  [ "$stopped" -eq 1 ] && return
  stopped=1
  [ -n "$waiter" ] && kill "$waiter" 2>/dev/null || true
  "$here/stack.sh" stop --run "$run" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

url="$("$here/stack.sh" start --bin "$build" --run "$run" --workers 2 | sed -n 's/^URL=//p')"
demo="${url}demo/"

if [ "$smoke" -eq 0 ]; then
  echo "zatweb demo is running. Open: $demo"
  echo "Run directory: $run (configuration conf/zatweb.conf, logs under logs/)"
  echo "Press Ctrl-C to stop."
  # wait returns at once when a signal arrives, so the trap runs without delay.
  while true; do
    sleep 3600 &
    waiter=$!
    wait "$waiter" || true
  done
fi

# Smoke walk: start page, entry screen, details screen, end page.
title() { sed -n 's/.*<[Tt][Ii][Tt][Ll][Ee]>\([^<]*\)<.*/\1/p' | head -1; }
form_action() { grep -o 'ACTION="[^"]*"' | head -1 | sed 's/^ACTION="//; s/"$//'; }
fail() { echo "smoke: $*" >&2; exit 1; }

page="$(curl -s -m 30 "$demo")"
t="$(echo "$page" | title)"; echo "start page:   $t"
[ "$t" = "zatweb demo" ] || fail "unexpected start page"

page="$(curl -s -m 30 "${demo}zatweb?pib.transaction=DEMO")"
echo "$page" | grep -q 'CUSTOMER ENTRY' || fail "no customer entry screen"
echo "entry screen: CUSTOMER ENTRY"
act="$(echo "$page" | form_action)"
[ -n "$act" ] || fail "entry screen has no form"

page="$(curl -s -m 30 "${demo}${act}" --data 'field_006=123&field_008=JONES&McsStatus=+&McsSize=40&McsCount=40')"
echo "$page" | grep -q 'Customer not found' || fail "no customer details screen"
echo "details:      CUSTOMER DETAILS (Customer not found)"
act="$(echo "$page" | form_action)"

page="$(curl -s -m 30 "${demo}${act}" --data 'McsStatus=+')"
t="$(echo "$page" | title)"; echo "end page:     $t"
[ "$t" = "Transaction ended" ] || fail "unexpected end page"
echo "smoke: ok"
