#!/usr/bin/env bash
# A scripted session of ten reports to disk files: wall time and peak memory.
# Usage: tools/session_bench.sh [BUILD-DIR]   (default build-bench, as make bench builds it)
set -euo pipefail
build=${1:-build-bench}
exec "$build/session_measure" "$build/qx71" 20
