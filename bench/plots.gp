# Draws the two plots of docs/PERFORMANCE.md from the benchmark's CSV files:
#   gnuplot -e "csv='DIR'; out='DIR'" bench/plots.gp
# reads csv/results.csv and csv/steps.csv, writes out/throughput.png and
# out/steps.png. The throughput plot draws every case of both back ends that
# results.csv holds. With async='DIR2' it draws a second row of panels from
# DIR2/results.csv, a second run (the committed async figures are one):
#   gnuplot -e "csv='docs/perf'; async='docs/perf/async'; out='docs/perf'; \
#     label='main run'; async_label='async run'" bench/plots.gp
# label and async_label name the runs in the panel titles (default: the
# folders).
if (!exists("csv")) csv = "."
if (!exists("out")) out = csv
if (!exists("label")) label = csv
results = csv."/results.csv"
steps = csv."/steps.csv"
runs = exists("async") ? 2 : 1
if (runs == 2 && !exists("async_label")) async_label = async
run_file(i) = i == 1 ? results : async."/results.csv"
run_label(i) = i == 1 ? label : async_label

set datafile separator comma
set datafile columnheaders
set terminal pngcairo size 1400,(runs == 2 ? 1180 : 640) font "DejaVu Sans,11" noenhanced

is(group, name) = strcol(1) eq group && strcol(2) eq name
mib(bytes) = bytes / 1048576.0

loads = "nbio_stepped nbio_whole nbio_async copy_limit read_64k read_64k_thp read_64k_thp_populate fread_whole mmap_memcpy"
saves = "nbio_stepped_save nbio_whole_save nbio_async_save write_64k"

# Each case keeps one colour in every panel, and a save the colour of the
# load it mirrors; the module is thick and solid, the baselines thinner and
# dashed.
cases = loads." ".saves
colours = "#9400d3 #009e73 #e51e10 #56b4e9 #e69f00 #c8b400 #0072b2 #a0522d #000000 #9400d3 #009e73 #e51e10 #e69f00"
index_of(list, w, i) = i > words(list) ? 0 : word(list, i) eq w ? i : index_of(list, w, i + 1)
colour(c) = index_of(cases, c, 1) > 0 ? word(colours, index_of(cases, c, 1)) : "#808080"
style(c) = c[1:4] eq "nbio" ? 3 : 1.5
dash(c) = c[1:4] eq "nbio" ? 1 : 2

# Both rows share each column's scale, so a faster run looks faster.
load_top = 0
save_top = 0
do for [i = 1:runs] {
  stats run_file(i) using (strcol(1) eq "load" ? $8 : NaN) nooutput
  load_top = STATS_max > load_top ? STATS_max : load_top
  stats run_file(i) using (strcol(1) eq "save" ? $8 : NaN) nooutput
  save_top = STATS_max > save_top ? STATS_max : save_top
}

set output out."/throughput.png"
set multiplot layout runs,2 title "Whole-file transfer throughput against file size (median of rounds)"
set logscale x 2
set xlabel "file size (MiB)"
set ylabel "GB/s (10^9 bytes per second)"
set grid
set key top left font ",10"
set xtics ("1/16" 0.0625, "1/4" 0.25, "1" 1, "4" 4, "16" 16, "64" 64, "256" 256, "1024" 1024)
set xrange [0.045:*]
set offsets 0, graph 0.08, 0, 0
do for [i = 1:runs] {
  file = run_file(i)
  # Only the cases this run has get a line and a key entry.
  run_loads = ""
  run_saves = ""
  do for [c in loads] {
    stats file using (is("load", c) ? 1 : 0) nooutput
    if (STATS_sum > 0) { run_loads = run_loads." ".c }
  }
  do for [c in saves] {
    stats file using (is("save", c) ? 1 : 0) nooutput
    if (STATS_sum > 0) { run_saves = run_saves." ".c }
  }
  set title "Load, file in the page cache: ".run_label(i)
  set yrange [0:load_top * 1.08]
  plot for [c in run_loads] file using (is("load", c) ? mib($3) : NaN):8 \
    with linespoints lw style(c) dt dash(c) lc rgb colour(c) pt 7 title c
  set title "Save, into the page cache: ".run_label(i)
  set yrange [0:save_top * 1.08]
  plot for [c in run_saves] file using (is("save", c) ? mib($3) : NaN):8 \
    with linespoints lw style(c) dt dash(c) lc rgb colour(c) pt 7 title c
}
unset multiplot

set terminal pngcairo size 1400,640 font "DejaVu Sans,11" noenhanced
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
