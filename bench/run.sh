#!/usr/bin/env bash
# Side-by-side benchmark of snapwalk against find, bfs and fd on generated trees and /usr.
#
#   bash bench/run.sh [TREE...]        TREE: photos source deep usr (default: all four)
#
# Needs the Debian packages hyperfine, bfs, fd-find, strace and time (installed when
# missing and running as root). Trees are generated once into bench/trees/ (about 2 GB of
# inodes for "source"); delete that folder to regenerate. Every run is warm-cache and
# single-threaded for snapwalk, bfs and find (fd is run both with -j1 and its default).
#
# The job, for every tool: the default extensions, hidden entries below the target pruned,
# links inside the walk not followed, regular files only, oldest modification time first.
# Differences between the jobs that no option of the peers removes:
#   - find and bfs match "-name '*.jpg'", which for a name that is not hidden is the same
#     test as snapwalk's extension rule; they run with LC_ALL=C so that names that are not
#     UTF-8 match bytewise.
#   - The peers' sorted forms are pipelines (find|sort|cut, fd|xargs stat|sort|cut); a
#     path holding a newline breaks them, and names that are not UTF-8 come out raw where
#     snapwalk (newline mode) shows U+FFFD. The set check therefore uses snapwalk -0.
#   - Equal times keep each tool's own traversal order (bfs walks breadth-first).
#   - fd matches a case-sensitive regular expression on the name, not an extension list,
#     and even with -j1 prints from a second thread.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
trees=$root/bench/trees
runs=${RUNS:-10}

