#!/usr/bin/env bash
# Side-by-side benchmark of snapwalk against find, bfs (Debian's 2.6 and 4.1.4), fd and
# ripgrep's walker (rg --files) on
# generated trees and /usr, with a warm, a cold and (on request) a partly warm cache.
#
#   bash bench/run.sh [TREE...]        TREE: photos source repos deep usr icons kernel
#                                      (default: all of them that are there)
#   MODES="warm cold" RUNS=10 COLD_RUNS=4 bash bench/run.sh photos
#   (COLD_RUNS: rounds of cold runs, each command once a round, in alternating order)
#   MODES=partly PARTLY_PERMILLE=150 bash bench/run.sh usr
#   (partly: COLD_RUNS rounds as for cold, with PARTLY_PERMILLE of the directories cold)
#
# Needs the Debian packages hyperfine, bfs, fd-find, ripgrep, strace, time and python3, and for the
# chart gnuplot-nox; it installs none of them. bfs 4.1.4 is taken from BFS4 (its binary)
# or bfs4 on PATH, and its columns stay empty without. Trees are generated once into bench/trees/ (about 2 GB of inodes for "source");
# delete that folder to regenerate. "cold" drops the page, dentry and inode caches before
# every run (root only; skipped otherwise); "partly" drops the page cache before every
# run and reads all the directories back but a pseudo-random share, the same for every
# command of a round (snapwalk_partly_warm; root only). "icons" is /usr/share/icons where Debian's
# papirus-icon-theme is installed (617 directories of up to ~100 blocks, half the entries
# links); "kernel" is the source of linux-source-* from /usr/src, unpacked once into
# bench/trees/kernel.
#
# The job, for every tool: the default extensions, hidden entries below the target pruned,
# links inside the walk not followed, regular files only, oldest modification time first
# (or, for the unsorted columns, in walk order). Differences between the jobs that no
# option of the peers removes:
#   - find and bfs match "-name '*.jpg'", which for a name that is not hidden is the same
#     test as snapwalk's extension rule; they run with LC_ALL=C so that names that are not
#     UTF-8 match bytewise.
#   - The peers' sorted forms are pipelines (find|sort|cut, fd|xargs stat|sort|cut); a
#     path holding a newline breaks them, and names that are not UTF-8 come out raw where
#     snapwalk (newline mode) shows U+FFFD. The set check therefore uses snapwalk -0.
#   - Equal times keep each tool's own traversal order (bfs walks breadth-first).
#   - fd matches a case-sensitive regular expression on the name, not an extension list,
#     and even with -j1 prints from a second thread. rg --files matches globs on the name
#     (with -g '!.*' last, since a matching glob would otherwise list a hidden file, though
#     not the insides of a hidden directory). bfs 4, fd and rg use several threads by
#     default; snapwalk has one thread of its own (the kernel answers its status queries
#     concurrently through io_uring).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
trees=$root/bench/trees
runs=${RUNS:-10}
cold_runs=${COLD_RUNS:-4}
modes=${MODES:-warm cold}
partly_permille=${PARTLY_PERMILLE:-150}

