#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each one for
# the given number of seconds (default 20) on a fresh copy of its seed corpus.
# Fails on the first crash, leak or sanitizer report; the reproducer is kept
# under build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=build/fuzz
jobs=${ZAT_FUZZ_JOBS:-3}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DZAT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(xml_fuzz template_fuzz t3i_fuzz input_fuzz dtp_fuzz format_fuzz)
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

# Seeds of each target: test fixtures and the hand-made seeds in tests/fuzz/seeds/.
seeds() {
    local fx=tests/fixtures
    case $1 in
        xml_fuzz)      echo "$fx/templates/*.t3i $fx/zatweb.conf tests/fuzz/seeds/xml/*" ;;
        template_fuzz) echo "$fx/zpage/*.htx tests/e2e/htx/*.htx tests/fuzz/seeds/template/*" ;;
        t3i_fuzz)      echo "$fx/templates/*.t3i tests/fuzz/seeds/t3i/*" ;;
        input_fuzz)    echo "tests/fuzz/seeds/input/*" ;;
        dtp_fuzz)      echo "tests/fuzz/seeds/dtp/*" ;;
        format_fuzz)   echo "$fx/t3z/*.t3z" ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
    corpus=$build/corpus/$t
    findings=$build/findings/$t
    rm -rf "$corpus"
    mkdir -p "$corpus" "$findings"
    # shellcheck disable=SC2046
    cp $(seeds "$t") "$corpus"/
    echo "== $t: ${seconds}s on $(ls "$corpus" | wc -l) seeds"
    dict=()
    [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
    if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
            "${dict[@]}" -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$build/$t.log" 2>&1; then
        echo "!! $t failed: see $build/$t.log and $findings/"
        grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$build/$t.log" | head -20 || true
        status=1
    else
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$t.log" | tr '\n' ' '
        echo
    fi
done
exit $status
