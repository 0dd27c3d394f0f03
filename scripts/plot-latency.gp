# Round trip against request size, bridge (through mailbox-sim) and the framed echo baseline,
# p50 and p99 of each. plot-latency.sh sets datafile, outfile and subtitle.
set terminal pngcairo size 960,640 enhanced font ",11"
set output outfile
set title "mailbox-bench: round trip against request size\n{/*0.8 ".subtitle."}"
set logscale x
set logscale y
set xrange [0.8:2600]
set xtics (1, 2, 10, 100, 350, 1000, 2000)
set xlabel "request size (32-bit words)"
set ylabel "round trip (µs)"
set grid xtics ytics mytics
set key below horizontal maxcols 2 box
set bmargin 7
set datafile separator "\t"
plot datafile using 1:2 with linespoints lw 2 pt 7 lc rgb "#b03a2e" title "bridge + mailbox-sim, p50", \
     datafile using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#b03a2e" title "bridge + mailbox-sim, p99", \
     datafile using 1:4 with linespoints lw 2 pt 7 lc rgb "#1f618d" title "framed echo baseline, p50", \
     datafile using 1:5 with linespoints lw 2 pt 5 dt 2 lc rgb "#1f618d" title "framed echo baseline, p99"
