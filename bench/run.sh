#!/usr/bin/env bash
# Side-by-side benchmark of snapwalk against find, bfs (Debian's 2.6 and 4.1.4) and fd on
# generated trees and /usr, with a warm, a cold and (on request) a partly warm cache.
#
#   bash bench/run.sh [TREE...]        TREE: photos source deep usr icons kernel
#                                      (default: all of them that are there)
#   MODES="warm cold" RUNS=10 COLD_RUNS=4 bash bench/run.sh photos
#   (COLD_RUNS: rounds of cold runs, each command once a round, in alternating order)
#   MODES=partly PARTLY_PERMILLE=150 bash bench/run.sh usr
#   (partly: COLD_RUNS rounds as for cold, with PARTLY_PERMILLE of the directories cold)
#
# Needs the Debian packages hyperfine, bfs, fd-find, strace, time and gnuplot (installed
# when missing and running as root); bfs 4.1.4 is built from ../shared/peers when that is
# there. Trees are generated once into bench/trees/ (about 2 GB of inodes for "source");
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
#     and even with -j1 prints from a second thread. bfs 4 and fd use several threads by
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

if [ "$(id -u)" = 0 ]; then
  missing=()
  for p in hyperfine:hyperfine bfs:bfs fdfind:fd-find strace:strace /usr/bin/time:time \
           gnuplot:gnuplot-nox; do
    command -v "${p%%:*}" >/dev/null 2>&1 || missing+=("${p#*:}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
fi
bfs4=
if [ -x "$root/../shared/peers/build-bfs.sh" ] || [ -f "$root/../shared/peers/build-bfs.sh" ]; then
  bfs4=$(bash "$root/../shared/peers/build-bfs.sh" 2>/dev/null | tail -1) || bfs4=
fi
[ -n "$bfs4" ] && [ -x "$bfs4" ] || { echo "bfs 4.1.4 is not available: its columns stay empty" >&2; bfs4=; }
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
  selected=(photos source deep usr)
  [ -d /usr/share/icons/Papirus ] && selected+=(icons)
  compgen -G '/usr/src/linux-source-*.tar.xz' >/dev/null && selected+=(kernel)
fi

names="( -name *.jpg -o -name *.jpeg -o -name *.png -o -name *.webp -o -name *.gif -o -name *.heic -o -name *.tiff -o -name *.dpx -o -name *.exr -o -name *.svg )"
qnames=$(printf '%s' "$names" | sed -e "s/(/'('/; s/)$/')'/; s/\(\*\.[a-z]*\)/'\1'/g")
regex='\.(jpg|jpeg|png|webp|gif|heic|tiff|dpx|exr|svg)$'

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
python3 - "$results" "$modes" "$partly_permille" "${selected[@]}" <<'PY'
import glob, json, os, statistics, sys
results, modes, permille, trees = sys.argv[1], sys.argv[2].split(), sys.argv[3], sys.argv[4:]
info = {l.split()[0]: l.split()[1:] for l in open(os.path.join(results, "trees"))}
def load(tree, mode, job):
    rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(results, f"{tree}.{job}"))]
    single = os.path.join(results, f"{tree}.{mode}.{job}.json")
    if os.path.exists(single):
        runs = json.load(open(single))["results"]
        return {name: r for (name, _), r in zip(rows, runs)}
    # Rounds in alternating order: each command's runs gathered by its command line.
    by_command = {command: {"times": [], "user": [], "system": []} for _, command in rows}
    for path in sorted(glob.glob(os.path.join(results, f"{tree}.{mode}.{job}.round*.json"))):
        for r in json.load(open(path))["results"]:
            entry = by_command[r["command"]]
            entry["times"] += r["times"]
            entry["user"].append(r["user"])
            entry["system"].append(r["system"])
    out = {}
    for name, command in rows:
        e = by_command[command]
        out[name] = {"median": statistics.median(e["times"]), "user": statistics.mean(e["user"]),
                     "system": statistics.mean(e["system"])}
    return out
