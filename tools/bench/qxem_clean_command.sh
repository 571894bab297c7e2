#!/bin/sh
# The whole qxem clean command on a survey of a million stations: six
# QX-71 readings, lat/lon in degrees and minutes (projected to UTM, the zone
# chosen from the survey's centre), lines split from the track, a base
# station every thousand rows, and every step. Wall time, rows per second
# and peak memory (the target is under 64 MiB), beside qxem forward on a
# million models, whose rate clean must at least match.
# Usage: tools/bench/qxem_clean_command.sh BUILD_DIR
set -eu
build=${1:?usage: $0 BUILD_DIR}
qxem=$build/cli/qxem
[ -x "$qxem" ] || { echo "$0: no $qxem; build the qxem_cli target first" >&2; exit 1; }
rows=1000000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Lines of 500 stations 0.5 m apart running north, 2 m apart, walked back
# and forth; the base station's readings at the start of each thousand.
awk -v n=$rows 'BEGIN {
  srand(11)
  print "lat,lon,time,base,HCP10f6400h0,HCP20f1600h0,HCP40f400h0,VCP10f6400h0,VCP20f1600h0,VCP40f400h0,operator"
  t = 8 * 3600
  for (i = 0; i < n; i++) {
    base = (i % 1000 == 0)
    line = int(i / 500); k = i % 500; if (line % 2) k = 499 - k
    north = 0.5 * k / 1852.0; east = 2.0 * line / (1852.0 * 0.6100)
    if (base) { north = 0; east = -0.05 }
    lat = 24.461265 + north; lon = 20.673206 - east
    t += 0.02
    h = int(t / 3600); m = int((t - 3600 * h) / 60); s = t - 3600 * h - 60 * m
    printf "52%09.6fN,002%09.6fW,%02d:%02d:%05.2f,%d", lat, lon, h, m, s, base
    for (c = 0; c < 6; c++) printf ",%.2f", 20 + 5 * c + 3 * rand() + (rand() < 0.001 ? 900 : 0)
    print ",A"
  }
}' > "$work/survey.csv"

run() {  # label, then the command; prints "wall peak_kib"
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

# Three runs: stations placed only; the steps that look at a few stations
# at a time; all of them, with the two that need the whole survey first
# (the drift's base readings, the percentiles), each a pass of its own over
# the readings that placing kept.
clean_run() {  # label, then the steps
  label=$1
  shift
  read -r wall peak_kib <<EOF2
$(run "$qxem" clean "$work/survey.csv" -o "$work/clean.csv" "$@")
EOF2
  written=$(($(grep -vc '^#' "$work/clean.csv") - 1))
  echo "$label $wall $peak_kib $written" >> "$work/runs"
}
: > "$work/runs"
clean_run placed
clean_run local --range HCP10f6400h0:0:500 --rolling 5 --repeated 0.1 --temperature 12 --crop 0,0,1e7,1e7
clean_run all --drift --range HCP10f6400h0:0:500 --percentile 1:99 --rolling 5 --repeated 0.1 --temperature 12 \
  --crop 0,0,1e7,1e7
summary=$(cat "$work/err")

awk -v n=$rows 'BEGIN {
  srand(7)
  print "x,y,layer1,layer2,layer3,depth1,depth2"
  for (i = 0; i < n; i++) {
    d1 = 0.5 + 4 * rand()
    printf "%d,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f\n", i, 0.25 * i, 1 + 99 * rand(), 1 + 99 * rand(),
           1 + 99 * rand(), d1, d1 + 0.5 + 10 * rand()
  }
}' > "$work/models.csv"
read -r fwall fpeak_kib <<EOF2
$(run "$qxem" forward -o "$work/forward.csv" "$work/models.csv")
EOF2

echo "$summary" | sed 's/^/  /'
awk -v rows=$rows -v fwall="$fwall" -v fkib="$fpeak_kib" -v cores="$(nproc)" '
BEGIN {
  printf "qxem forward -o, %d 3-layer models, %d cores: wall time %.2f s, %.0f rows/s, peak memory %.1f MiB\n",
         rows, cores, fwall, rows / fwall, fkib / 1024
  what["placed"] = "lat/lon to UTM, lines from the track"
  what["local"] = "+ range, rolling 5, repeated, temperature, crop"
  what["all"] = "+ drift and percentile (a pass each over the readings kept)"
}
{
  printf "qxem clean -o, %d stations (%d written), %s:\n", rows, $4, what[$1]
  printf "  wall time %.2f s, %.0f rows/s, peak memory %.1f MiB; %.2f times forward'"'"'s rate\n",
         $2, rows / $2, $3 / 1024, fwall / $2
}
END { print "(targets: at least forward'"'"'s rate; memory under 64 MiB)" }' "$work/runs"
