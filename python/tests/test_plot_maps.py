"""The field's pictures: maps of qxem grid's rasters and depth slices."""

import subprocess
import sys

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import LogNorm
from matplotlib.figure import Figure

import qxem.plot
from qxem import _plot_maps, _qxem

# Two-layer results on a 4 x 3 grid of stations 10 m apart: the interface at
# 2 m in the west and 6 m in the east; one station without a model.
RESULT = ("station,x,y,layer1,layer2,depth1,doi,chi2,error\n"
          + "".join(f"S{i}{j},{500000 + 10 * i},{5600000 + 10 * j},10,50,{2 if i < 2 else 6},"
                    f"{8 if j else 3},1,\n" for i in range(4) for j in range(3))
          + "Z,500040,5600020,,,,,,no readings\n")


@pytest.fixture
def result_file(tmp_path):
    path = tmp_path / "result.csv"
    path.write_text(RESULT)
    return path


# The slices are the command's grids: the same library, the same cells,
# the same numbers, bit for bit.
def test_slice_grids_what_qxem_grid_grids(tmp_path, result_file, run_qxem):
    fig = qxem.plot.slice(result_file, [1.0, 4.0], cell=2.5, method="linear", max_distance=9)
    assert isinstance(fig, Figure)
    maps = [ax for ax in fig.axes if ax.images]
    assert [ax.get_title() for ax in maps] == ["1 m", "4 m"]
    for ax, depth in zip(maps, ["1", "4"]):
        status, _, err = run_qxem("grid", result_file, "--value", f"cond@{depth}", "--cell", "2.5",
                                  "--method", "linear", "--max-distance", "9", "--crs", "none",
                                  "-o", tmp_path / "g.tif")
        assert status == 0, err
        grid = _qxem.read_geotiff(str(tmp_path / "g.tif"))
        drawn = ax.images[0].get_array()
        np.testing.assert_array_equal(np.ma.filled(drawn, np.nan), grid["values"])
        west, north, cell = grid["west"], grid["north"], grid["cell"]
        rows, columns = grid["values"].shape
        assert tuple(ax.images[0].get_extent()) == (west, west + columns * cell, north - rows * cell, north)
    # One logarithmic colour scale over every map.
    norms = {id(ax.images[0].norm) for ax in maps}
    assert len(norms) == 1 and isinstance(maps[0].images[0].norm, LogNorm)
    assert maps[0].images[0].norm.vmin == 10 and maps[0].images[0].norm.vmax == 50


def test_within_doi_leaves_out_shallow_stations(result_file):
    fig = qxem.plot.slice(result_file, [4.0], cell=10, method="nearest", max_distance=100,
                          within_doi=True)
    values = np.ma.filled(fig.axes[0].images[0].get_array(), np.nan)
    # The southern row (doi 3 m) takes its northern neighbours' values.
    assert values[-1, 0] == 50 and values[-1, 3] == 10


def test_map_of_a_raster(tmp_path, result_file, run_qxem):
    status, _, err = run_qxem("grid", result_file, "--value", "cond@4", "--cell", "2", "--crs",
                              "EPSG:32632", "-o", tmp_path / "c4.tif")
    assert status == 0, err
    fig = Figure()
    ax = fig.add_subplot()
    assert qxem.plot.map(tmp_path / "c4.tif", result_file, ax=ax) is fig
    assert isinstance(ax.images[0].norm, LogNorm)
    assert ax.get_aspect() == 1.0
    assert ax.get_xlabel() == "x, easting (m)" and ax.get_ylabel() == "y, northing (m)"
    assert ax.get_title() == "cond@4"
    colour_bar = [a for a in fig.axes if a is not ax]
    assert colour_bar and colour_bar[0].get_ylabel() == "conductivity at 4 m (mS/m)"
    # The stations as dots, 13 of them; a scale bar labelled in metres.
    dots = [line for line in ax.lines if line.get_marker() == "."]
    assert len(dots) == 1 and len(dots[0].get_xdata()) == 13
    assert any(t.get_text() == "5 m" for t in ax.texts)
    assert any(t.get_text() == "N" for t in ax.texts)


