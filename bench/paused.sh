#!/usr/bin/env bash
# Times commands on a cache left partly warm by a real pause: each command gets its own
# copy of the tree (directories, links and empty files with the tree's names and times),
# all copies are walked twice, left idle together for PAUSE seconds (on a machine that
# pages out idle cache, a share of their blocks is gone by then, as after any pause), and
# then, with the programs and their libraries read in again, each command walks its copy
# once, in the order they were warmed, which turns each round. Copy and command change
# places every round. Paired this way, each round compares the commands on the same
# pause, which varies far more from one round to the next (2x) than the commands differ.
#
#   bash bench/paused.sh ROUNDS TREE NAME=COMMAND...     (@ in COMMAND stands for the copy)
#   PAUSE=75 SCRATCH=/var/tmp/snapwalk-paused bash bench/paused.sh 10 /usr \
#     "new=build/bench/snapwalk -n @" "none=build/bench/bench/snapwalk_no_read_ahead -n @"
#
# Prints a line per timed run (round, name, milliseconds, 512-byte blocks read from
# storage), then per command the median and, against the last command, the median and
# geometric mean of the ratios within rounds. The copies stay in SCRATCH for the next
# run (delete it to copy again); they need no more room than the tree's inodes.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,18p' "$0" >&2; exit 2; }
rounds=$1 tree=$2
shift 2
[ -d "$tree" ] || { echo "not a directory: $tree" >&2; exit 2; }
commands=("$@")
n=${#commands[@]}
pause=${PAUSE:-75}
scratch=${SCRATCH:-/var/tmp/snapwalk-paused}
for ((i = 0; i < n; i++)); do
  name=${commands[i]%%=*} command=${commands[i]#*=}
  [ "$name" != "${commands[i]}" ] || { echo "not NAME=COMMAND: ${commands[i]}" >&2; exit 2; }
  # Commands given by a relative path run from the copies' folder.
  first=${command%% *}
  [[ $first == */* && $first != /* ]] && commands[i]="$name=$PWD/$command"
done
mkdir -p "$scratch"
for ((i = 0; i < n; i++)); do
  if [ ! -d "$scratch/copy$i" ]; then
    cp -a --attributes-only "$tree" "$scratch/copy$i.part" 2>/dev/null || true
    mv "$scratch/copy$i.part" "$scratch/copy$i"
  fi
done
cd "$scratch"
log=$(mktemp)
trap 'rm -f "$log" "$log.io"' EXIT
run_in() {  # COMMAND-INDEX ROUND: the command with its copy for that round
  local command=${commands[$1]#*=}
  printf '%s' "${command//@/copy$(( ($1 + $2) % n ))}"
}
order_in() {  # ROUND: the commands' indexes in the order they run that round
  # Each command first in one round of n, and the order reversed every other round.
  local k
  for ((k = 0; k < n; k++)); do
    if (($1 % 2)); then echo $(( ($1 - k + n * n) % n )); else echo $(( (k + $1) % n )); fi
  done
}
# The programs the commands run (and /usr/bin/time), with the libraries they load: a pause
# pages them out too, and the first command to start after it would read them for all.
programs=(/usr/bin/time)
for c in "${commands[@]}"; do
  first=${c#*=}
  first=${first%% *}
  programs+=("$(command -v "$first" || echo "$first")")
done
warm_programs() {
  local p
  for p in "${programs[@]}"; do
    cat "$p" $(ldd "$p" 2>/dev/null | grep -o '/[^ ]*') >/dev/null 2>&1 || true
  done
}
for ((r = 0; r < rounds; r++)); do
  mapfile -t order < <(order_in "$r")
  # Warmed in the order they are timed, a pass over all copies at a time, so that every
  # copy has been idle about as long when it is walked (what a pause takes of a copy can
  # only grow with how long it was idle).
  for _ in 1 2; do
    for i in "${order[@]}"; do
      c=$(run_in "$i" "$r")
      $c >/dev/null 2>&1 || true
    done
  done
  sleep "$pause"
  warm_programs
  for i in "${order[@]}"; do
    c=$(run_in "$i" "$r")
    t0=$(date +%s%N)
    /usr/bin/time -o "$log.io" -f %I $c >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo "$r ${commands[i]%%=*} $(( (t1 - t0) / 1000000 )) $(tail -1 "$log.io")" | tee -a "$log"
  done
done
names=()
for c in "${commands[@]}"; do names+=("${c%%=*}"); done
python3 - "$log" "${names[@]}" <<'PY'
import collections, math, statistics, sys
times = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    r, name, ms, _ = line.split()
    times[int(r)][name] = int(ms)
names = sys.argv[2:]
base = names[-1]
for name in names:
    own = [times[r][name] for r in sorted(times)]
    line = f"{name}: median {statistics.median(own)} ms"
    if name != base:
        ratios = [times[r][name] / times[r][base] for r in sorted(times)]
        geo = math.exp(sum(map(math.log, ratios)) / len(ratios))
        line += (f"; against {base} within rounds: median {statistics.median(ratios):.3f}, "
                 f"geometric mean {geo:.3f} ({len(ratios)} rounds)")
    print(line)
PY
