#!/bin/sh
# The whole qxem invert --lateral command on a 10,000-station profile of the
# QX-71's six ECa readings over a slowly varying 2-layer earth, with 2 %
# Gaussian noise: wall time and peak memory on all cores.
# Usage: tools/bench/qxem_invert_lateral.sh BUILD_DIR
set -eu
build=${1:?usage: $0 BUILD_DIR}
qxem=$build/cli/qxem
[ -x "$qxem" ] || { echo "$0: no $qxem; build the qxem_cli target first" >&2; exit 1; }
stations=10000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

awk -v n=$stations 'BEGIN {
  print "x,layer1,layer2,depth1"
  for (i = 0; i < n; i++) {
    x = 0.5 * i
    printf "%.1f,%.4f,%.4f,%.4f\n", x, 20 + 10 * sin(x / 400), 80 + 40 * cos(x / 700),
           3 + 2 * sin(x / 250)
  }
}' > "$work/models.csv"
"$qxem" forward -o "$work/clean.csv" "$work/models.csv"
# Keep x and the six ECa columns, each with 2 % noise (Box-Muller).
awk -F, 'BEGIN { srand(11); OFS = "," }
NR == 1 { for (i = 1; i <= NF; i++) if ($i == "x" || $i ~ /^[HV]CP[0-9]+f[0-9]+h0$/) keep[++k] = i }
{
  line = ""
  for (j = 1; j <= k; j++) {
    v = $(keep[j])
    if (NR > 1 && j > 1) v = v * (1 + 0.02 * sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()))
    line = line (j > 1 ? "," : "") v
  }
  print line
}' "$work/clean.csv" > "$work/survey.csv"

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
[ "$written" -eq $stations ] || { echo "$0: $written stations written of $stations" >&2; exit 1; }
awk -v n=$stations -v wall="$wall" -v kib="$peak_kib" -v cores="$(nproc)" 'BEGIN {
  printf "qxem invert --lateral 1 -o, %d-station 2-layer profile, six QX-71 ECa readings, %d cores:\n", n, cores
  printf "  wall time %.2f s, %.0f stations/s, peak memory %.1f MiB\n", wall, n / wall, kib / 1024
}'
