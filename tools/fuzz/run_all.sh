#!/usr/bin/env bash
# Builds the fuzz targets and runs each one in turn for a given time, on a
# scratch copy of its committed seeds under the build directory, so that a
# run never writes into the source tree. Stops with a failure when a target
# finds a crash or a broken property; the input is left in the artifacts
# folder and the end of the target's log is shown.
# Usage: tools/fuzz/run_all.sh BUILD-DIR [SECONDS-PER-TARGET]
set -euo pipefail
build=$(cd "${1:?usage: run_all.sh BUILD-DIR [SECONDS]}" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)

cmake --build "$build" --target fuzzers

# The longest input each target takes: enough for its structure, short
# enough that one run stays fast.
max_len() {
  case "$1" in
    number_field_fuzz) echo 13 ;;
    destination_name_fuzz) echo 256 ;;
    list_input_fuzz) echo 512 ;;
    template_fuzz) echo 1024 ;;
    qxem_coil_options_fuzz) echo 256 ;;
    *) echo 4096 ;;
  esac
}

failed=0
for src in "$here"/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  work="$build/corpus-work/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  if [ -d "$here/corpus/$name" ]; then cp "$here/corpus/$name"/* "$work"/; fi
  dict=()
  if [ -f "$here/$name.dict" ]; then dict=("-dict=$here/$name.dict"); fi
  echo "== $name: ${seconds}s"
  if "$build/$name" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
      "$work" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  else
    failed=1
    echo "!! $name failed; input in $artifacts/, log $log:"
    tail -60 "$log"
  fi
done
exit "$failed"
