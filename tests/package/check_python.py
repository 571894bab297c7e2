"""The Python package as the Debian package installs it: imported from the
unpacked tree, its version, and readings equal to those of the packaged
qxem command for the same models."""
import csv
import importlib
import os
import sys

site, version, models_path, readings_path = sys.argv[1:]

import qxem  # noqa: E402  (after the arguments, for a clear usage failure)

here = os.path.realpath(site)
for module in (qxem, importlib.import_module("qxem._qxem")):
    path = os.path.realpath(module.__file__)
    assert path.startswith(here + os.sep), f"{module.__name__} comes from {path}, not {here}"
assert qxem.__version__ == version, f"qxem.__version__ is {qxem.__version__!r}, not {version!r}"

with open(readings_path, newline="") as f:
    readings = list(csv.DictReader(f))

got = qxem.forward(qxem.read_models(models_path), coils=qxem.QX71)
assert len(got) == len(readings), (len(got), len(readings))
assert list(got.columns) == list(readings[0]), (list(got.columns), list(readings[0]))
for (_, row), expected in zip(got.iterrows(), readings):
    assert str(row["station"]) == expected["station"], (row["station"], expected["station"])
    for column in expected:
        if column in ("station", "x"):
            continue
        have, want = float(row[column]), float(expected[column])
        assert have == want, (
            f"station {expected['station']}: {column} is {have!r} from Python, {want!r} from qxem")
print(f"qxem {qxem.__version__} from {os.path.dirname(qxem.__file__)}")
