#!/usr/bin/env bash
# Times one whole conversion (convert_tree) beside cp -r of the same tree (the floor) and the
# usual find | xargs sed -i pipeline (the alternative), on seeded corpora from bench_corpus.
# Before timing, it checks on an LF-only copy of each corpus that sed and convert_tree leave the
# same bytes and that convert_tree's counts and log match that output. See README.md.
set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C  # sed at its fastest, awk and cmp on bytes

usage() {
    cat <<'EOF'
usage: bench/run.sh [--quick] [--runs N] [--sed-runs N] [--seed S] [--scenario NAME]
                    [--build DIR] [--corpus-tool PATH] [--convert-tree PATH] [--work DIR] [--keep]

  --quick          tiny corpora, one run, no GNU time needed: keeps the bench working (CI)
  --runs N         timed runs of cp -r, cp -r + sync and convert_tree per scenario (default 5;
                   median reported)
  --sed-runs N     timed runs of the sed pipeline (default: as --runs; 0 leaves it out)
  --seed S         corpus seed (default 1)
  --scenario NAME  only this scenario, also one that the default list leaves out (see README.md):
                   pairs-50, pairs-1000, single-file, single-file-dense, pairs-100k,
                   pairs-100k-all-bytes, files-10k, one-line-10, one-line-100; by name only:
                   files-100k, single-file-large, one-line-1000, one-line-5000 (quick mode:
                   pairs-50, pairs-1000, single-file, single-file-dense, pairs-all-bytes, one-line)
  --build DIR      build folder holding bench/bench_corpus and tools/convert_tree (default build/)
  --work DIR       where the corpora and copies go (default: a new folder under $TMPDIR or /tmp)
  --keep           leave the work folder in place
EOF
}

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$(dirname "$bench_dir")/build
quick=0 runs=5 sed_runs='' seed=1 only='' work_parent='' keep=0
corpus_tool='' convert_tree=''

while (($#)); do
    case $1 in
        --quick) quick=1 ;;
        --runs) runs=${2:?}; shift ;;
        --sed-runs) sed_runs=${2:?}; shift ;;
        --seed) seed=${2:?}; shift ;;
        --scenario) only=${2:?}; shift ;;
        --build) build_dir=${2:?}; shift ;;
        --corpus-tool) corpus_tool=${2:?}; shift ;;
        --convert-tree) convert_tree=${2:?}; shift ;;
        --work) work_parent=${2:?}; shift ;;
        --keep) keep=1 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done

if ((quick)); then
    runs=1
    sed_runs=1
fi
: "${sed_runs:=$runs}"
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs takes a count of 1 or more"
[[ $sed_runs =~ ^[0-9]+$ ]] || fail "--sed-runs takes a count of 0 or more"