# It installs nothing: what is missing is named, with the packages that bring it.
missing=()
for p in hyperfine:hyperfine bfs:bfs fdfind:fd-find rg:ripgrep strace:strace /usr/bin/time:time \
         python3:python3; do
  command -v "${p%%:*}" >/dev/null 2>&1 || missing+=("${p#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: apt-get install ${missing[*]}" >&2
  exit 1
fi
command -v gnuplot >/dev/null 2>&1 || echo "gnuplot is not installed (gnuplot-nox): no chart" >&2
# bfs 4.1.4, which Debian 12 lacks: BFS4 names its binary, else bfs4 on PATH.
bfs4=${BFS4:-$(command -v bfs4 || true)}
[ -n "$bfs4" ] && [ -x "$bfs4" ] || { echo "bfs 4 is not available (BFS4=PATH): its columns stay empty" >&2; bfs4=; }
if [ "$(id -u)" != 0 ]; then
  for mode in cold partly; do
    if [[ " $modes " == *" $mode "* ]]; then
      echo "$mode mode needs root (to drop the caches): skipped" >&2
      modes=${modes//$mode/}
    fi
  done
fi

cmake --workflow --preset bench >/dev/null
sw=$root/build/bench/snapwalk
sync_sw="$root/build/bench/bench/snapwalk_no_uring $sw"
plain_sw=$root/build/bench/bench/snapwalk_no_read_ahead
gen=$root/build/bench/bench/snapwalk_gentree
partly=$root/build/bench/bench/snapwalk_partly_warm
mkdir -p "$trees"

selected=("$@")
if [ ${#selected[@]} -eq 0 ]; then
  selected=(photos source repos deep usr)
  [ -d /usr/share/icons/Papirus ] && selected+=(icons)
  compgen -G '/usr/src/linux-source-*.tar.xz' >/dev/null && selected+=(kernel)
fi

names="( -name *.jpg -o -name *.jpeg -o -name *.png -o -name *.webp -o -name *.gif -o -name *.heic -o -name *.tiff -o -name *.dpx -o -name *.exr -o -name *.svg )"
qnames=$(printf '%s' "$names" | sed -e "s/(/'('/; s/)$/')'/; s/\(\*\.[a-z]*\)/'\1'/g")
regex='\.(jpg|jpeg|png|webp|gif|heic|tiff|dpx|exr|svg)$'
globs="-g '*.{jpg,jpeg,png,webp,gif,heic,tiff,dpx,exr,svg}' -g '!.*'"

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

for tree in "${selected[@]}"; do
  if [ "$tree" = usr ]; then
    cd /
    target=usr
  elif [ "$tree" = icons ]; then
    cd /usr/share
    target=icons
  elif [ "$tree" = kernel ]; then
    if [ ! -d "$trees/kernel" ]; then
      tarball=$(ls /usr/src/linux-source-*.tar.xz | tail -1)
      mkdir -p "$trees/kernel.part" && tar -C "$trees/kernel.part" -xf "$tarball" \
        && mv "$trees/kernel.part"/* "$trees/kernel" && rmdir "$trees/kernel.part"
    fi
    cd "$trees"
    target=kernel
  else
    [ -d "$trees/$tree" ] || "$gen" "$tree" "$trees/$tree" >&2
    cd "$trees"
    target=$tree
  fi

  # Same set of paths as the find pipeline (bytes, so -0 on both sides), with and without
  # io_uring.
  LC_ALL=C find "$target" -mindepth 1 -name '.*' -prune -o -type f $names -printf '%p\0' \
    | LC_ALL=C sort -z >"$results/find.set"
  "$sw" -0 "$target" | LC_ALL=C sort -z >"$results/sw.set"
  if ! cmp -s "$results/find.set" "$results/sw.set"; then
    echo "MISMATCH on $tree: snapwalk and find list different paths" >&2
    exit 1
  fi
  for mode in "" -n; do
    if ! cmp -s <("$sw" $mode -0 "$target") <("$plain_sw" $mode -0 "$target"); then
      echo "MISMATCH on $tree: snapwalk $mode's output differs without read-ahead" >&2
      exit 1
    fi
  done
  if ! cmp -s <("$sw" -0 "$target") <($sync_sw -0 "$target"); then
    echo "MISMATCH on $tree: snapwalk's output differs with io_uring refused" >&2
    exit 1
  fi
  # rg's globs are another rule than snapwalk's: say where it lists another set.
  eval "rg --files --no-ignore $globs -0 \"\$target\"" | LC_ALL=C sort -z >"$results/rg.set"
  cmp -s "$results/rg.set" "$results/sw.set" ||
    echo "note on $tree: rg --files lists $(tr -cd '\0' <"$results/rg.set" | wc -c) paths, snapwalk $(tr -cd '\0' <"$results/sw.set" | wc -c)" >&2
  listed=$(tr -cd '\0' <"$results/sw.set" | wc -c)
  entries=$(LC_ALL=C find "$target" -mindepth 1 | wc -l)
  echo "$tree $entries $listed" >>"$results/trees"

  sorted_tail="| LC_ALL=C sort -s -n -k1,1 | cut -f2- >/dev/null"
  find_job="$target -mindepth 1 -name '.*' -prune -o -type f $qnames"
  # name<TAB>command, sorted job first, then the unsorted one.
  {
    printf 'snapwalk\t%s %s\n' "$sw" "$target"
    printf 'snapwalk, one query at a time\t%s %s\n' "$sync_sw" "$target"
    printf 'snapwalk, no read-ahead\t%s %s\n' "$plain_sw" "$target"
    printf 'find|sort\tLC_ALL=C find %s -printf '"'"'%%T@\\t%%p\\n'"'"' %s\n' "$find_job" "$sorted_tail"
    printf 'bfs 2.6|sort\tLC_ALL=C bfs %s -printf '"'"'%%T@\\t%%p\\n'"'"' %s\n' "$find_job" "$sorted_tail"
    if [ -n "$bfs4" ]; then
      printf 'bfs 4|sort\tLC_ALL=C %s %s -printf '"'"'%%T@\\t%%p\\n'"'"' %s\n' "$bfs4" "$find_job" "$sorted_tail"
      printf 'bfs 4 -j1|sort\tLC_ALL=C %s -j1 %s -printf '"'"'%%T@\\t%%p\\n'"'"' %s\n' "$bfs4" "$find_job" "$sorted_tail"
    fi
    for jobs in "-j1 " ""; do
      printf 'fd %s|sort\tfdfind %s-t f --no-ignore --case-sensitive '"'"'%s'"'"' %s -0 | xargs -0 -r stat --printf '"'"'%%.9Y\\t%%n\\n'"'"' %s\n' \
        "$jobs" "$jobs" "$regex" "$target" "$sorted_tail"
      printf 'rg --files %s|sort\trg %s--files --no-ignore %s %s -0 | xargs -0 -r stat --printf '"'"'%%.9Y\\t%%n\\n'"'"' %s\n' \
        "$jobs" "$jobs" "$globs" "$target" "$sorted_tail"
    done
  } >"$results/$tree.sorted"
  {
    printf 'snapwalk -n\t%s -n %s\n' "$sw" "$target"
    printf 'snapwalk -n, no read-ahead\t%s -n %s\n' "$plain_sw" "$target"
    printf 'bfs 2.6\tLC_ALL=C bfs %s -print >/dev/null\n' "$find_job"
    if [ -n "$bfs4" ]; then
      printf 'bfs 4\tLC_ALL=C %s %s -print >/dev/null\n' "$bfs4" "$find_job"
      printf 'bfs 4 -j1\tLC_ALL=C %s -j1 %s -print >/dev/null\n' "$bfs4" "$find_job"
    fi
    printf 'fd -j1\tfdfind -j1 -t f --no-ignore --case-sensitive '"'"'%s'"'"' %s >/dev/null\n' "$regex" "$target"
    printf 'fd\tfdfind -t f --no-ignore --case-sensitive '"'"'%s'"'"' %s >/dev/null\n' "$regex" "$target"
    printf 'rg --files -j1\trg -j1 --files --no-ignore %s %s >/dev/null\n' "$globs" "$target"
    printf 'rg --files\trg --files --no-ignore %s %s >/dev/null\n' "$globs" "$target"
  } >"$results/$tree.unsorted"

  for mode in $modes; do
    for job in sorted unsorted; do
      commands=()
      while IFS=$'\t' read -r _ command; do commands+=("$command"); done <"$results/$tree.$job"
      if [ "$mode" = warm ]; then
        hyperfine --warmup 2 --runs "$runs" --export-json "$results/$tree.$mode.$job.json" \
          "${commands[@]}" >/dev/null 2>&1
        continue
      fi
      # Cold figures drift between blocks of runs, so each round runs every command once,
      # in alternating order (A B C, C B A, ...), and the medians are taken over the rounds.
      for round in $(seq 1 "$cold_runs"); do
        prepare='sync; echo 3 > /proc/sys/vm/drop_caches'
        [ "$mode" = partly ] && prepare="$partly $partly_permille $round $target 2>/dev/null"
        order=("${commands[@]}")
        if [ $((round % 2)) = 0 ]; then
          order=()
          for ((i = ${#commands[@]} - 1; i >= 0; i--)); do order+=("${commands[i]}"); done
        fi
        hyperfine --runs 1 --prepare "$prepare" \
          --export-json "$results/$tree.$mode.$job.round$round.json" "${order[@]}" >/dev/null 2>&1
      done
    done
  done

  # System calls and peak memory of one sorted and one unsorted run (warm). The tracer
  # slows every call enough to look like a cold cache, so the counts come from the build
  # without read-ahead.
  strace -f -c -o "$results/$tree.strace" "$plain_sw" "$target" >/dev/null
  strace -f -c -o "$results/$tree.n.strace" "$plain_sw" -n "$target" >/dev/null
  rss_kb=$(/usr/bin/time -f '%M' "$sw" "$target" 2>&1 >/dev/null | tail -1)
  path_bytes=$("$sw" -0 "$target" | wc -c)
  dirs=$(find "$target" -mindepth 1 -name '.*' -prune -o -type d -print | wc -l)
  echo "$tree $((dirs + 1)) $rss_kb $path_bytes" >>"$results/sys"
done

cd "$root"
python3 "$root/bench/report.py" "$results" "$modes" "$partly_permille" "${selected[@]}"

# The chart: snapwalk's time as a fraction of the fastest peer's, per tree and cache.
if command -v gnuplot >/dev/null 2>&1; then
  bash "$root/bench/chart.sh" "$results/chart.dat" "$root/bench/ratios.svg"
  echo
  echo "Chart written to bench/ratios.svg"
fi
