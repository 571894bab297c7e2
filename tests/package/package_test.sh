#!/bin/bash
# The Debian package, built from a finished build: its control fields and
# file list, then the unpacked tree used as its users use it: qx71 on two
# sessions, qxem on a models file, the Python package, and a program built
# with find_package(qxem) against the unpacked tree alone.
#
# Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when
# the Debian tools are not installed.
set -euo pipefail

usage() {
  echo "usage: $0 --source DIR --build DIR --cpack CPACK --cmake CMAKE --cxx CXX" \
       "--version V --deb FILE --libdir DIR --python PYTHON [--qxem-build QXEM]" >&2
  exit 2
}

qxem_build=
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=$2 ;;
    --build) build_dir=$2 ;;
    --cpack) cpack=$2 ;;
    --cmake) cmake=$2 ;;
    --cxx) cxx=$2 ;;
    --version) version=$2 ;;
    --deb) deb_name=$2 ;;
    --libdir) libdir=$2 ;;
    --python) python=$2 ;;
    --qxem-build) qxem_build=$2 ;;
    *) usage ;;
  esac
  shift 2 || usage
done
for var in source_dir build_dir cpack cmake cxx version deb_name libdir python; do
  [ -n "${!var:-}" ] || usage
done

for tool in dpkg dpkg-deb dpkg-shlibdeps file readelf nm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (the package needs Debian's dpkg-dev, file and binutils)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qx71-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
fatal() {
  echo "FAIL: $*" >&2
  exit 1
}

# A clean environment, so that nothing of the build or of the caller's
# shell (PYTHONPATH, LD_LIBRARY_PATH, a pyenv on PATH) stands in for the
# package.
clean_env() {
  env -i PATH=/usr/bin:/bin HOME="$scratch/home" LC_ALL=C.UTF-8 "$@"
}
mkdir -p "$scratch/home"

# --- Build ---------------------------------------------------------------------
if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fatal "cpack failed"
fi
deb=$scratch/cpack/$deb_name
[ -f "$deb" ] || fatal "cpack made no $deb_name: $(ls "$scratch/cpack")"

# --- Lintian: no errors (its warnings are overridden or listed with reasons)
if command -v lintian >/dev/null 2>&1; then
  if ! lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log" >&2
    fail "lintian reports errors"
  fi
else
  echo "note: lintian is not installed; the package is not linted"
fi

# --- Control fields ----------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
expect_field Package qx71
expect_field Version "$version"
expect_field Architecture "$(dpkg --print-architecture)"
expect_field Section science
expect_field Priority optional
field Maintainer | grep -Eqx '[^<@]+ <[^<>@ ]+@[^<>@ ]+\.[a-z]+>' \
  || fail "Maintainer is not a name and an address: $(field Maintainer)"

# The package names of a relation field, one a line.
relations() { field "$1" | tr ',|' '\n\n' | sed -E 's/^ *([^ (]+).*/\1/' | sort -u; }
# The maps of qxem grid and qxem export are made with GDAL and VTK.
for package in python3 python3-numpy python3-pandas libc6 libstdc++6 libgdal32 libvtk9.1; do
  relations Depends | grep -qx "$package" || fail "Depends lacks $package: $(field Depends)"
done
# The extension module holds to one minor version of the interpreter.
py_minor=$(clean_env "$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
field Depends | grep -Fq "python3 (>= $py_minor~)" \
  || fail "Depends does not hold python3 to $py_minor: $(field Depends)"
for package in python3-matplotlib python3-dask cups-client; do
  relations Recommends | grep -qx "$package" || fail "Recommends lacks $package: $(field Recommends)"
done
description=$(field Description)
synopsis=$(head -n 1 <<<"$description")
[ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || fail "synopsis empty or too long: '$synopsis'"
[ "$(wc -l <<<"$description")" -ge 5 ] || fail "no extended description: $description"

dpkg-deb -e "$deb" "$scratch/control"
grep -Eqx "libqxem $(cut -d. -f1 <<<"$version") qx71 \(>= $version\)" "$scratch/control/shlibs" \
  || fail "shlibs does not name libqxem: $(cat "$scratch/control/shlibs" 2>&1)"
grep -qx 'activate-noawait ldconfig' "$scratch/control/triggers" || fail "no ldconfig trigger"

# --- File list -------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$scratch/contents"
grep -v '^d' "$scratch/contents" | cut -d' ' -f2 | sort >"$scratch/files"
soversion=$(cut -d. -f1 <<<"$version")
lib=./usr/$libdir
required=(
  ./usr/bin/qx71
  ./usr/bin/qxem
  ./usr/libexec/qxem/qxem-maps
  ./usr/share/man/man1/qx71.1.gz
  ./usr/share/man/man1/qxem.1.gz
  ./usr/share/doc/qx71/copyright
  ./usr/share/doc/qx71/changelog.gz
  ./usr/share/lintian/overrides/qx71
  "$lib/libqxem.so.$version"
  "$lib/libqxem.so.$soversion"
  "$lib/libqxem.so"
  "$lib/cmake/qxem/qxemConfig.cmake"
  "$lib/cmake/qxem/qxemConfigVersion.cmake"
  "$lib/cmake/qxem/qxemTargets.cmake"
  ./usr/include/qxem/coil.h
  ./usr/include/qxem/earth.h
  ./usr/include/qxem/expected.h
  ./usr/include/qxem/forward.h
  ./usr/include/qxem/response.h
  ./usr/lib/python3/dist-packages/qxem/__init__.py
)
for path in "${required[@]}"; do
  grep -qxF "$path" "$scratch/files" || fail "the package lacks $path"
done
grep -Eq '^\./usr/lib/python3/dist-packages/qxem/_qxem\.cpython-[0-9]+-[a-z0-9_-]+\.so$' \
  "$scratch/files" || fail "the package lacks the extension module"

allowed="^\./usr/(bin/(qx71|qxem)|libexec/qxem/qxem-maps|share/man/man1/(qx71|qxem)\.1\.gz|share/doc/qx71/(copyright|changelog\.gz)|share/lintian/overrides/qx71"
allowed+="|${libdir//./\\.}/(libqxem\.so(\.[0-9]+)*|cmake/qxem/qxem(Config|ConfigVersion|Targets|Targets-[a-z]+)\.cmake)"
allowed+="|include/qxem/([a-z0-9_]+/)?[a-z0-9_]+\.h"
allowed+="|lib/python3/dist-packages/qxem/([a-z0-9_]+\.py|_qxem\.cpython-[^/]+\.so))$"
unexpected=$(grep -Ev "$allowed" "$scratch/files" || true)
[ -z "$unexpected" ] || fail "the package holds files no rule should install: $unexpected"

# Every header shipped is the source's own, and none serves only the tests.
while read -r path; do
  relative=${path#./usr/include/}
  [ -f "$source_dir/$relative" ] || fail "$path has no source $relative"
done < <(grep '^\./usr/include/' "$scratch/files")
if grep -Eq '^\./usr/include/.*/(reference|quadrature|synthetic)[^/]*\.h$' "$scratch/files"; then
  fail "a test-support header is shipped: $(grep -E '(reference|quadrature|synthetic)' "$scratch/files")"
fi

# --- The unpacked tree -----------------------------------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root"

if grep -rlE 'namespace qxem::detail|#include <Eigen/' "$root/usr/include" >"$scratch/internal"; then
  fail "headers that are internals or need Eigen are shipped: $(cat "$scratch/internal")"
fi

grep -E '^[^d]' "$scratch/contents" | grep -Ev '^(-rw-r--r--|-rwxr-xr-x|lrwxrwxrwx) ' \
  && fail "files with unusual permissions (above)"
grep '^d' "$scratch/contents" | grep -v '^drwxr-xr-x ' && fail "directories not 0755 (above)"

# Nothing in the package may look for libraries in the build tree.
for elf in "$root/usr/bin/qx71" "$root/usr/bin/qxem" "$root/usr/libexec/qxem/qxem-maps" "$root/usr/$libdir/libqxem.so.$version" \
           "$root"/usr/lib/python3/dist-packages/qxem/_qxem*.so; do
  [ -f "$elf" ] || continue
  if readelf -d "$elf" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    fail "$elf has a library search path: $(readelf -d "$elf" | grep -E 'RPATH|RUNPATH')"
  fi
done
readelf -d "$root/usr/$libdir/libqxem.so.$version" | grep -Fq "Library soname: [libqxem.so.$soversion]" \
  || fail "libqxem has no SONAME libqxem.so.$soversion"
[ "$(readlink "$root/usr/$libdir/libqxem.so.$soversion")" = "libqxem.so.$version" ] \
  || fail "libqxem.so.$soversion does not point to libqxem.so.$version"
# The library's ABI is namespace qxem, the engine's and the inversion's.
nm -DC --defined-only "$root/usr/$libdir/libqxem.so.$version" | cut -d' ' -f3- >"$scratch/symbols"
grep -q '^qxem::Forward::Create(' "$scratch/symbols" || fail "libqxem does not export Forward::Create"
grep -q '^qxem::invert::' "$scratch/symbols" || fail "libqxem exports nothing of the inversion"
if grep -v 'qxem::' "$scratch/symbols" >"$scratch/foreign"; then
  fail "libqxem exports symbols outside namespace qxem: $(head -n 5 "$scratch/foreign")"
fi

# The manual pages: gzip -9n (no name, no time, best compression), the
# version in the .TH line and otherwise the pages of doc/.
for page in qx71 qxem; do
  gz=$root/usr/share/man/man1/$page.1.gz
  [ -f "$gz" ] || continue
  header=$(od -An -tx1 -N10 "$gz" | tr -d ' \n')
  [ "${header:6:10}" = 0000000000 ] || fail "$page.1.gz has a name or a time in its gzip header"
  [ "${header:16:2}" = 02 ] || fail "$page.1.gz is not compressed at the best level"
  th=$(zcat "$gz" | grep -m1 '^\.TH')
  grep -Fq "\"$page $version\"" <<<"$th" || fail "$page.1 shows no version $version: $th"
  diff <(zcat "$gz" | grep -v '^\.TH') <(grep -v '^\.TH' "$source_dir/doc/$page.1") >/dev/null \
    || fail "$page.1.gz differs from doc/$page.1 beyond its .TH line"
done
zcat "$root/usr/share/doc/qx71/changelog.gz" | head -n 1 | grep -Fq "qx71 ($version)" \
  || fail "the changelog's first entry is not version $version"

# qx71: sessions of the end-to-end cases, in a folder of their own.
for case in con_report one_layer_report; do
  case_dir=$source_dir/tests/e2e/cases/$case
  run=$scratch/qx71-$case
  mkdir -p "$run"
  set +e
  (cd "$run" && clean_env "$root/usr/bin/qx71" <"$case_dir/stdin" >"$scratch/$case.stdout")
  status=$?
  set -e
  expected_status=0
  [ -f "$case_dir/status" ] && expected_status=$(cat "$case_dir/status")
  [ "$status" = "$expected_status" ] || fail "qx71 $case: exit status $status, expected $expected_status"
  cmp -s "$scratch/$case.stdout" "$case_dir/stdout" || fail "qx71 $case: standard output differs"
  if [ -d "$case_dir/files" ]; then
    diff -r "$run" "$case_dir/files" >/dev/null || fail "qx71 $case: the files it left differ"
  else
    [ -z "$(ls -A "$run")" ] || fail "qx71 $case: left files $(ls -A "$run")"
  fi
done

# qxem: its version, and the readings of a models file, the same as the
# build's own command gives.
qxem=$root/usr/bin/qxem
got=$(clean_env "$qxem" --version) || fail "qxem --version failed"
grep -Eq "(^| )$version($| )" <<<"$got" || fail "qxem --version shows '$got', not $version"
models=$source_dir/tests/package/models.csv
clean_env "$qxem" forward "$models" >"$scratch/readings.csv" || fail "qxem forward failed"
head -n 1 "$scratch/readings.csv" | grep -q '^station,x,HCP10f6400h0,HCP10f6400h0_inph,' \
  || fail "qxem forward wrote an unexpected header: $(head -n 1 "$scratch/readings.csv")"
[ "$(wc -l <"$scratch/readings.csv")" = "$(wc -l <"$models")" ] \
  || fail "qxem forward wrote $(wc -l <"$scratch/readings.csv") lines for $(wc -l <"$models")"
if [ -n "$qxem_build" ]; then
  "$qxem_build" forward "$models" | cmp -s - "$scratch/readings.csv" \
    || fail "the packaged qxem and the build's qxem disagree"
fi

# qxem grid and export run in qxem-maps, found relative to the unpacked qxem;
# qxem itself loads neither GDAL nor VTK.
if clean_env ldd "$qxem" | grep -E 'libgdal|libvtk' >"$scratch/map_libraries"; then
  fail "qxem loads the map libraries: $(tr '\n' ' ' <"$scratch/map_libraries")"
fi
printf 'x,y,ECa\n5,5,10\n15,5,20\n' >"$scratch/stations.csv"
clean_env "$qxem" grid "$scratch/stations.csv" --value ECa --cell 10 --method nearest --crs none \
  -o "$scratch/eca.tif" || fail "qxem grid failed"
[ "$(od -An -tx1 -N4 "$scratch/eca.tif" 2>/dev/null | tr -d ' \n')" = 49492a00 ] \
  || fail "qxem grid wrote no little-endian TIFF"

# The Python package, from the unpacked tree alone.
site=$root/usr/lib/python3/dist-packages
clean_env PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 MPLBACKEND=Agg \
  "$python" -s "$source_dir/tests/package/check_python.py" "$site" "$version" "$models" \
  "$scratch/readings.csv" || fail "the Python package from the package failed (above)"

# A program of a user's, built with find_package(qxem) against the
# unpacked tree.
consumer=$scratch/consumer
if ! clean_env "$cmake" -S "$source_dir/packaging/consumer" -B "$consumer" \
       -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_COMPILER="$cxx" \
       -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
       >"$scratch/consumer.log" 2>&1 ||
   ! clean_env "$cmake" --build "$consumer" >>"$scratch/consumer.log" 2>&1; then
  cat "$scratch/consumer.log" >&2
  fatal "the consumer project did not build"
fi
grep -qx "qxem_DIR:PATH=$root/usr/$libdir/cmake/qxem" "$consumer/CMakeCache.txt" \
  || fail "find_package(qxem) found $(grep qxem_DIR "$consumer/CMakeCache.txt")"
clean_env LD_LIBRARY_PATH="$root/usr/$libdir" ldd "$consumer/consumer" \
  | grep -Fq "libqxem.so.$soversion => $root/usr/$libdir/libqxem.so.$soversion" \
  || fail "the consumer does not load the unpacked libqxem"
# Its first model is a half-space of 20 mS/m: the library's readings must
# be those qxem forward wrote for it.
clean_env LD_LIBRARY_PATH="$root/usr/$libdir" "$consumer/consumer" 0.02 >"$scratch/consumer.out" \
  || fail "the consumer failed"
clean_env "$python" -s - "$scratch/consumer.out" "$scratch/readings.csv" <<'EOF' || fail "the consumer's readings differ from qxem forward's"
import csv, sys
lines = [line.split() for line in open(sys.argv[1])]
row = next(csv.DictReader(open(sys.argv[2])))
assert len(lines) == 6, lines
for name, eca, inph, quad in lines:
    # The library gives S/m, the files mS/m.
    assert float(eca) * 1000.0 == float(row[name]), (name, eca, row[name])
    assert float(inph) == float(row[name + "_inph"]), (name, inph, row[name + "_inph"])
    assert float(quad) == float(row[name + "_quad"]), (name, quad, row[name + "_quad"])
EOF

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $deb_name: all checks passed"
