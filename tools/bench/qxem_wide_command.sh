#!/bin/sh
# qxem invert on a file ten times wider than another: CSV columns and JSON
# Lines members. Linear reading takes about ten times as long, not a
# hundred.
# Usage: tools/bench/qxem_wide_command.sh BUILD_DIR
set -eu
build=${1:?usage: $0 BUILD_DIR}
qxem=$build/cli/qxem
[ -x "$qxem" ] || { echo "$0: no $qxem; build the qxem_cli target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

seconds() {
  start=$(date +%s.%N)
  "$qxem" invert --layers 1 -j 1 "$@" > /dev/null
  echo "$(date +%s.%N) - $start" | bc
}

for n in 16000 160000; do
  awk -v n=$n 'BEGIN {
    for (i = 0; i < n; i++) printf "c%d,", i
    print "HCP10f6400h0"
    for (i = 0; i < n; i++) printf "1,"
    print "20"
  }' > "$work/wide$n.csv"
  awk -v n=$n 'BEGIN {
    printf "{"
    for (i = 0; i < n; i++) printf "\"c%d\": 1, ", i
    print "\"readings\": {\"HCP10f6400h0\": {\"eca\": 20}}}"
  }' > "$work/wide$n.jsonl"
done
for kind in csv jsonl; do
  narrow=$(seconds "$work/wide16000.$kind")
  wide=$(seconds "$work/wide160000.$kind")
  awk -v k=$kind -v a="$narrow" -v b="$wide" 'BEGIN {
    printf "qxem invert, one station, %s: 16,000 columns %.3f s, 160,000 columns %.3f s (%.1f times)\n",
           k, a, b, b / a
  }'
done