ms = lambda t: f"{t * 1000:.0f} ms"
cpu = lambda r: ms(r["user"] + r["system"])
chart = []
print("Medians of one run (cold, partly warm: over rounds that run every command once, in alternating")
print("order). Ratio: snapwalk's median divided by the fastest peer's doing the same job")
print("(below 1: snapwalk is faster). CPU: user + system time, all threads.")
for mode in modes:
    heading = f"partly warm cache ({int(permille) / 10:g} % of the directories cold)" if mode == "partly" else f"{mode} cache"
    print(f"\n### {heading}\n")
    print("| tree | entries / listed | snapwalk (CPU) | one query at a time | no read-ahead "
          "| fastest sorted peer | ratio | snapwalk -n (CPU) | no read-ahead | fastest unsorted peer "
          "| ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for tree in trees:
        s, u = load(tree, mode, "sorted"), load(tree, mode, "unsorted")
        sw, sw_sync, swn = s.pop("snapwalk"), s.pop("snapwalk, one query at a time"), u.pop("snapwalk -n")
        sw_plain, swn_plain = s.pop("snapwalk, no read-ahead"), u.pop("snapwalk -n, no read-ahead")
        best_s = min(s, key=lambda n: s[n]["median"])
        best_u = min(u, key=lambda n: u[n]["median"])
        rs, ru = sw["median"] / s[best_s]["median"], swn["median"] / u[best_u]["median"]
        entries, listed = info[tree]
        print(f"| {tree} | {int(entries):,} / {int(listed):,} | {ms(sw['median'])} ({cpu(sw)}) | "
              f"{ms(sw_sync['median'])} ({sw['median'] / sw_sync['median']:.2f}×) | "
              f"{ms(sw_plain['median'])} ({sw['median'] / sw_plain['median']:.2f}×) | "
              f"{best_s}: {ms(s[best_s]['median'])} ({cpu(s[best_s])}) | {rs:.2f}× | "
              f"{ms(swn['median'])} ({cpu(swn)}) | "
              f"{ms(swn_plain['median'])} ({swn['median'] / swn_plain['median']:.2f}×) | "
              f"{best_u}: {ms(u[best_u]['median'])} | {ru:.2f}× |")
        chart.append((f"{tree} {mode}", rs, ru, best_s, best_u))
    print(f"\nAll medians, {heading}:\n")
    for tree in trees:
        for job in ("sorted", "unsorted"):
            row = load(tree, mode, job)
            print(f"- {tree}, {job}: " + ", ".join(f"{n} {ms(r['median'])}" for n, r in row.items()))
with open(os.path.join(results, "chart.dat"), "w") as f:
    for label, rs, ru, peer_s, peer_u in chart:
        f.write(f'"{label}" {rs:.3f} {ru:.3f} "{peer_s}" "{peer_u}"\n')

def counts(path):
    c = {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 5 and parts[3].isdigit():
            c[parts[-1]] = int(parts[3])
        elif len(parts) >= 4 and parts[2].isdigit():
            c[parts[-1]] = int(parts[2])
    return c
print("\nSystem calls of one warm run (the loader adds about five openat/close) and peak RSS")
print("against 1.5 x (path bytes + 24 B per listed file) + 4 MiB:\n")
print("| tree | directories walked | openat / close | getdents64 per directory | statx + io_uring_enter, sorted | statx, -n | peak RSS |")
print("|---|---|---|---|---|---|---|")
for line in open(os.path.join(results, "sys")):
    tree, dirs, rss_kb, path_bytes = line.split()
    dirs, rss_kb, path_bytes = int(dirs), int(rss_kb), int(path_bytes)
    listed = int(info[tree][1])
    s, n = counts(os.path.join(results, f"{tree}.strace")), counts(os.path.join(results, f"{tree}.n.strace"))
    limit_kb = (1.5 * (path_bytes + 24 * listed) + 4 * 1024 * 1024) / 1024
    print(f"| {tree} | {dirs:,} | {s.get('openat', 0):,} / {s.get('close', 0):,} | "
          f"{s.get('getdents64', 0) / dirs:.2f} | {s.get('statx', 0):,} + {s.get('io_uring_enter', 0):,} | "
          f"{n.get('statx', 0):,} | {rss_kb:,} KiB (limit {limit_kb:,.0f}) |")
PY

# The chart: snapwalk's time as a fraction of the fastest peer's, per tree and cache.
if command -v gnuplot >/dev/null 2>&1; then
  bash "$root/bench/chart.sh" "$results/chart.dat" "$root/bench/ratios.svg"
  echo
  echo "Chart written to bench/ratios.svg"
fi
