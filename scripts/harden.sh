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

ensure_packages "${BUILD_PACKAGES[@]}" "${WINDOW_TEST_PACKAGES[@]}" clang-14 libclang-rt-14-dev

jobs=$(nproc)
failed=()  # the parts that failed, named again in the last line

# Some tests run a case again as nobody, and that process inherits the sanitizers' options. The
# reports and the suppressions they name must be where nobody can reach them, which the clone may
# not be (a home folder): they go to a scratch folder open to all, and the reports are copied
# into the build folder afterwards.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/varnel-harden-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
install -m 644 "$repo_root/scripts/lsan.supp" "$scratch/lsan.supp"

# Makes the scratch folder for one build's sanitizer reports, which every user may write to.
report_folder() {
    mkdir -m 1777 "$scratch/$1"
    echo "$scratch/$1"
}

# Keeps the reports of the scratch folder $1 in the build folder $2; true when there are some.
keep_reports() {
    rm -rf "$2/sanitizer-reports"
    cp -r "$1" "$2/sanitizer-reports"
    compgen -G "$2/sanitizer-reports/*" >/dev/null
}

# --- 1. The test suite under the sanitizers -------------------------------------------------
asan_build="$repo_root/build-asan"
if configure_preset asan && build_preset asan; then
    reports=$(report_folder asan-reports)
    # Reports go to files, so one from a process whose exit status nobody checks still counts.
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # The desktop libraries under wxWidgets keep caches until exit; see the file for the list.
    export LSAN_OPTIONS="suppressions=$scratch/lsan.supp:print_suppressions=0"

    if ! xvfb-run -a -s "-screen 0 1280x1024x24" \
        ctest --test-dir "$asan_build" --output-on-failure -j"$jobs"; then
        echo "harden: a test failed in the sanitizer build" >&2
        failed+=("sanitizer tests")
    fi
    # GCC's UBSan writes to standard error whatever log_path says: look for its reports in the
    # output of every test.
    if grep -E "runtime error:|ERROR: [A-Za-z]+Sanitizer" \
        "$asan_build/Testing/Temporary/LastTest.log" >&2; then
        echo "harden: sanitizer reports in the tests' output (build-asan/Testing/Temporary/LastTest.log)" >&2
        failed+=("sanitizer reports in the tests' output")
    fi
    if keep_reports "$reports" "$asan_build"; then
        echo "harden: sanitizer reports:" >&2
        for report in "$asan_build/sanitizer-reports"/*; do
            echo "===== $report" >&2
            cat "$report" >&2
        done
        failed+=("sanitizer reports (build-asan/sanitizer-reports)")
    fi
    unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
else
    failed+=("sanitizer build")
fi

# --- 2. The threaded rewrite pass under ThreadSanitizer --------------------------------------
tsan_build="$repo_root/build-tsan"
if configure_preset tsan && build_preset tsan; then
    tsan_reports=$(report_folder tsan-reports)
    if ! TSAN_OPTIONS="log_path=$tsan_reports/tsan:halt_on_error=1" "$tsan_build/tests/engine_tests" \
        --gtest_filter='ordered_pipeline_test.*:safe_write_test.*:rewrite_test.*:rewrite_fast_test.pass_*:convert_tree_test.*'; then
        echo "harden: a test failed in the ThreadSanitizer build" >&2
        failed+=("ThreadSanitizer tests")
    fi
    if keep_reports "$tsan_reports" "$tsan_build"; then
        echo "harden: ThreadSanitizer reports:" >&2
        cat "$tsan_build/sanitizer-reports"/* >&2
        failed+=("ThreadSanitizer reports (build-tsan/sanitizer-reports)")
    fi
else
    failed+=("ThreadSanitizer build")
fi

# --- 3. Bounded fuzzing ---------------------------------------------------------------------
fuzz_build="$repo_root/build-fuzz"
fuzz_tmp="$scratch/fuzz"
mkdir "$fuzz_tmp"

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
    (cd "$repo_root" && TMPDIR="$fuzz_tmp" "$fuzz_build/fuzz/$name" \
        -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${flags[@]}" "$corpus" "${seeds[@]}")
}

if configure_preset fuzz && build_preset fuzz; then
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
            failed+=("fuzz $name")
            tail -n 60 "$log" >&2
            echo "(whole log: $log; the input: $fuzz_build/artifacts/$name/)" >&2
        fi
    done
else
    failed+=("fuzz build")
fi

# One last line that names every part that failed, however long the output above it.
if [ ${#failed[@]} -gt 0 ]; then
    summary=$(printf '%s; ' "${failed[@]}")
    echo "harden: FAILED: ${summary%; }"
    exit 1
fi
echo "harden: passed (sanitizer tests, ThreadSanitizer tests, fuzz targets for ${fuzz_seconds} s each)"