absolute() {
    case $1 in
        /*) echo "$1" ;;
        *) echo "$PWD/$1" ;;
    esac
}
corpus_tool=$(absolute "${corpus_tool:-$build_dir/bench/bench_corpus}")
convert_tree=$(absolute "${convert_tree:-$build_dir/tools/convert_tree}")
[[ -x $corpus_tool ]] || fail "no bench_corpus at $corpus_tool (build first, or pass --corpus-tool)"
[[ -x $convert_tree ]] || fail "no convert_tree at $convert_tree (build first, or pass --convert-tree)"

# Peak memory comes from GNU time; quick mode does without it.
gnu_time=''
if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
    gnu_time=/usr/bin/time
elif ((!quick)); then
    fail "GNU time is needed for the peak memory (Debian package 'time')"
fi

work_parent=$(absolute "${work_parent:-${TMPDIR:-/tmp}}")
mkdir -p "$work_parent"
work=$(mktemp -d "$work_parent/varnel-bench.XXXXXX")
if ((keep)); then
    echo "work folder: $work"
else
    trap 'rm -rf "$work"' EXIT
fi

# Scenarios: name, what it shows, bench_corpus arguments, and flags: "no-sed" where the sed
# pipeline would take hours (it costs pairs times text): those are checked without it;
# "by-name" for those that take long or need much disk space: they run only when --scenario
# names them. The table sizes share one seed, so their trees differ only in which key each key
# slot holds.
if ((quick)); then
    scenarios=(
        "pairs-50|40 files, 20 pairs|--files 40 --total-mb 0.5 --pairs 20"
        "pairs-1000|40 files, 200 pairs|--files 40 --total-mb 0.5 --pairs 200"
        "single-file|one file, 20 pairs|--single-file-mb 1 --pairs 20"
        "single-file-dense|one file, 20 pairs, a key in every line that holds a word|--single-file-mb 1 --pairs 20 --key-lines 100"
        "pairs-all-bytes|40 files, 600 pairs with keys over all byte values|--files 40 --total-mb 0.5 --pairs 600 --all-byte-keys"
        "one-line|one line of 1 MiB holding 20 distinct keys|--single-file-mb 1 --one-line --pairs 20"
    )
else
    scenarios=(
        "pairs-50|2,000 files, 50 pairs|--files 2000 --total-mb 55 --pairs 50"
        "pairs-1000|2,000 files, 1,000 pairs|--files 2000 --total-mb 55 --pairs 1000"
        "single-file|one 200 MiB file, 50 pairs|--single-file-mb 200 --pairs 50"
        "single-file-dense|one 200 MiB file, 50 pairs, a key in every line that holds a word|--single-file-mb 200 --pairs 50 --key-lines 100"
        "pairs-100k|2,000 files, 100,000 pairs|--files 2000 --total-mb 55 --pairs 100000|no-sed"
        "pairs-100k-all-bytes|2,000 files, 100,000 pairs with keys over all byte values|--files 2000 --total-mb 55 --pairs 100000 --all-byte-keys|no-sed"
        "files-10k|10,000 small files, 50 pairs|--files 10000 --total-mb 40 --pairs 50"
        "one-line-10|one line of 50 MiB holding 10 distinct keys|--single-file-mb 50 --one-line --pairs 10"
        "one-line-100|one line of 50 MiB holding 100 distinct keys|--single-file-mb 50 --one-line --pairs 100"
        "files-100k|100,000 small files, 50 pairs|--files 100000 --total-mb 400 --pairs 50|no-sed by-name"
        "single-file-large|one 1 GiB file, 50 pairs|--single-file-mb 1024 --pairs 50|no-sed by-name"
        "one-line-1000|one line of 50 MiB holding 1,000 distinct keys|--single-file-mb 50 --one-line --pairs 1000|no-sed by-name"
        "one-line-5000|one line of 50 MiB holding 5,000 distinct keys|--single-file-mb 50 --one-line --pairs 5000|no-sed by-name"
    )
fi

seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "n/a" && b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
mib() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1048576 }'; }
verdict() { awk -v v="$1" -v op="$2" -v limit="$3" 'BEGIN { ok = (op == "<=") ? v <= limit : v >= limit; print (ok ? "meets" : "MISSES") }'; }

# A fresh, empty folder; what it held is removed outside any timing.
fresh() {
    rm -rf "$1"
    mkdir -p "$1"
}

generate() {  # out-folder, bench_corpus arguments...
    local out=$1
    shift
    "$corpus_tool" --seed "$seed" --out "$out" "$@" >"$out.summary" || fail "bench_corpus failed for $out"
}

summary_field() { tr ' ' '\n' <"$1" | sed -n "s/^$2=//p"; }

# The files of a tree, relative to it, sorted.
tree_files() { (cd "$1" && find . -type f | LC_ALL=C sort); }

sed_pipeline() {  # folder holding tree/, table.sed
    (cd "$1" && find tree -name '*.bgt' -print0 | xargs -0 -r sed -i -f "$2")
}

convert() {  # folder holding tree/ and infos.txt; peak-RSS file
    if [[ -n $gnu_time ]]; then
        (cd "$1" && "$gnu_time" -f %M -o "$2" "$convert_tree" tree >out.txt)
    else
        (cd "$1" && "$convert_tree" tree >out.txt)
        echo n/a >"$2"
    fi
}

# "complete R F L W" with R the number of .bgt files, else the run failed.
read_outcome() {  # out.txt, expected renames
    local line
    line=$(head -n 1 "$1")
    [[ $line =~ ^complete\ ([0-9]+)\ ([0-9]+)\ ([0-9]+)\ ([0-9]+)$ ]] ||
        fail "convert_tree printed '${line}', expected 'complete R F L W'"
    [[ ${BASH_REMATCH[1]} == "$2" ]] || fail "convert_tree renamed ${BASH_REMATCH[1]} files, the tree holds $2"
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
}

# The counts that a conversion must report for this sed output: files with a changed line,
# changed lines, and for every changed line the occurrences of every value of the table.
expected_counts() {  # original tree, converted tree, file list, infos.txt
    awk -v orig="$1" -v conv="$2" -v list="$3" -v table="$4" '
        function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
        # v as a regular expression that matches itself only.
        function literal(v,   out, i, c) {
            out = ""
            for (i = 1; i <= length(v); i++) {
                c = substr(v, i, 1)
                out = out (index("\\^$.[]|()*+?{}/", c) ? "\\" c : c)
            }
            return out
        }
        # The non-overlapping occurrences of v in s, left to right; in one pass, so that a very
        # long line costs its length, not its length times its occurrences.
        function occurrences(s, v) { return gsub(pattern[v], "", s) }
        BEGIN {
            while ((getline line < table) > 0) {
                if (substr(line, 1, 2) != "a=" || !(p = index(line, "b="))) continue
                k = trim(substr(line, 3, p - 3))
                if (k == "") continue
                if (!(k in place)) place[k] = ++n
                value[place[k]] = trim(substr(line, p + 2))
            }
            for (i = 1; i <= n; i++) {
                if (value[i] == "") empty_value = 1
                else pattern[value[i]] = literal(value[i])
            }
            while ((getline rel < list) > 0) {
                a = orig "/" rel; b = conv "/" rel; changed = 0
                while ((getline x < a) > 0) {
                    if ((getline y < b) <= 0) { print "line count differs: " b > "/dev/stderr"; exit 2 }
                    if ((x "") != (y "")) {
                        changed++
                        if (!empty_value) for (i = 1; i <= n; i++) words += occurrences(y, value[i])
                    }
                }
                close(a); close(b)
                if (changed) { files++; lines += changed }
            }
            print files + 0, lines + 0, (empty_value ? "-" : words + 0)
        }'
}

# Each file's MD5 sum and name, in the order of the list (a few processes for any number of
# files).
sums_of() {  # tree, file list (names relative to the tree, as tree_files gives them)
    (cd "$1" && xargs -d '\n' -r md5sum <"$2")
}

# Untimed: the generator is reproducible, the LF-only corpus is the corpus without its CRs,
# and on the LF-only corpus sed and convert_tree agree on every byte, count and log line.
check_scenario() {  # scenario folder, use sed (1 or 0), bench_corpus arguments...
    local dir=$1 use_sed=$2
    shift 2
    local corpus=$dir/corpus lf=$dir/lf check=$dir/check

    generate "$dir/again" "$@"
    diff -r -q "$corpus" "$dir/again" >/dev/null || fail "same seed, different corpus: $corpus vs $dir/again"
    rm -rf "$dir/again" "$dir/again.summary"

    tree_files "$corpus/tree" >"$dir/files.txt"
    # In a few processes for any number of files: the same names, the same line count in each
    # file, and the whole text the same once the CRs are gone.
    tree_files "$lf/tree" | cmp -s - "$dir/files.txt" || fail "the LF-only corpus has other file names"
    (cd "$corpus/tree" && xargs -d '\n' -r wc -l <"$dir/files.txt") >"$dir/lines.txt"
    (cd "$lf/tree" && xargs -d '\n' -r wc -l <"$dir/files.txt") | cmp -s - "$dir/lines.txt" ||
        fail "the LF-only corpus has other line counts than the corpus"
    cmp -s <(cd "$corpus/tree" && xargs -d '\n' -r cat <"$dir/files.txt" | tr -d '\r') \
        <(cd "$lf/tree" && xargs -d '\n' -r cat <"$dir/files.txt") ||
        fail "the LF-only corpus is not the corpus without CRs"
    rm -f "$dir/lines.txt"

    fresh "$check/sed"
    fresh "$check/ours"
    ((use_sed)) && cp -r "$lf/tree" "$check/sed/tree"
    cp -r "$lf/tree" "$check/ours/tree"
    cp "$lf/infos.txt" "$check/ours/infos.txt"
    if ((use_sed)); then
        sed_pipeline "$check/sed" "$lf/table.sed" || fail "the sed pipeline failed"
    fi
    convert "$check/ours" "$check/rss.txt" || fail "convert_tree ended with status $?"

    local file_count outcome
    file_count=$(wc -l <"$dir/files.txt")
    outcome=$(read_outcome "$check/ours/out.txt" "$file_count")

    tree_files "$check/ours/tree" | sed 's/\.nvgt$/.bgt/' | cmp -s - "$dir/files.txt" ||
        fail "convert_tree left other file names than the .bgt files renamed to .nvgt"
    if ((!use_sed)); then
        local updated
        updated=$(grep -c ' - INFO - Updated: ' "$check/ours/app.log" || true)
        [[ $updated == "$(cut -d' ' -f2 <<<"$outcome")" ]] ||
            fail "app.log holds $updated 'Updated: ' lines, convert_tree reported $outcome"
        echo "  check on the LF-only copy (no sed: too slow for this table): $file_count files renamed; complete $outcome"
        rm -rf "$check"
        return
    fi
    local differing
    sed 's/\.bgt$/.nvgt/' "$dir/files.txt" >"$dir/converted.txt"
    differing=$(paste -d ' ' <(sums_of "$check/sed/tree" "$dir/files.txt" | cut -d ' ' -f 1) \
        <(sums_of "$check/ours/tree" "$dir/converted.txt") | awk '$1 != $2 { print $3 }')
    rm -f "$dir/converted.txt"
    if [[ -n $differing ]]; then
        head -n 5 <<<"$differing" | sed 's/^/  differs from sed: /' >&2
        fail "$(wc -l <<<"$differing") of $file_count files differ from the sed output"
    fi

    local expected reported updated
    expected=$(expected_counts "$lf/tree" "$check/sed/tree" "$dir/files.txt" "$lf/infos.txt")
    reported=${outcome#* }
    if [[ $expected == *-* ]]; then
        [[ ${reported% *} == "${expected% *}" ]] || fail "counts F L: convert_tree $reported, expected $expected"
    else
        [[ $reported == "$expected" ]] || fail "counts F L W: convert_tree $reported, expected $expected"
    fi
    updated=$(grep -c ' - INFO - Updated: ' "$check/ours/app.log" || true)
    [[ $updated == "${reported%% *}" ]] ||
        fail "app.log holds $updated 'Updated: ' lines, convert_tree reported ${reported%% *} files"

    echo "  check on the LF-only copy: $file_count files byte for byte as sed leaves them; complete $outcome"
    rm -rf "$check"
}

# One timed command on a fresh copy; prints its seconds.
timed() {  # kind, scenario folder
    local kind=$1 dir=$2
    local corpus=$dir/corpus target=$dir/run t0 t1
    fresh "$target"
    if [[ $kind != cp ]]; then
        cp -r "$corpus/tree" "$target/tree"
        cp "$corpus/infos.txt" "$target/infos.txt"
    fi
    sync
    # EPOCHREALTIME (bash 5) reads the clock without starting a process.
    case $kind in
        cp)
            t0=${EPOCHREALTIME:-$(date +%s.%N)}
            (cd "$target" && cp -r "$corpus/tree" tree) || fail "cp -r failed"
            t1=${EPOCHREALTIME:-$(date +%s.%N)}
            ;;
        cp-sync)
            # The floor of a durable conversion: every byte written once and on the disk.
            t0=${EPOCHREALTIME:-$(date +%s.%N)}
            (cd "$target" && cp -r "$corpus/tree" tree && sync) || fail "cp -r + sync failed"
            t1=${EPOCHREALTIME:-$(date +%s.%N)}
            ;;
        sed)
            t0=${EPOCHREALTIME:-$(date +%s.%N)}
            sed_pipeline "$target" "$corpus/table.sed" || fail "the sed pipeline failed"
            t1=${EPOCHREALTIME:-$(date +%s.%N)}
            ;;
        convert)
            t0=${EPOCHREALTIME:-$(date +%s.%N)}
            convert "$target" "$dir/rss.txt" || fail "convert_tree ended with status $?"
            t1=${EPOCHREALTIME:-$(date +%s.%N)}
            read_outcome "$target/out.txt" "$(wc -l <"$dir/files.txt")" >/dev/null
            ;;
    esac
    seconds_between "$t0" "$t1"
}

cores=$(nproc 2>/dev/null || echo '?')
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
fs_type=$(df -PT "$work" 2>/dev/null | awk 'NR == 2 { print $2 }')
echo "varnel converter benchmark: $( ((quick)) && echo 'quick mode, ')seed $seed, $runs run(s), $sed_runs sed run(s)"
echo "machine: $cores cores, ${cpu:-unknown CPU}; work folder on ${fs_type:-?} ($work)"
echo "convert_tree: $convert_tree"

table_rows=()
sync_rows=()
declare -A convert_median
single_lines=()

for entry in "${scenarios[@]}"; do
    IFS='|' read -r name title args flags <<<"$entry"
    if [[ -z $only ]]; then
        [[ ${flags:-} != *by-name* ]] || continue
    else
        [[ $only == "$name" ]] || continue
    fi
    read -r -a arg_list <<<"$args"
    dir=$work/$name
    mkdir -p "$dir"

    echo
    echo "== $name: $title"
    generate "$dir/corpus" "${arg_list[@]}"
    generate "$dir/lf" "${arg_list[@]}" --lf-only
    files=$(summary_field "$dir/corpus.summary" files)
    bytes=$(summary_field "$dir/corpus.summary" bytes)
    echo "  corpus: $(cat "$dir/corpus.summary")"
    use_sed=1
    [[ ${flags:-} == *no-sed* ]] && use_sed=0
    check_scenario "$dir" "$use_sed" "${arg_list[@]}"

    cp_times=() cp_sync_times=() sed_times=() convert_times=() peaks=()
    scenario_sed_runs=$sed_runs
    ((use_sed)) || scenario_sed_runs=0
    for ((i = 1; i <= (runs > scenario_sed_runs ? runs : scenario_sed_runs); i++)); do
        if ((i <= runs)); then
            cp_times+=("$(timed cp "$dir")")
            cp_sync_times+=("$(timed cp-sync "$dir")")
            convert_times+=("$(timed convert "$dir")")
            peaks+=("$(cat "$dir/rss.txt")")
        fi
        if ((i <= scenario_sed_runs)); then
            sed_times+=("$(timed sed "$dir")")
        fi
        rm -rf "$dir/run"
    done

    cp_s=$(median "${cp_times[@]}")
    cp_sync_s=$(median "${cp_sync_times[@]}")
    sed_s=n/a
    ((scenario_sed_runs == 0)) || sed_s=$(median "${sed_times[@]}")
    convert_s=$(median "${convert_times[@]}")
    convert_median[$name]=$convert_s
    if [[ ${peaks[0]} == n/a ]]; then
        peak_mib=n/a
    else
        peak_mib=$(mib "$(($(printf '%s\n' "${peaks[@]}" | sort -n | tail -n 1) * 1024))")
    fi
    over_cp=$(ratio "$convert_s" "$cp_s")
    over_cp_sync=$(ratio "$convert_s" "$cp_sync_s")
    sed_over=n/a
    ((scenario_sed_runs == 0)) || sed_over=$(ratio "$sed_s" "$convert_s")

    echo "  cp -r         median ${cp_s} s   (runs: ${cp_times[*]})"
    echo "  sed pipeline  median ${sed_s} s   (runs: ${sed_times[*]})"
    echo "  convert_tree  median ${convert_s} s   (runs: ${convert_times[*]})   peak RSS ${peak_mib} MiB"
    echo "  cp -r + sync  median ${cp_sync_s} s   (runs: ${cp_sync_times[*]})"
    echo "  convert/cp ${over_cp}   convert/(cp -r + sync) ${over_cp_sync}   sed/convert ${sed_over}"
    sync_rows+=("| $name | ${cp_sync_s} | ${convert_s} | ${over_cp_sync} | ${peak_mib} |")
    table_rows+=("| $name | $files | $(mib "$bytes") | ${over_cp} | ${sed_over} | ${cp_s} | ${sed_s} | ${convert_s} | ${peak_mib} |")

    if ((!quick)); then
        if [[ $name == pairs-100k-all-bytes && $peak_mib != n/a ]]; then
            echo "  target peak RSS <= 1024 MiB: $(verdict "$peak_mib" '<=' 1024)"
        fi
        if [[ $name == pairs-50 ]]; then
            echo "  target convert/cp <= 3: $(verdict "$over_cp" '<=' 3); sed/convert >= 15: $( ((scenario_sed_runs == 0)) && echo n/a || verdict "$sed_over" '>=' 15)"
            echo "  target convert/(cp -r + sync) <= 3: $(verdict "$over_cp_sync" '<=' 3)"
        fi
        if [[ $name == single-file* && $peak_mib != n/a ]]; then
            bound=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", 2 * b / 1048576 + 50 }')
            single_lines+=("$name: peak RSS ${peak_mib} MiB for a $(mib "$bytes") MiB file, bound 2 x size + 50 MiB = ${bound} MiB: $(verdict "$peak_mib" '<=' "$bound")")
            echo "  target ${single_lines[-1]}"
        fi
    fi
done

echo
echo "== summary (seconds are medians; ratios first)"
echo "| scenario | files | MiB | convert/cp | sed/convert | cp -r s | sed s | convert_tree s | convert_tree peak RSS MiB |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${table_rows[@]}"
echo
echo "Against the durable floor (cp -r, then sync):"
echo "| scenario | cp -r + sync s | convert_tree s | convert/(cp -r + sync) | convert_tree peak RSS MiB |"
echo "|---|---|---|---|---|"
printf '%s\n' "${sync_rows[@]}"
if [[ -n ${convert_median[pairs-50]:-} && -n ${convert_median[pairs-1000]:-} ]]; then
    growth=$(ratio "${convert_median[pairs-1000]}" "${convert_median[pairs-50]}")
    echo "convert_tree, pairs-1000 / pairs-50: $growth$( ((quick)) || echo " (target <= 2: $(verdict "$growth" '<=' 2))")"
fi
for big in pairs-100k pairs-100k-all-bytes; do
    if [[ -n ${convert_median[pairs-50]:-} && -n ${convert_median[$big]:-} ]]; then
        growth=$(ratio "${convert_median[$big]}" "${convert_median[pairs-50]}")
        echo "convert_tree, $big / pairs-50: $growth (target <= 10: $(verdict "$growth" '<=' 10))"
    fi
done
((${#single_lines[@]} == 0)) || printf '%s\n' "${single_lines[@]}"
