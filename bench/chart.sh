#!/usr/bin/env bash
# The benchmark chart: snapwalk's time as a fraction of the fastest peer's, per tree and
# cache, each bar named after that peer.
#   bash bench/chart.sh CHART_DATA OUTPUT_SVG
# CHART_DATA: one line per tree and cache: "LABEL" SORTED_RATIO UNSORTED_RATIO
# "SORTED_PEER" "UNSORTED_PEER" (bench/run.sh writes it).
set -euo pipefail
data=$1 out=$2
gnuplot <<GP
set terminal svg size 1000,480 dynamic font "sans,12" background "#ffffff"
set output "$out"
set title "snapwalk's time as a fraction of the fastest peer doing the same job (lower is better)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set ylabel "snapwalk / fastest peer"
set xtics nomirror scale 0
set ytics nomirror
set key top left
set grid ytics
# Two bars per cluster with a gap of one: each bar is a third wide, a sixth off centre.
plot "$data" using 2:xtic(1) title "sorted (default)" linecolor "#3465a4", \
     "" using 3 title "-n (walk order)" linecolor "#73d216", \
     "" using (\$0 - 1.0/6):2:4 with labels rotate by 90 left offset 0, 0.5 font ",9" notitle, \
     "" using (\$0 + 1.0/6):3:5 with labels rotate by 90 left offset 0, 0.5 font ",9" notitle, \
     1 with lines dashtype 2 linewidth 1.5 linecolor "#aa0000" title "1.0: as fast as the fastest peer"
GP
