"""The README's example, run as a user would from a copy of the repository."""

import os
import pathlib
import shutil
import subprocess
import sys

import matplotlib.image

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def test_profile_to_section(tmp_path):
    (tmp_path / "python" / "examples").mkdir(parents=True)
    (tmp_path / "doc").mkdir()
    shutil.copy(EXAMPLES / "profile.csv", tmp_path / "python" / "examples")
    done = subprocess.run([sys.executable, EXAMPLES / "profile_to_section.py"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]
    picture = matplotlib.image.imread(tmp_path / "doc" / "section.png")
    assert picture.shape[:2] == (500, 1000)
