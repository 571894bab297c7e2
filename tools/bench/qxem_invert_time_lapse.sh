#!/bin/sh
# qxem invert --time-lapse --smooth over 4 dates of a 10,000-station field
# (a grid 2 m apart, the QX-71's six ECa readings with 2 % noise, the second
# layer drying by 10 % a date) against the same 40,000 stations inverted
# separately: wall times and their ratio on all cores.
# Usage: tools/bench/qxem_invert_time_lapse.sh BUILD_DIR
set -eu
build=${1:?usage: $0 BUILD_DIR}
qxem=$build/cli/qxem
[ -x "$qxem" ] || { echo "$0: no $qxem; build the qxem_cli target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

awk 'BEGIN {
  print "station,time,x,y,layer1,layer2,depth1"
  for (t = 0; t < 4; t++) for (i = 0; i < 10000; i++) {
    x = 2 * (i % 100); y = 2 * int(i / 100)
    printf "s%d,%d,%d,%d,%.4f,%.4f,%.4f\n", i, t, x, y, 20 + 5 * sin(x / 40), (80 + 30 * cos(y / 50)) * (1 - 0.1 * t),
           3 + sin(x / 25)
  }
}' > "$work/models.csv"
"$qxem" forward -o "$work/clean.csv" "$work/models.csv"
awk -F, 'BEGIN { srand(5); OFS = "," }
NR == 1 { for (i = 1; i <= NF; i++) if (i <= 4 || $i ~ /^[HV]CP[0-9]+f[0-9]+h0$/) keep[++k] = i }
{
  line = ""
  for (j = 1; j <= k; j++) {
    v = $(keep[j])
    if (NR > 1 && j > 4) v = v * (1 + 0.02 * sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()))
    line = line (j > 1 ? "," : "") v
  }
  print line
}' "$work/clean.csv" > "$work/survey.csv"

seconds() {
  start=$(date +%s.%N)
  "$@"
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'
}
separate=$(seconds "$qxem" invert --smooth -o "$work/separate.csv" "$work/survey.csv")
joint=$(seconds "$qxem" invert --smooth --time-lapse -o "$work/joint.csv" "$work/survey.csv")
awk -v s="$separate" -v j="$joint" -v cores="$(nproc)" 'BEGIN {
  printf "qxem invert --smooth, 4 dates x 10000 stations, %d cores: separately %.2f s, --time-lapse %.2f s (%.2f times)\n", cores, s, j, j / s
}'
