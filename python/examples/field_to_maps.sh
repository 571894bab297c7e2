#!/bin/sh
# From the example field survey (make_field.py) to its maps: the ECa of one
# coil as measured, the depth of the interface under the channel's fill, and
# the conductivity at three depths on one colour scale, as doc/field_*.png.
# Run from the repository's root once the build is done (make):
#
#     python/examples/field_to_maps.sh
set -eu
qxem=${QXEM:-build/cli/qxem}
work=$(mktemp -d "${TMPDIR:-/tmp}/qxem-field.XXXXXX")
trap 'rm -rf "$work"' EXIT

survey=python/examples/field.csv   # x, y (UTM zone 32N), the QX-71's six ECa readings
"$qxem" invert "$survey" -o "$work/result.csv"
"$qxem" grid "$survey" --value HCP10f6400h0 --cell 2 --max-distance 4 --crs EPSG:32632 \
    -o "$work/eca.tif"
"$qxem" grid "$work/result.csv" --value depth1 --cell 2 --max-distance 4 --method linear \
    --crs EPSG:32632 -o "$work/depth1.tif"
"$qxem" plot map "$work/eca.tif" --stations "$survey" --title "ECa, HCP 10 m" \
    -o doc/field_eca.png
"$qxem" plot map "$work/depth1.tif" --title "Depth of the first interface" \
    -o doc/field_depth1.png
"$qxem" plot slice "$work/result.csv" --depths 1,4,7 --cell 2 --max-distance 4 \
    --title "Conductivity at 1, 4 and 7 m" -o doc/field_slice.png
