#!/usr/bin/env bash
# Compares binaries on a warm cache where runs are short and the machine drifts: each set
# times every binary REPS times in a row (`perf stat -r`, the mean of those runs), the
# binaries taking turns in alternating order (A B C, then C B A), SETS times. A drift
# between sets then moves every binary alike, and the geometric mean of each binary's
# ratio to the first within a set cancels it.
#
#   bash bench/warm_sets.sh SETS REPS TREE sorted|-n BINARY...
#   bash bench/warm_sets.sh 8 20 /usr/share/icons sorted build/bench/snapwalk /tmp/old
#
# Prints per binary the mean of its sets' means and its geometric mean ratio to the first
# binary, then every set's mean. Needs perf (linux-perf).
set -euo pipefail
[ $# -ge 5 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
sets=$1 reps=$2 tree=$3 mode=$4
shift 4
binaries=("$@")
n=${#binaries[@]}
args=()
case $mode in
  -n) args=(-n) ;;
  sorted) ;;
  *) echo "not sorted or -n: $mode" >&2; exit 2 ;;
esac
command -v perf >/dev/null || { echo "perf is missing (linux-perf)" >&2; exit 2; }

declare -A ms
for b in "${binaries[@]}"; do "$b" "${args[@]}" "$tree" >/dev/null; done  # warm every one
for ((s = 0; s < sets; s++)); do
  order=()
  for ((k = 0; k < n; k++)); do order+=($((s % 2 ? n - 1 - k : k))); done
  for i in "${order[@]}"; do
    ms[$s,$i]=$(perf stat -r "$reps" "${binaries[i]}" "${args[@]}" "$tree" 2>&1 >/dev/null |
      awk '/seconds time elapsed/ { printf "%.2f", $1 * 1000 }')
  done
done
for ((i = 0; i < n; i++)); do
  all=""
  for ((s = 0; s < sets; s++)); do all+="${ms[$s,$i]} ${ms[$s,0]} "; done
  # shellcheck disable=SC2086
  awk -v name="${binaries[i]}" -v tree="$tree" -v mode="$mode" -v sets="$sets" '
    BEGIN {
      for (k = 1; k < ARGC; k += 2) { sum += ARGV[k]; logs += log(ARGV[k] / ARGV[k + 1]); line = line " " ARGV[k] }
      printf "%s %s %s: mean %.2f ms, ratio to the first %.3f; sets:%s\n", tree, mode, name, sum / sets, exp(logs / sets), line
    }' $all
done
