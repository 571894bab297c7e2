"""The README's example, run as a user would: it writes into the directory
it is run from and nowhere else."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import matplotlib.image
import pandas

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "python" / "examples"


def files_under(path):
    return sorted(p.relative_to(path) for p in path.rglob("*") if p.is_file())


def run(args, cwd):
    done = subprocess.run([sys.executable, *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]


def test_profile_to_section_writes_into_the_current_directory(tmp_path):
    before = files_under(EXAMPLES)
    run([EXAMPLES / "profile_to_section.py"], tmp_path)
    assert files_under(tmp_path) == [pathlib.Path("section.png")]
    assert matplotlib.image.imread(tmp_path / "section.png").shape[:2] == (500, 1000)
    assert files_under(EXAMPLES) == before


def test_profile_to_section_writes_where_it_is_told(tmp_path):
    (tmp_path / "run").mkdir()
    run([EXAMPLES / "profile_to_section.py", tmp_path / "s.png"], tmp_path / "run")
    assert files_under(tmp_path) == [pathlib.Path("s.png")]


def test_the_readmes_snippet_writes_into_the_current_directory(tmp_path):
    readme = (ROOT / "README.md").read_text()
    snippet = re.search(r"```python\n(.*?)```", readme, re.DOTALL).group(1)
    (tmp_path / "python" / "examples").mkdir(parents=True)
    shutil.copy(EXAMPLES / "profile.csv", tmp_path / "python" / "examples")
    (tmp_path / "snippet.py").write_text(snippet)
    run([tmp_path / "snippet.py"], tmp_path)
    assert files_under(tmp_path) == sorted(
        pathlib.Path(p) for p in ("python/examples/profile.csv", "section.png", "snippet.py"))


def test_the_field_day_from_the_readme_in_three_commands(tmp_path):
    """The README's three commands on the hand-written field file: cleaned,
    inverted and drawn, into the current directory."""
    readme = (ROOT / "README.md").read_text()
    block = re.search(r"```sh\n(qxem clean python/examples/field_day\.csv.*?)```", readme, re.DOTALL).group(1)
    commands = [line.split() for line in block.strip().splitlines()]
    assert [c[:2] for c in commands] == [["qxem", "clean"], ["qxem", "invert"], ["qxem", "plot"]]
    (tmp_path / "python" / "examples").mkdir(parents=True)
    shutil.copy(EXAMPLES / "field_day.csv", tmp_path / "python" / "examples")
    for command in commands:
        done = subprocess.run([os.environ["QXEM_BINARY"], *command[1:]], cwd=tmp_path, capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
    clean = (tmp_path / "clean.csv").read_text().splitlines()
    assert clean[0] == "# crs=EPSG:32630"
    assert len(clean) == 2 + 1 + 45   # comments, header, the stations without the three base visits
    # The inversion's result keeps the survey's CRS on its first line.
    assert (tmp_path / "models.csv").read_text().splitlines()[0] == "# crs=EPSG:32630"
    models = pandas.read_csv(tmp_path / "models.csv", comment="#")
    assert sorted(models["line"].unique()) == [1, 2, 3]
    assert models["error"].isna().all()
    assert matplotlib.image.imread(tmp_path / "field_sections.png").shape[0] > 500
