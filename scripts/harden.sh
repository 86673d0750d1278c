#!/usr/bin/env bash
# Hardening run, called by CI after scripts/test.sh:
#  1. every test again, built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/);
#  2. the tests of the threaded rewrite pass, built with ThreadSanitizer (build-tsan/);
#  3. each libFuzzer target of fuzz/ for a bounded time (build-fuzz/, clang 14).
# Any failing test, any sanitizer report (also from a child process whose status no test reads)
# and any fuzzing crash, leak or hang fails the run.
# Usage: scripts/harden.sh [seconds per fuzz target, default 60]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

fuzz_seconds=${1:-60}

ensure_packages cmake ninja-build g++ pkgconf libwxgtk3.2-dev libgtk-3-dev libgtest-dev libx11-dev xvfb xauth \
    clang-14 libclang-rt-14-dev

jobs=$(nproc)
status=0

# --- 1. The test suite under the sanitizers -------------------------------------------------
# No -Werror here: GCC's -Wmaybe-uninitialized gives false alarms in <regex> once ASan is on. The
# warnings are checked by the plain build of scripts/test.sh.
build_into "$repo_root/build-asan" -DBUILD_TESTING=ON -DVARNEL_SANITIZE=ON -DVARNEL_WERROR=OFF

reports="$repo_root/build-asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"  # tests run some cases as nobody
# Reports go to files, so one from a process whose exit status nobody checks still counts.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The desktop libraries under wxWidgets keep caches until exit; see the file for the list.
export LSAN_OPTIONS="suppressions=$repo_root/scripts/lsan.supp:print_suppressions=0"

if ! xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$repo_root/build-asan" --output-on-failure -j"$jobs"; then
    echo "harden: a test failed in the sanitizer build" >&2
    status=1
fi
# GCC's UBSan writes to standard error whatever log_path says: look for its reports in the
# output of every test.
if grep -E "runtime error:|ERROR: [A-Za-z]+Sanitizer" \
    "$repo_root/build-asan/Testing/Temporary/LastTest.log" >&2; then
    echo "harden: sanitizer reports in the tests' output (build-asan/Testing/Temporary/LastTest.log)" >&2
    status=1
fi
if compgen -G "$reports/*" >/dev/null; then
    echo "harden: sanitizer reports:" >&2
    for report in "$reports"/*; do
        echo "===== $report" >&2
        cat "$report" >&2
    done
    status=1
fi
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# --- 2. The threaded rewrite pass under ThreadSanitizer --------------------------------------
tsan_build="$repo_root/build-tsan"
cmake -S "$repo_root" -B "$tsan_build" -G Ninja -DBUILD_TESTING=ON -DVARNEL_TSAN=ON
cmake --build "$tsan_build" --target engine_tests
tsan_reports="$tsan_build/sanitizer-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
chmod 1777 "$tsan_reports"
if ! TSAN_OPTIONS="log_path=$tsan_reports/tsan:halt_on_error=1" "$tsan_build/tests/engine_tests" \
    --gtest_filter='ordered_pipeline_test.*:safe_write_test.*:rewrite_test.*:rewrite_fast_test.pass_*:convert_tree_test.*'; then
    echo "harden: a test failed in the ThreadSanitizer build" >&2
    status=1
fi
if compgen -G "$tsan_reports/*" >/dev/null; then
    echo "harden: ThreadSanitizer reports:" >&2
    cat "$tsan_reports"/* >&2
    status=1
fi

# --- 3. Bounded fuzzing ---------------------------------------------------------------------
fuzz_build="$repo_root/build-fuzz"
cmake -S "$repo_root" -B "$fuzz_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
    -DBUILD_TESTING=OFF -DVARNEL_SANITIZE=ON -DVARNEL_FUZZ=ON
cmake --build "$fuzz_build" --target fuzzers

scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/varnel-harden-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Each target: fuzz/<name>.cpp; seeds in fuzz/corpus/<name>/; extra libFuzzer flags and seed
# folders (relative to the repository) in fuzz/<name>.options.
run_target() {
    local name=$1
    local corpus="$fuzz_build/corpus/$name"
    local artifacts="$fuzz_build/artifacts/$name"
    local options=() flags=() seeds=() word
    mkdir -p "$corpus" "$artifacts"
    [ -f "$repo_root/fuzz/$name.options" ] && read -r -a options <"$repo_root/fuzz/$name.options"
    for word in "${options[@]}"; do
        if [[ $word == -* ]]; then flags+=("$word"); else seeds+=("$word"); fi
    done
    [ -d "$repo_root/fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
    # The first folder takes the new inputs: the build folder's, never a committed one.
    (cd "$repo_root" && TMPDIR="$scratch" "$fuzz_build/fuzz/$name" \
        -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${flags[@]}" "$corpus" "${seeds[@]}")
}

targets=()
for source in "$repo_root"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
done
logs="$fuzz_build/logs"
rm -rf "$logs"
mkdir -p "$logs"
# As many targets at once as there are processors; each leaves its exit status in <name>.rc.
running=0
for name in "${targets[@]}"; do
    { if run_target "$name" >"$logs/$name.log" 2>&1; then echo 0; else echo $?; fi >"$logs/$name.rc"; } &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

for name in "${targets[@]}"; do
    log="$logs/$name.log"
    result=FAILED
    [ "$(cat "$logs/$name.rc" 2>/dev/null)" = 0 ] && result=passed
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    echo "fuzz $name: $result, ${runs:-?} runs in ${seconds:-?} s"
    if [ "$result" = FAILED ]; then
        status=1
        tail -n 60 "$log" >&2
        echo "(whole log: $log; the input: $fuzz_build/artifacts/$name/)" >&2
    fi
done

exit "$status"
