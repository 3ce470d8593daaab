#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs them.
#
#   scripts/fuzz.sh [seconds]                   short run (CI): each target for the given
#                                               seconds (default 20) on a fresh copy of its seeds
#   scripts/fuzz.sh --long [minutes] [target...] long run: each target (default all) for the
#                                               given minutes (default 10) with ZAT_FUZZ_JOBS
#                                               parallel jobs, on a corpus kept and merged in
#                                               build/fuzz/long/<target>/corpus across runs
#
# Every run starts with the committed regression inputs of tests/fuzz/regressions/<target>/.
# A short run fails on the first crash, leak or sanitizer report; a long run goes on after
# one and counts them. Reproducers are kept under build/fuzz/findings/<target>/ (short) or
# build/fuzz/long/<target>/findings/ (long). A long run ends with one line of figures per
# target (executions, coverage, corpus, crashes) in build/fuzz/long/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=short
if [ "${1:-}" = --long ]; then
    mode=long
    shift
    minutes=${1:-10}
    [ $# -gt 0 ] && shift
else
    seconds=${1:-20}
fi
build=build/fuzz
jobs=${ZAT_FUZZ_JOBS:-3}
all_targets=(xml_fuzz template_fuzz t3i_fuzz input_fuzz dtp_fuzz format_fuzz)
targets=("${all_targets[@]}")
[ "$mode" = long ] && [ $# -gt 0 ] && targets=("$@")

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DZAT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

# Seeds of each target: test fixtures, the hand-made seeds in tests/fuzz/seeds/ and
# the regression inputs.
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
    [ -d "tests/fuzz/regressions/$1" ] && echo "tests/fuzz/regressions/$1/*"
    return 0
}

flags() {
    local t=$1
    echo "-timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1"
    [ -f "tests/fuzz/$t.dict" ] && echo "-dict=tests/fuzz/$t.dict"
    return 0
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

short_run() {
    local t=$1 corpus=$build/corpus/$1 findings=$build/findings/$1
    rm -rf "$corpus"
    mkdir -p "$corpus" "$findings"
    # shellcheck disable=SC2046
    cp $(seeds "$t") "$corpus"/
    echo "== $t: ${seconds}s on $(ls "$corpus" | wc -l) seeds"
    # shellcheck disable=SC2046
    if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" $(flags "$t") \
            -artifact_prefix="$findings/" "$corpus" >"$build/$t.log" 2>&1; then
        echo "!! $t failed: see $build/$t.log and $findings/"
        grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$build/$t.log" | head -20 || true
        return 1
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$t.log" | tr '\n' ' '
    echo
}

# Fork mode: `jobs` child processes fuzz at once, their new inputs are merged into
# the kept corpus as they come, and crashes, time-outs and out-of-memory inputs are
# written out and counted without ending the run.
long_run() {
    local t=$1 dir=$build/long/$1
    local corpus=$dir/corpus findings=$dir/findings seeddir=$dir/seeds log=$dir/fuzz.log
    mkdir -p "$corpus" "$findings"
    rm -rf "$seeddir" && mkdir -p "$seeddir"
    # shellcheck disable=SC2046
    cp $(seeds "$t") "$seeddir"/
    rm -f "$findings"/slow-unit-*  # slow inputs below the time-out are no findings
    echo "== $t: ${minutes} min, $jobs jobs, corpus of $(ls "$corpus" | wc -l) inputs"
    # A job stuck in libFuzzer's own time-out report would hold the run forever:
    # the whole process group ends a few minutes after the time is up.
    # shellcheck disable=SC2046
    timeout -k 30 $((minutes * 60 + 180)) "$build/tests/fuzz/$t" -fork="$jobs" -ignore_crashes=1 \
        -ignore_timeouts=1 -ignore_ooms=1 -max_total_time=$((minutes * 60)) $(flags "$t") \
        -artifact_prefix="$findings/" "$corpus" "$seeddir" >"$log" 2>&1 || true
    # Minimise the kept corpus to the inputs that add coverage.
    rm -rf "$dir/merged" && mkdir -p "$dir/merged"
    # shellcheck disable=SC2046
    timeout -k 30 900 "$build/tests/fuzz/$t" -merge=1 -timeout=10 \
        $(flags "$t" | grep -o -- '-dict=[^ ]*' || true) "$dir/merged" "$corpus" >"$dir/merge.log" 2>&1 &&
        rm -rf "$corpus" && mv "$dir/merged" "$corpus"
    rm -f "$findings"/slow-unit-*
    # The last status line of fork mode: "#<execs>: cov: .. ft: .. corp: .. ... oom/timeout/crash: a/b/c".
    local last execs cov ft ooms timeouts crashes
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    cov=$(sed -E 's/.* cov: ([0-9]+) .*/\1/' <<<"$last")
    ft=$(sed -E 's/.* ft: ([0-9]+) .*/\1/' <<<"$last")
    IFS=/ read -r ooms timeouts crashes < <(sed -E 's,.*oom/timeout/crash: ([0-9]+/[0-9]+/[0-9]+).*,\1,' <<<"$last")
    local line
    line=$(printf '%-14s %4s min %2s jobs  execs %-11s cov %-6s ft %-7s corpus %-6s crashes %s timeouts %s ooms %s' \
        "$t" "$minutes" "$jobs" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$(ls "$corpus" | wc -l)" \
        "${crashes:-?}" "${timeouts:-?}" "${ooms:-?}")
    echo "$line" | tee -a "$build/long/summary.txt"
    find "$findings" -type f -newer "$seeddir" | sed 's/^/   /'
}

status=0
for t in "${targets[@]}"; do
    if [ "$mode" = long ]; then long_run "$t"; else short_run "$t" || status=1; fi
done
exit $status
