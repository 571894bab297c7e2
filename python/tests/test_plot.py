"""The pictures: what each draws, and that it renders."""

import subprocess
import sys

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import PolyCollection
from matplotlib.colors import LogNorm

import qxem
from qxem import plot


def rendered(fig, tmp_path, name="picture.png"):
    """Saves the figure as PNG and returns the image's pixels."""
    path = tmp_path / name
    fig.savefig(path)
    return matplotlib.image.imread(path)


def profile(stations=12, elevation=False):
    """A hand-made inversion result: two layers along x, one station failed."""
    x = np.arange(stations) * 10.0
    table = pd.DataFrame({
        "x": x,
        "layer1": 20 + 5 * np.sin(x / 30), "layer2": np.full(stations, 150.0),
        "depth1": 3 + np.cos(x / 40),
        "chi2": np.ones(stations), "rms_pct": np.linspace(1, 3, stations),
        "doi": np.linspace(8, 14, stations), "error": [""] * stations})
    table.loc[4, ["layer1", "layer2", "depth1", "chi2", "rms_pct", "doi"]] = np.nan
    table.loc[4, "error"] = "no finite reading"
    if elevation:
        table.insert(1, "elevation", 100 + x / 20)
    return table


class TestSection:
    def test_cells_colours_and_labels(self, tmp_path):
        table = profile()
        fig = plot.section(table)
        misfit, section = fig.axes[:2]
        cells = [c for c in section.collections if isinstance(c, PolyCollection)]
        colours = cells[0].get_array()
        # One cell per station with a model and layer, coloured by its value.
        assert len(colours) == 11 * 2
        assert isinstance(cells[0].norm, LogNorm)
        good = table.drop(index=4)
        assert np.allclose(colours.reshape(11, 2), good[["layer1", "layer2"]].to_numpy())
        # Faded below each station's depth of investigation.
        assert len(cells[1].get_paths()) == 11
        assert section.get_ylabel() == "depth (m)" and section.get_xlabel() == "x (m)"
        low, high = section.get_ylim()
        assert low > high == 0.0, "depth grows downwards"
        assert misfit.get_ylabel() == "RMS misfit (%)"
        assert len(misfit.lines[0].get_xdata()) == 12
        assert fig.axes[2].get_ylabel() == "conductivity (mS/m)"
        assert fig._suptitle.get_text()
        assert rendered(fig, tmp_path).shape[:2] == (500, 1000)

    def test_elevation_puts_the_cells_under_the_ground(self):
        table = profile(elevation=True)
        section = plot.section(table).axes[1]
        assert section.get_ylabel() == "elevation (m)"
        first = section.collections[0].get_paths()[0].vertices
        # The top cell of the first station starts at its elevation.
        assert first[:, 1].max() == pytest.approx(100.0)
        assert first[:, 1].min() == pytest.approx(100.0 - table.loc[0, "depth1"])

    def test_nothing_to_draw(self):
        table = profile(stations=1)
        table.loc[0, ["layer1", "layer2"]] = np.nan
        with pytest.raises(ValueError, match="no station has a model"):
            plot.section(table)


class TestSounding:
    def test_observed_fitted_and_model(self, tmp_path):
        models = profile()
        survey = qxem.forward(models[["x", "layer1", "layer2", "depth1"]].drop(index=4))
        survey = survey.reset_index(drop=True)
        fig = plot.sounding(survey, models.drop(index=4), 2)
        readings, model = fig.axes
        # Observed: one error-bar series per orientation, three spacings each.
        assert len(readings.containers) == 2
        assert [len(c.lines[0].get_xdata()) for c in readings.containers] == [3, 3]
        fitted = [line for line in readings.lines if line.get_label().endswith("model")]
        assert [line.get_label() for line in fitted] == ["HCP model", "VCP model"]
        # The fitted model is the true one: its lines pass through the points.
        for line, container in zip(fitted, readings.containers):
            assert np.allclose(line.get_ydata(), container.lines[0].get_ydata())
        assert readings.get_xlabel() == "coil spacing (m)"
        assert readings.get_ylabel() == "apparent conductivity ECa (mS/m)"
        assert len(model.lines) == 1
        assert model.get_xlabel() == "conductivity (mS/m)" and model.get_ylabel() == "depth (m)"
        steps = model.lines[0]
        assert set(steps.get_xdata()) == {models.loc[2, "layer1"], 150.0}
        rendered(fig, tmp_path)

    def test_without_a_model(self, tmp_path):
        survey = qxem.forward([20.0, 5.0], [3.0], "HCP1,HCP2,VCP1")
        fig = plot.sounding(survey)
        assert len(fig.axes[0].containers) == 2
        assert not [line for line in fig.axes[0].lines if line.get_label().endswith("model")]
        rendered(fig, tmp_path)

    def test_station_out_of_range(self):
        with pytest.raises(ValueError, match="station: 3"):
            plot.sounding(qxem.forward([20.0]), station=3)


