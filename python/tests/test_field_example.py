"""The README's field example, run as a user would from a copy of the
repository: its commands draw the three pictures."""

import os
import pathlib
import shutil
import subprocess

import matplotlib.image

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_field_to_maps(tmp_path, qxem_binary):
    (tmp_path / "python" / "examples").mkdir(parents=True)
    (tmp_path / "doc").mkdir()
    for name in ("field.csv", "field_to_maps.sh"):
        shutil.copy(ROOT / "python" / "examples" / name, tmp_path / "python" / "examples")
    done = subprocess.run(["sh", "python/examples/field_to_maps.sh"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, QXEM=qxem_binary))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == ""
    for name, width in (("field_eca.png", 700), ("field_depth1.png", 700), ("field_slice.png", 1600)):
        picture = matplotlib.image.imread(tmp_path / "doc" / name)
        assert picture.shape[1] == width, name
    # Nothing left beside the pictures.
    assert sorted(p.name for p in (tmp_path / "doc").iterdir()) == [
        "field_depth1.png", "field_eca.png", "field_slice.png"]