if [ "$(id -u)" = 0 ]; then
  missing=()
  for p in hyperfine:hyperfine bfs:bfs fdfind:fd-find strace:strace /usr/bin/time:time; do
    command -v "${p%%:*}" >/dev/null 2>&1 || missing+=("${p#*:}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
fi

cmake --workflow --preset bench >/dev/null
sw=$root/build/bench/snapwalk
gen=$root/build/bench/bench/snapwalk_gentree
mkdir -p "$trees"

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=(photos source deep usr)

names="( -name *.jpg -o -name *.jpeg -o -name *.png -o -name *.webp -o -name *.gif -o -name *.heic -o -name *.tiff -o -name *.dpx -o -name *.exr -o -name *.svg )"
qnames=$(printf '%s' "$names" | sed -e "s/(/'('/; s/)$/')'/; s/\(\*\.[a-z]*\)/'\1'/g")
regex='\.(jpg|jpeg|png|webp|gif|heic|tiff|dpx|exr|svg)$'

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
echo "Medians; in brackets snapwalk's time divided by the peer's (below 1: snapwalk is faster)."
echo
printf '| tree | entries / listed | snapwalk | bfs\\|sort | find\\|sort | fd -j1\\|sort | fd\\|sort | snapwalk -n | bfs | fd -j1 | fd |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'

for tree in "${selected[@]}"; do
  if [ "$tree" = usr ]; then
    target=/usr
    cd /
    target=usr
  else
    [ -d "$trees/$tree" ] || "$gen" "$tree" "$trees/$tree" >&2
    cd "$trees"
    target=$tree
  fi

  # Same set of paths as the find pipeline (bytes, so -0 on both sides).
  LC_ALL=C find "$target" -mindepth 1 -name '.*' -prune -o -type f $names -printf '%p\0' \
    | LC_ALL=C sort -z >"$results/find.set"
  "$sw" -0 "$target" | LC_ALL=C sort -z >"$results/sw.set"
  if ! cmp -s "$results/find.set" "$results/sw.set"; then
    echo "MISMATCH on $tree: snapwalk and find list different paths" >&2
    exit 1
  fi
  listed=$(tr -cd '\0' <"$results/sw.set" | wc -c)
  entries=$(LC_ALL=C find "$target" -mindepth 1 | wc -l)

  find_sorted="LC_ALL=C find $target -mindepth 1 -name '.*' -prune -o -type f $qnames -printf '%T@\t%p\n' | LC_ALL=C sort -s -n -k1,1 | cut -f2-"
  bfs_sorted="LC_ALL=C bfs $target -mindepth 1 -name '.*' -prune -o -type f $qnames -printf '%T@\t%p\n' | LC_ALL=C sort -s -n -k1,1 | cut -f2-"
  fd_sorted="fdfind JOBS -t f --no-ignore --case-sensitive '$regex' $target -0 | xargs -0 -r stat --printf '%.9Y\t%n\n' | LC_ALL=C sort -s -n -k1,1 | cut -f2-"
  bfs_plain="LC_ALL=C bfs $target -mindepth 1 -name '.*' -prune -o -type f $qnames -print"
  fd_plain="fdfind JOBS -t f --no-ignore --case-sensitive '$regex' $target"

  hyperfine -N --warmup 2 --runs "$runs" --export-json "$results/$tree.sw.json" \
    "$sw $target" "$sw -n $target" >/dev/null 2>&1
  hyperfine --warmup 2 --runs "$runs" --export-json "$results/$tree.peers.json" \
    "$bfs_sorted >/dev/null" "$find_sorted >/dev/null" \
    "${fd_sorted/JOBS/-j1} >/dev/null" "${fd_sorted/JOBS/} >/dev/null" \
    "$bfs_plain >/dev/null" "${fd_plain/JOBS/-j1} >/dev/null" "${fd_plain/JOBS/} >/dev/null" \
    >/dev/null 2>&1

  python3 - "$results/$tree.sw.json" "$results/$tree.peers.json" "$tree" "$entries" "$listed" <<'PY'
import json, sys
sw = [r["median"] for r in json.load(open(sys.argv[1]))["results"]]
peers = [r["median"] for r in json.load(open(sys.argv[2]))["results"]]
tree, entries, listed = sys.argv[3:6]
sorted_, nosort = sw
bfs_s, find_s, fdj1_s, fd_s, bfs_p, fdj1_p, fd_p = peers
ms = lambda t: f"{t * 1000:.0f} ms"
cell = lambda t, base: f"{ms(t)} ({base / t:.2f}×)"
print(f"| {tree} | {int(entries):,} / {int(listed):,} | {ms(sorted_)} | {cell(bfs_s, sorted_)} | "
      f"{cell(find_s, sorted_)} | {cell(fdj1_s, sorted_)} | {cell(fd_s, sorted_)} | {ms(nosort)} | "
      f"{cell(bfs_p, nosort)} | {cell(fdj1_p, nosort)} | {cell(fd_p, nosort)} |")
PY

  # System calls and peak memory of one sorted run.
  strace -f -c -o "$results/$tree.strace" "$sw" "$target" >/dev/null
  strace -f -c -o "$results/$tree.n.strace" "$sw" -n "$target" >/dev/null
  rss_kb=$(/usr/bin/time -f '%M' "$sw" "$target" 2>&1 >/dev/null | tail -1)
  path_bytes=$("$sw" -0 "$target" | wc -c)
  dirs=$(find "$target" -mindepth 1 -name '.*' -prune -o -type d -print | wc -l)
  dirs=$((dirs + 1))
  python3 - "$results/$tree.strace" "$results/$tree.n.strace" "$listed" "$rss_kb" "$path_bytes" "$tree" "$dirs" >>"$results/syscalls.md" <<'PY'
import sys
def counts(path):
    c = {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 5 and parts[3].isdigit():
            c[parts[-1]] = int(parts[3])
        elif len(parts) >= 4 and parts[2].isdigit():
            c[parts[-1]] = int(parts[2])
    return c
s, n = counts(sys.argv[1]), counts(sys.argv[2])
listed, rss_kb, path_bytes, tree = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
dirs = int(sys.argv[7])
# The dynamic loader's own opens and fstat calls are counted too (about five of each).
stat = s.get("statx", 0)
stat_n = n.get("statx", 0)
limit_kb = (1.5 * (path_bytes + 24 * listed) + 4 * 1024 * 1024) / 1024
per = lambda a, b: f"{a / b:.2f}" if b else "-"
print(f"| {tree} | {dirs:,} | {s.get('openat', 0):,} / {s.get('close', 0):,} | "
      f"{per(s.get('getdents64', 0), dirs)} | {stat:,} ({per(stat, listed)} per listed) | {stat_n:,} | "
      f"{rss_kb:,} KiB (limit {limit_kb:,.0f}) |")
PY
done

echo
echo "System calls of one run (openat and close include the loader's five or so; statx"
echo "includes the two queries per target), and peak RSS against 1.5 x (path bytes + 24 B per"
echo "listed file) + 4 MiB:"
echo
echo "| tree | directories walked | openat / close | getdents64 per directory | statx, sorted | statx, -n | peak RSS |"
echo "|---|---|---|---|---|---|---|"
cat "$results/syscalls.md"