class TestSensitivity:
    @pytest.mark.parametrize("orientation, expected", [
        # The low-induction sensitivities of a coil pair over a half-space,
        # per metre at depth z for spacing s.
        ("HCP", lambda z, s: 4 * (z / s) / (4 * (z / s) ** 2 + 1) ** 1.5 / s),
        ("VCP", lambda z, s: (2 - 4 * (z / s) / np.sqrt(4 * (z / s) ** 2 + 1)) / s),
    ])
    def test_low_induction_limit(self, orientation, expected):
        coil = qxem.Coil(orientation, 10.0, 100.0)
        curves = plot.sensitivity_curves([1.0], [], [coil], depth_max=30.0, layers=60)
        z = curves.index.to_numpy()
        peak = np.abs(expected(z, 10.0)).max()
        assert np.abs(curves[coil.name] - expected(z, 10.0)).max() < 0.01 * peak

    def test_one_curve_per_coil(self, tmp_path):
        fig = plot.sensitivity([10.0, 50.0], [5.0], qxem.QX71)
        ax = fig.axes[0]
        curves = [line for line in ax.lines if line.get_label() in {c.name for c in qxem.QX71}]
        assert len(curves) == 6
        assert ax.get_ylabel() == "depth (m)" and "(1/m)" in ax.get_xlabel()
        assert ax.get_ylim()[0] > ax.get_ylim()[1]
        rendered(fig, tmp_path)

    def test_thin_layers_by_default_and_their_limit(self):
        curves = plot.sensitivity_curves([10.0, 50.0], [5.0], "HCP10f6400h0")
        assert len(curves) == 63
        # Down to twice the spacing, 20 m.
        assert 19.5 < curves.index[-1] < 20.0
        for layers in (0, 64):
            with pytest.raises(ValueError, match=f"layers: {layers}, expected 1 to 63"):
                plot.sensitivity_curves([10.0], [], "HCP10f6400h0", layers=layers)

    def test_needs_a_conducting_earth(self):
        with pytest.raises(ValueError, match="positive conductivities"):
            plot.sensitivity_curves([0.0, 10.0], [2.0], "HCP1")


class TestCommandLine:
    def run(self, *args):
        return subprocess.run([sys.executable, "-m", "qxem.plot", *map(str, args)],
                              capture_output=True, text=True, timeout=120)

    @pytest.mark.parametrize("kind, output", [("section", "s.svg"), ("sensitivity", "s.png"),
                                              ("sounding", "s.png")])
    def test_writes_the_picture(self, tmp_path, kind, output):
        result = tmp_path / "result.csv"
        table = profile()
        qxem.write_csv(table, result)
        files = [result]
        if kind == "sounding":
            survey = tmp_path / "survey.csv"
            qxem.write_csv(qxem.forward(table[["x", "layer1", "layer2", "depth1"]].iloc[:2]),
                           survey)
            files = [survey, result]
        done = self.run(kind, *files, "-o", tmp_path / output)
        assert done.returncode == 0, done.stderr
        head = (tmp_path / output).read_bytes()[:100]
        assert head.startswith(b"\x89PNG") if output.endswith(".png") else b"<svg" in head or \
            b"<?xml" in head

    def test_bad_output_name_and_bad_file(self, tmp_path):
        assert self.run("section", tmp_path / "r.csv", "-o", tmp_path / "s.gif").returncode == 2
        (tmp_path / "r.csv").write_text("x,layer1\n1,abc\n")
        done = self.run("section", tmp_path / "r.csv", "-o", tmp_path / "s.png")
        assert done.returncode == 2 and "layer1" in done.stderr
        assert not (tmp_path / "s.png").exists()
