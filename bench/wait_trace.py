#!/usr/bin/env python3
"""Where a walk waits: one run of a command under `perf trace`, the time inside its system
calls summed by kind, for the process's first thread (snapwalk's walk, which is all of
its own) and for its other threads together (fd's and bfs 4's walkers).

    python3 bench/wait_trace.py [--warm] -- COMMAND [ARG]...

Cold by default (the page, dentry and inode caches dropped first). Needs root and perf
(Debian's linux-perf). Prints the traced run's time and, per thread group and call:
calls, milliseconds inside them, and how many took over SLOW_US microseconds (default
100: a wait on storage rather than the cache) with their milliseconds. For snapwalk,
`openat` and `getdents64` over it are the walk waiting on storage itself, a fast
`getdents64` a listing from the cache, and `io_uring_enter` over it the walk waiting on
the ring. Tracing costs some 15 µs a call here, so compare runs traced alike (before and
after a change, or against another program), not with untraced times.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

SLOW_US = float(os.environ.get("SLOW_US", "100"))
#    299.971 ( 2.912 ms): snapwalk/2955 getdents64(fd: 91</...>, ...) = 10488
LINE = re.compile(r"^\s*[\d.]+ \(\s*([\d.]+) ms\): .*?/(\d+) (\w+)\(")


def main(argv):
    warm = argv[:1] == ["--warm"]
    argv = argv[1:] if warm else argv
    argv = argv[1:] if argv[:1] == ["--"] else argv
    if not argv:
        sys.stderr.write(__doc__)
        return 2
    if os.geteuid() != 0:
        sys.stderr.write("perf trace needs root here\n")
        return 2
    if not warm:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    with tempfile.NamedTemporaryFile(prefix="wait_trace.", suffix=".log") as log:
        start = time.monotonic()
        with open(os.devnull, "w") as null:
            status = subprocess.run(["perf", "trace", "-o", log.name, "--", *argv],
                                    stdout=null).returncode
        wall = time.monotonic() - start
        first = None
        unpaired = 0
        threads = set()
        # (group, call) -> [calls, ms, slow calls, slow ms]
        table = collections.defaultdict(lambda: [0, 0.0, 0, 0.0])
        with open(log.name, errors="replace") as lines:
            for line in lines:
                match = LINE.match(line)
                if not match:
                    continue
                ms, tid, call = float(match[1]), int(match[2]), match[3]
                first = tid if first is None else first
                if ms > 1e6:  # an entry and exit perf could not pair: no duration
                    unpaired += 1
                    continue
                threads.add(tid)
                row = table[("first thread" if tid == first else "other threads", call)]
                row[0] += 1
                row[1] += ms
                if ms * 1000 > SLOW_US:
                    row[2] += 1
                    row[3] += ms
    print(f"{' '.join(argv)}: {'warm' if warm else 'cold'}, traced run {wall * 1000:.0f} ms, "
          f"exit {status}, {len(threads)} threads making calls, {unpaired} calls unmeasured")
    print(f"\n| thread | call | calls | ms inside | over {SLOW_US:g} µs | their ms |")
    print("|---|---|---|---|---|---|")
    for (group, call), (calls, ms, slow, slow_ms) in sorted(
            table.items(), key=lambda item: (item[0][0], -item[1][1])):
        if ms >= 1 or slow > 0:
            print(f"| {group} | {call} | {calls:,} | {ms:.1f} | {slow:,} | {slow_ms:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
