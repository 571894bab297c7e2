#!/bin/sh
# The whole qxem forward command on a million 3-layer models: wall time,
# rows per second and peak memory (the target is under 64 MiB).
# Usage: tools/bench/qxem_forward_command.sh BUILD_DIR
set -eu
build=${1:?usage: $0 BUILD_DIR}
qxem=$build/cli/qxem
[ -x "$qxem" ] || { echo "$0: no $qxem; build the qxem_cli target first" >&2; exit 1; }
rows=1000000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

awk -v n=$rows 'BEGIN {
  srand(7)
  print "x,y,layer1,layer2,layer3,depth1,depth2"
  for (i = 0; i < n; i++) {
    d1 = 0.5 + 4 * rand()
    printf "%d,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f\n", i, 0.25 * i, 1 + 99 * rand(), 1 + 99 * rand(),
           1 + 99 * rand(), d1, d1 + 0.5 + 10 * rand()
  }
}' > "$work/models.csv"

# Peak memory from the kernel's high-water mark, read by a tiny wrapper when
# GNU time is not there.
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%e %M' -o "$work/time" "$qxem" forward -o "$work/survey.csv" "$work/models.csv"
  read -r wall peak_kib < "$work/time"
else
  start=$(date +%s.%N)
  "$qxem" forward -o "$work/survey.csv" "$work/models.csv" &
  pid=$!
  peak_kib=0
  while kill -0 $pid 2>/dev/null; do
    hwm=$(awk '/^VmHWM/ { print $2 }' /proc/$pid/status 2>/dev/null || true)
    [ -n "$hwm" ] && peak_kib=$hwm
    sleep 0.05
  done
  wait $pid
  wall=$(echo "$(date +%s.%N) - $start" | bc)
fi

written=$(($(wc -l < "$work/survey.csv") - 1))
[ "$written" -eq $rows ] || { echo "$0: $written rows written of $rows" >&2; exit 1; }
awk -v rows=$rows -v wall="$wall" -v kib="$peak_kib" -v cores="$(nproc)" 'BEGIN {
  printf "qxem forward -o, %d 3-layer models, QX-71 coil set, accurate transform, %d cores:\n", rows, cores
  printf "  wall time %.2f s, %.0f rows/s, peak memory %.1f MiB (target: under 64 MiB)\n",
         wall, rows / wall, kib / 1024
}'
