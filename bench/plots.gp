# Draws the two plots of docs/PERFORMANCE.md from the benchmark's CSV files:
#   gnuplot -e "csv='DIR'; out='DIR'" bench/plots.gp
# reads csv/results.csv and csv/steps.csv, writes out/throughput.png and
# out/steps.png.
if (!exists("csv")) csv = "."
if (!exists("out")) out = csv
results = csv."/results.csv"
steps = csv."/steps.csv"

set datafile separator comma
set datafile columnheaders
set terminal pngcairo size 1400,640 font "DejaVu Sans,11" noenhanced

is(group, name) = strcol(1) eq group && strcol(2) eq name
mib(bytes) = bytes / 1048576.0

set output out."/throughput.png"
set multiplot layout 1,2 title "Whole-file transfer throughput against file size (median of rounds)"
set logscale x 2
set xlabel "file size (MiB)"
set ylabel "GB/s (10^9 bytes per second)"
set grid
set key top left font ",10"
set yrange [0:*]
set xtics ("1/16" 0.0625, "1/4" 0.25, "1" 1, "4" 4, "16" 16, "64" 64, "256" 256, "1024" 1024)
set xrange [0.045:*]
set offsets 0, graph 0.08, 0, 0
# The module thick and solid, the baselines thinner and dashed.
style(c) = c[1:4] eq "nbio" ? 3 : 1.5
dash(c) = c[1:4] eq "nbio" ? 1 : 2

set title "Load, file in the page cache"
loads = "nbio_stepped nbio_whole copy_limit read_64k read_64k_thp read_64k_thp_populate fread_whole mmap_memcpy"
plot for [c in loads] results using (is("load", c) ? mib($3) : NaN):8 with linespoints lw style(c) dt dash(c) pt 7 title c

set title "Save, into the page cache"
saves = "nbio_stepped_save nbio_whole_save write_64k"
plot for [c in saves] results using (is("save", c) ? mib($3) : NaN):8 with linespoints lw style(c) dt dash(c) pt 7 title c
unset multiplot

set output out."/steps.png"
set title "Time of each step, all rounds, largest file: share of steps taking at least that long"
set logscale xy 10
unset xtics
set xtics auto
set xrange [*:*]
set offsets 0, 0, 0, 0
set format y "%g"
set xlabel "step time (microseconds)"
set ylabel "share of steps at least this slow"
set yrange [*:1.2]
set key bottom left font ",10"
set arrow 1 from 15, graph 0 to 15, graph 1 nohead dt 2 lc "gray40"
set arrow 2 from 300, graph 0 to 300, graph 1 nohead dt 2 lc "gray40"
set arrow 3 from 2000, graph 0 to 2000, graph 1 nohead dt 2 lc "gray40"
set label 1 "p50 goal" at 15, graph 0.95 offset 0.5,0 font ",9"
set label 2 "p99 goal" at 300, graph 0.95 offset 0.5,0 font ",9"
set label 3 "max goal" at 2000, graph 0.95 offset 0.5,0 font ",9"
stepped = "nbio_stepped nbio_stepped_idle read_64k read_64k_thp read_64k_thp_idle nbio_stepped_save write_64k nbio_stepped_cold"
plot for [c in stepped] steps using (strcol(1) eq c ? $4 : NaN):3 with lines lw style(c) dt dash(c) title c
