#!/usr/bin/env bash
# Kills convert_tree (SIGKILL) at random moments of a conversion of a seeded corpus and counts,
# after each kill, the files that hold neither their old nor their new content (torn) and what is
# left beside them (stray temporary files). See README.md.
set -euo pipefail
export LC_ALL=C

usage() {
    cat <<'EOF'
usage: bench/kill.sh [--runs N] [--files N] [--total-mb M] [--seed S] [--build DIR]
                     [--convert-tree PATH] [--work DIR]

  --runs N         kills (default 200)
  --files N        files in the corpus (default 2000), --total-mb M their size (default 55)
  --build DIR      build folder holding bench/bench_corpus and tools/convert_tree (default build/)
  --work DIR       where the corpus and the copies go (default: a new folder under $TMPDIR or /tmp)
EOF
}

fail() {
    echo "kill.sh: $*" >&2
    exit 1
}

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$(dirname "$bench_dir")/build
runs=200 files=2000 total_mb=55 seed=1 convert_tree='' work_parent=''
while (($#)); do
    case $1 in
        --runs) runs=${2:?}; shift ;;
        --files) files=${2:?}; shift ;;
        --total-mb) total_mb=${2:?}; shift ;;
        --seed) seed=${2:?}; shift ;;
        --build) build_dir=${2:?}; shift ;;
        --convert-tree) convert_tree=${2:?}; shift ;;
        --work) work_parent=${2:?}; shift ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done

corpus_tool=$build_dir/bench/bench_corpus
convert_tree=$(realpath "${convert_tree:-$build_dir/tools/convert_tree}")
[[ -x $corpus_tool && -x $convert_tree ]] || fail "build bench_corpus and convert_tree first"
work_parent=${work_parent:-${TMPDIR:-/tmp}}
mkdir -p "$work_parent"
work=$(mktemp -d "$work_parent/varnel-kill.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$corpus_tool" --seed "$seed" --files "$files" --total-mb "$total_mb" --pairs 50 --out "$work/corpus" >/dev/null

# The old and the new content of every file, by its name after the rename pass.
hashes() { (cd "$1" && find . -type f -print0 | xargs -0 -r md5sum | sed 's/\.bgt$/.nvgt/' | sort -k 2); }
hashes "$work/corpus/tree" >"$work/old.txt"
mkdir "$work/ref"
cp -r "$work/corpus/tree" "$work/ref/tree"
cp "$work/corpus/infos.txt" "$work/ref/"
t0=$EPOCHREALTIME
(cd "$work/ref" && "$convert_tree" tree >/dev/null)
t1=$EPOCHREALTIME
hashes "$work/ref/tree" >"$work/new.txt"
duration_us=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%d", (b - a) * 1e6 }')
echo "convert_tree: $convert_tree"
echo "a whole conversion: $duration_us us; $runs kills at a random moment in [0, 1.1 x that]"

torn_total=0 stray_total=0 runs_torn=0 runs_stray=0 finished=0
for ((run = 1; run <= runs; run++)); do
    rm -rf "$work/run"
    mkdir "$work/run"
    cp -r "$work/corpus/tree" "$work/run/tree"
    cp "$work/corpus/infos.txt" "$work/run/"
    sync
    delay=$(awk -v d="$duration_us" -v r="$RANDOM$RANDOM" 'BEGIN { srand(r); printf "%.6f", rand() * 1.1 * d / 1e6 }')
    (cd "$work/run" && exec "$convert_tree" tree >/dev/null 2>&1) &
    pid=$!
    sleep "$delay"
    kill -KILL "$pid" 2>/dev/null || true
    if wait "$pid"; then finished=$((finished + 1)); fi
    # Every file by its name after the rename pass: old or new content, or torn.
    hashes "$work/run/tree" >"$work/now.txt"
    read -r torn stray < <(awk '
        FILENAME == ARGV[1] { old[$2] = $1; next }
        FILENAME == ARGV[2] { new[$2] = $1; next }
        {
            if ($2 in old) { if ($1 != old[$2] && $1 != new[$2]) torn++ }
            else stray++
        }
        END { print torn + 0, stray + 0 }' "$work/old.txt" "$work/new.txt" "$work/now.txt")
    torn_total=$((torn_total + torn))
    stray_total=$((stray_total + stray))
    ((torn == 0)) || runs_torn=$((runs_torn + 1))
    ((stray == 0)) || runs_stray=$((runs_stray + 1))
done
echo "$runs kills ($finished ran to the end): $torn_total torn files in $runs_torn runs;" \
    "$stray_total stray files in $runs_stray runs"
