#!/usr/bin/env bash
# usage: in_memory_cgroup.sh LIMIT COMMAND [ARG]...
# Runs COMMAND in a new memory control group limited to LIMIT (bytes, or with a K, M or G
# suffix), its standard output to /dev/null, and prints to standard error one line:
#   exit STATUS peak BYTES oom-kills N
# (STATUS 137 is a kill: by the group's out-of-memory killer where N is above 0). With
# COLD=1 the page cache is dropped first. Needs root and the memory controller (cgroup v1
# beside this shell's own memory group, or cgroup v2 where the v1 controller is not
# mounted); the group is removed afterwards.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
limit=$1; shift
v1=/sys/fs/cgroup/memory
if [ -e "$v1/memory.limit_in_bytes" ]; then
  parent=$v1$(sed -n 's/^[0-9]*:memory:\(.*\)$/\1/p' /proc/self/cgroup)
  [ -d "$parent" ] || parent=$v1
  group=$(mktemp -d "$parent/snapwalk.XXXXXX")
  echo "$limit" >"$group/memory.limit_in_bytes"
  peak_file=memory.max_usage_in_bytes
else
  root=/sys/fs/cgroup
  group=$(mktemp -d "$root$(sed -n 's/^0::\(.*\)$/\1/p' /proc/self/cgroup)/snapwalk.XXXXXX")
  echo "$limit" >"$group/memory.max"
  peak_file=memory.peak
fi
trap 'rmdir "$group" 2>/dev/null || true' EXIT
[ "${COLD-}" = 1 ] && { sync; echo 3 >/proc/sys/vm/drop_caches; }
status=0
bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@" >/dev/null || status=$?
kills=$(sed -n 's/^oom_kill //p' "$group/memory.oom_control" "$group/memory.events" 2>/dev/null | head -1 || true)
echo "exit $status peak $(cat "$group/$peak_file" 2>/dev/null || echo '?') oom-kills ${kills:-?}" >&2
