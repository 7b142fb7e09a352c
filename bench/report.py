#!/usr/bin/env python3
"""The tables of one bench/run.sh run, from the results it gathered.

    python3 bench/report.py RESULTS MODES PERMILLE TREE...

RESULTS is run.sh's folder of hyperfine exports, tree facts (`trees`: name, entries,
listed files), strace counts and peak memory (`sys`); MODES the caches timed ("warm cold
partly"); PERMILLE the share of directories left cold in the partly warm mode. Prints the
Markdown tables of bench/README.md and writes RESULTS/chart.dat for bench/chart.sh.
"""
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
