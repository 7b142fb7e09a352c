#!/usr/bin/env bash
# Slow local storage for the benchmark: an ext4 image holding a generated tree, on a loop
# device (direct I/O) over a FUSE file whose every read first waits DELAY_US microseconds
# (snapwalk_slow_file), mounted read-only at DIR/mnt. Root only; the page cache of the
# mounted file system is dropped the usual way (echo 3 >/proc/sys/vm/drop_caches).
#
#   bash bench/slow_disk.sh up DIR DELAY_US [PRESET]   (PRESET of snapwalk_gentree: photos)
#   bash bench/slow_disk.sh down DIR                   (unmounts, detaches, removes DIR)
#
# For example: up /var/tmp/slow 4500, then time snapwalk -n /var/tmp/slow/mnt/photos cold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bench/bench
action=${1-} dir=${2-}
[ -n "$action" ] && [ -n "$dir" ] || { sed -n '2,11p' "$0" >&2; exit 2; }

case $action in
  up)
    delay=${3:?DELAY_US}
    preset=${4:-photos}
    [ -x "$bin/snapwalk_slow_file" ] || { echo "build the bench preset with libfuse3-dev first" >&2; exit 2; }
    mkdir -p "$dir/fill" "$dir/served" "$dir/mnt"
    truncate -s 3G "$dir/image"
    mkfs.ext4 -q -F -i 4096 "$dir/image"
    mount -o loop "$dir/image" "$dir/fill"
    "$bin/snapwalk_gentree" "$preset" "$dir/fill/$preset"
    umount "$dir/fill"
    "$bin/snapwalk_slow_file" "$dir/image" "$dir/served" "$delay" </dev/null >"$dir/served.log" 2>&1 &
    for _ in $(seq 100); do [ -e "$dir/served/disk" ] && break; sleep 0.05; done
    loop=$(losetup -f --show --direct-io=on "$dir/served/disk")
    echo "$loop" >"$dir/loop"
    mount -o ro "$loop" "$dir/mnt"
    echo "$dir/mnt/$preset: every read of $loop waits $delay µs"
    ;;
  down)
    umount "$dir/mnt" 2>/dev/null || true
    [ -f "$dir/loop" ] && losetup -d "$(cat "$dir/loop")" 2>/dev/null || true
    umount "$dir/served" 2>/dev/null || fusermount3 -u "$dir/served" 2>/dev/null || true
    umount "$dir/fill" 2>/dev/null || true
    rm -rf "$dir"
    ;;
  *) sed -n '2,11p' "$0" >&2; exit 2 ;;
esac