def test_map_of_a_depth_is_linear_in_metres(tmp_path, result_file, run_qxem):
    status, _, err = run_qxem("grid", result_file, "--value", "depth1", "--cell", "5", "--crs",
                              "none", "-o", tmp_path / "d.tif")
    assert status == 0, err
    fig = qxem.plot.map(tmp_path / "d.tif")
    ax = fig.axes[0]
    assert not isinstance(ax.images[0].norm, LogNorm)
    assert fig.axes[1].get_ylabel() == "depth1 (m)"


@pytest.mark.parametrize("kind", ["map", "slice"])
def test_from_the_command_line(tmp_path, result_file, run_qxem, kind):
    status, _, err = run_qxem("grid", result_file, "--value", "doi", "--cell", "2", "--crs", "none",
                              "-o", tmp_path / "doi.tif")
    assert status == 0, err
    args = (["map", tmp_path / "doi.tif", "--stations", result_file] if kind == "map" else
            ["slice", result_file, "--depths", "1,4,7", "--cell", "2"])
    done = subprocess.run([sys.executable, "-m", "qxem.plot", *map(str, args), "-o",
                           str(tmp_path / "p.png")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert matplotlib.image.imread(tmp_path / "p.png").shape[0] > 100


@pytest.mark.parametrize("args, says", [
    (["slice", "RESULT", "--cell", "2"], "slice needs --depths and --cell"),
    (["slice", "RESULT", "--depths", "1,x", "--cell", "2"], "--depths"),
    (["slice", "RESULT", "--depths", "-1", "--cell", "2"], "0 or more"),
    (["slice", "RESULT", "--depths", "1", "--cell", "2", "--method", "kriging"], "kriging"),
    (["map", "RESULT"], "result.csv: "),  # not a raster
])
def test_command_line_mistakes(tmp_path, result_file, args, says):
    args = [str(result_file) if a == "RESULT" else a for a in args]
    done = subprocess.run([sys.executable, "-m", "qxem.plot", *args, "-o", str(tmp_path / "p.png")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert says in done.stderr
    assert not (tmp_path / "p.png").exists()


def _time_lapse_grid():
    """A 4 x 4 grid of stations 2 m apart at two dates: the second layer,
    below 3 m and of its own conductivity at each station, dries by 30 %;
    at the second date the rows come reversed."""
    rows = []
    for t in (1, 2):
        order = range(16) if t == 1 else reversed(range(16))
        for s in order:
            rows.append({"time": t, "station": f"s{s}", "x": 2.0 * (s % 4), "y": 2.0 * (s // 4),
                         "layer1": 20.0, "layer2": (100.0 + 5.0 * s) * (0.7 if t == 2 else 1.0),
                         "depth1": 3.0,
                         "layer1_change_pct": 0.0, "layer2_change_pct": -30.0 if t == 2 else 0.0})
    return pd.DataFrame(rows)


def test_slice_change_is_the_change_at_each_depth_around_zero():
    fig = _plot_maps.slice(_time_lapse_grid(), [1.0, 6.0], cell=1.0, change=True)
    shallow, deep = (a.images[0].get_array() for a in fig.axes[:2])
    np.testing.assert_allclose(np.ma.compressed(shallow), 0.0, atol=1e-9)
    np.testing.assert_allclose(np.ma.compressed(deep), -30.0, rtol=1e-9)
    image = fig.axes[1].images[0]
    assert image.norm.vmin == -image.norm.vmax
    assert image.get_cmap().name == "RdBu"
    first = _plot_maps.slice(_time_lapse_grid(), [6.0], cell=1.0, change=True, time=1)
    np.testing.assert_allclose(np.ma.compressed(first.axes[0].images[0].get_array()), 0.0, atol=1e-9)
    with pytest.raises(ValueError, match="change needs a time-lapse result"):
        _plot_maps.slice(_time_lapse_grid().drop(columns=["time"]), [1.0], cell=1.0, change=True)
    with pytest.raises(ValueError, match="time: 7 is not a date"):
        _plot_maps.slice(_time_lapse_grid(), [1.0], cell=1.0, change=True, time=7)
