#!/bin/sh
# The whole qxem invert --lateral command over a field: a square grid of
# stations 2 m apart (100,000 of them, or STATIONS) with the QX-71's six ECa
# readings over a 2-layer earth that varies in both directions, with 2 %
# Gaussian noise, tied to their spatial neighbours: wall time and peak
# memory on all cores.
# Usage: tools/bench/qxem_invert_field.sh BUILD_DIR   (STATIONS=N to change the size)
set -eu
build=${1:?usage: $0 BUILD_DIR}
qxem=$build/cli/qxem
[ -x "$qxem" ] || { echo "$0: no $qxem; build the qxem_cli target first" >&2; exit 1; }
stations=${STATIONS:-100000}
side=$(awk -v n="$stations" 'BEGIN { s = int(sqrt(n)); while (s * s < n) s++; print s }')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

awk -v n="$stations" -v side="$side" 'BEGIN {
  print "x,y,layer1,layer2,depth1"
  for (i = 0; i < n; i++) {
    x = 2 * (i % side); y = 2 * int(i / side)
    printf "%d,%d,%.4f,%.4f,%.4f\n", x, y, 20 + 10 * sin(x / 400) * cos(y / 300),
           80 + 40 * cos(x / 700 + y / 500), 3 + 2 * sin(x / 250) * sin(y / 350)
  }
}' > "$work/models.csv"
"$qxem" forward -o "$work/clean.csv" "$work/models.csv"
rm "$work/models.csv"
# Keep x, y and the six ECa columns, each with 2 % noise (Box-Muller).
awk -F, 'BEGIN { srand(11); OFS = "," }
NR == 1 { for (i = 1; i <= NF; i++) if ($i == "x" || $i == "y" || $i ~ /^[HV]CP[0-9]+f[0-9]+h0$/) keep[++k] = i }
{
  line = ""
  for (j = 1; j <= k; j++) {
    v = $(keep[j])
    if (NR > 1 && j > 2) v = v * (1 + 0.02 * sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()))
    line = line (j > 1 ? "," : "") v
  }
  print line
}' "$work/clean.csv" > "$work/survey.csv"
rm "$work/clean.csv"

if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%e %M' -o "$work/time" "$qxem" invert --lateral 1 -o "$work/models_out.csv" "$work/survey.csv"
  read -r wall peak_kib < "$work/time"
else
  start=$(date +%s.%N)
  "$qxem" invert --lateral 1 -o "$work/models_out.csv" "$work/survey.csv"
  wall=$(echo "$(date +%s.%N) - $start" | bc)
  peak_kib=0
fi

written=$(($(wc -l < "$work/models_out.csv") - 1))
[ "$written" -eq "$stations" ] || { echo "$0: $written stations written of $stations" >&2; exit 1; }
failed=$(awk -F, 'NR > 1 && $NF != "" { n++ } END { print n + 0 }' "$work/models_out.csv")
[ "$failed" -eq 0 ] || { echo "$0: $failed stations without a model" >&2; exit 1; }
awk -v n="$stations" -v wall="$wall" -v kib="$peak_kib" -v cores="$(nproc)" \
    -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  printf "qxem invert --lateral 1 (spatial neighbours) -o, %d-station 2-layer field, six QX-71 ECa readings, %d cores:\n", n, cores
  printf "  wall time %.2f s, %.0f stations/s, peak memory %.1f MiB (load average before: %s)\n", wall, n / wall, kib / 1024, load
}'
