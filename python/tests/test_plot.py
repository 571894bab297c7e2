"""The pictures: what each draws, and that it renders."""

import os
import pathlib
import subprocess
import sys

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection, PolyCollection
from matplotlib.colors import LogNorm
from matplotlib.figure import Figure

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


def with_lines(stations=12):
    """profile() as two lines of six stations each."""
    table = profile(stations)
    table.insert(0, "line", [1] * (stations // 2) + [2] * (stations - stations // 2))
    return table


def with_ranges(table, posterior=False):
    """A result with its 1-sigma and equivalence ranges, and optionally the
    posterior's quantiles, about each station's model."""
    table = table.copy()
    for name, factor in (("lo", 0.8), ("hi", 1.25), ("min", 0.5), ("max", 2.0)):
        for column in ("layer1", "layer2", "depth1"):
            table[f"{column}_{name}"] = table[column] * factor
    if posterior:
        for name, factor in (("p05", 0.7), ("p50", 1.05), ("p95", 1.4)):
            for column in ("layer1", "layer2", "depth1"):
                table[f"{column}_{name}"] = table[column] * factor
    return table


def drawn_pixels(fig, artist):
    """The rendered pixels of one artist's box."""
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    box = artist.get_window_extent()
    image = np.asarray(canvas.buffer_rgba())[::-1]  # rows from the bottom up
    return image[int(box.y0) + 1:int(box.y1) - 1, int(box.x0) + 1:int(box.x1) - 1, :3]


def section_axes(fig):
    return [ax for ax in fig.axes if ax.get_ylabel() in ("depth (m)", "elevation (m)")]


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

    def test_depth_to_one_and_a_half_times_the_deepest_doi(self):
        table = profile()
        table.loc[3, "depth1"] = 90.0  # a deep interface does not stretch the axis
        section = plot.section(table).axes[1]
        assert section.get_ylim() == pytest.approx((1.5 * 14.0, 0.0))
        assert plot.section(table, depth_max=7.0).axes[1].get_ylim()[0] == 7.0

    def test_colour_scale_from_the_shown_cells_not_a_pinned_station(self):
        table = profile(40)
        table.loc[9, "layer2"] = 10000.0  # a station pinned at the upper bound
        table.loc[11, "layer1"] = 0.1     # and one at the lower
        fig = plot.section(table)
        norm = fig.axes[1].collections[0].norm
        shown = np.log10(table[["layer1", "layer2"]].dropna().to_numpy().ravel())
        low, high = np.percentile(shown, [2, 98])
        assert np.log10(norm.vmin) == pytest.approx(low)
        assert np.log10(norm.vmax) == pytest.approx(high)
        assert norm.vmax < 200 and norm.vmin > 10
        colourbar = fig.axes[-1]
        fig.canvas.draw()
        labels = [t.get_text() for t in colourbar.get_yticklabels() if t.get_text()]
        # Labelled between the decades: 20 and 50 inside 15-150 mS/m.
        assert len(labels) >= 3 and {"20", "50", "100"} <= set(labels)

    def test_cells_below_the_shown_depth_take_no_part_in_the_scale(self):
        table = profile()
        table["layer3"] = 5000.0
        table["depth2"] = 40.0  # below 1.5 doi: not shown
        table.loc[4, ["layer3", "depth2"]] = np.nan
        norm = plot.section(table).axes[1].collections[0].norm
        assert norm.vmax < 200

    def test_the_below_doi_swatch_is_visible(self):
        fig = plot.section(profile())
        legend = fig.axes[1].get_legend()
        labels = [t.get_text() for t in legend.get_texts()]
        assert "below the depth of investigation" in labels
        swatch = legend.get_patches()[0]
        pixels = drawn_pixels(fig, swatch)
        assert pixels.size and (pixels < 200).any(), "the swatch is drawn, not white on white"

    def test_each_line_is_a_section_of_its_own(self, tmp_path):
        table = with_lines()
        fig = plot.section(table)
        sections = section_axes(fig)
        assert len(sections) == 2
        for ax, rows in zip(sections, (table[table.line == 1], table[table.line == 2])):
            cells = ax.collections[0]
            good = rows.dropna(subset=["layer1"])
            assert np.allclose(cells.get_array(), good[["layer1", "layer2"]].to_numpy().ravel())
            assert ax.get_xlim()[0] < rows.x.min() and ax.get_xlim()[1] > rows.x.max()
        # One colour scale for both.
        assert sections[0].collections[0].norm is sections[1].collections[0].norm
        rendered(fig, tmp_path)

    @pytest.mark.parametrize("line", [2, "2", 2.0])
    def test_one_line_by_its_label(self, line):
        fig = plot.section(with_lines(), line=line)
        (ax,) = section_axes(fig)
        assert len(ax.collections[0].get_array()) == 6 * 2
        assert fig._suptitle.get_text() == "Conductivity section along line 2"

    def test_a_line_that_is_not_there(self):
        with pytest.raises(ValueError, match=r"line: 3 is not a line of the result \(its lines: 1, 2\)"):
            plot.section(with_lines(), line=3)
        with pytest.raises(ValueError, match="no line column"):
            plot.section(profile(), line=1)

    def test_into_a_given_axes(self):
        fig = Figure()
        ax = fig.subplots()
        assert plot.section(profile(), ax=ax) is fig
        assert ax.get_ylabel() == "depth (m)" and len(ax.collections[0].get_array()) == 22
        with pytest.raises(ValueError, match="give line= to draw one into ax"):
            plot.section(with_lines(), ax=Figure().subplots())

    def test_a_file_with_no_doi_and_no_line(self, tmp_path):
        path = tmp_path / "r.csv"
        path.write_text("line,x,layer1,layer2,depth1,rms_pct,doi,error\n"
                        ",0,20,150,3,1.5,,\n,10,25,150,4,,,\n")
        fig = plot.section(path)
        (ax,) = section_axes(fig)
        assert ax.get_ylim() == pytest.approx((1.25 * 4.0, 0.0))
        assert ax.get_legend() is None
        assert len(ax.collections[0].get_array()) == 4
        assert fig._suptitle.get_text() == "Conductivity section"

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

    def test_the_model_with_its_ranges_and_doi(self, tmp_path):
        models = with_ranges(profile())
        survey = qxem.forward(models[["x", "layer1", "layer2", "depth1"]].drop(index=4))
        fig = plot.sounding(survey.reset_index(drop=True), models.drop(index=4).reset_index(
            drop=True), 2)
        model = fig.axes[1]
        row = models.loc[2]
        boxes = [c for c in model.collections if isinstance(c, PolyCollection)]
        bars = [c for c in model.collections if isinstance(c, LineCollection)]
        # Equivalence and 1-sigma: a box a layer each, a bar at the interface each.
        assert [len(b.get_paths()) for b in boxes] == [2, 2]
        first = boxes[1].get_paths()[0].vertices  # 1-sigma, layer 1
        assert first[:, 0].min() == pytest.approx(row.layer1_lo)
        assert first[:, 0].max() == pytest.approx(row.layer1_hi)
        assert sorted(bars[1].get_segments()[0][:, 1]) == pytest.approx(
            [row.depth1_lo, row.depth1_hi])
        assert model.get_ylim() == pytest.approx((1.5 * row.doi, 0.0))
        labels = [t.get_text() for t in model.get_legend().get_texts()]
        assert labels[:3] == ["model", "equivalent models (chi-squared + 4)", "1-sigma range"]
        assert labels[3].startswith("below the depth of investigation, ")
        fig.canvas.draw()
        ticks = [t.get_text() for t in model.get_xticklabels() if t.get_text()]
        assert len(ticks) >= 3 and all(float(t) > 0 for t in ticks)
        rendered(fig, tmp_path)

    def test_the_posterior_band_and_median(self):
        models = with_ranges(profile(), posterior=True).drop(index=4).reset_index(drop=True)
        survey = qxem.forward(models[["x", "layer1", "layer2", "depth1"]])
        model = plot.sounding(survey, models, 1).axes[1]
        median = [line for line in model.lines if line.get_label() == "posterior median"]
        assert len(median) == 1
        assert sorted(set(median[0].get_xdata())) == pytest.approx(
            sorted([models.loc[1, "layer1_p50"], models.loc[1, "layer2_p50"]]))
        labels = [t.get_text() for t in model.get_legend().get_texts()]
        assert "posterior 5-95 %" in labels and "posterior median" in labels

    def test_into_given_axes(self):
        survey = qxem.forward([20.0, 5.0], [3.0], "HCP1f30000,HCP2f30000,VCP1f30000")
        models = pd.DataFrame({"layer1": [20.0], "layer2": [5.0], "depth1": [3.0]})
        fig = Figure()
        readings, model = fig.subplots(1, 2)
        assert plot.sounding(survey, models, ax=(readings, model)) is fig
        assert len(readings.containers) == 2 and model.get_xlabel() == "conductivity (mS/m)"
        fig = Figure()
        alone = fig.subplots()
        assert plot.sounding(survey, models, ax=alone) is fig and len(fig.axes) == 1

    def test_without_a_model(self, tmp_path):
        survey = qxem.forward([20.0, 5.0], [3.0], "HCP1f30000,HCP2f30000,VCP1f30000")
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

    @pytest.mark.parametrize("layers, station, expected", [
        (20, "A", "Depth sensitivity at station A"),
        (2, "A", "Depth sensitivity at station A\n10 mS/m to 5 m, 50 mS/m below"),
        (2, None, "Depth sensitivity over 10 mS/m to 5 m, 50 mS/m below"),
        (20, None, "Depth sensitivity over a 20-layer earth"),
    ])
    def test_a_title_that_fits(self, layers, station, expected):
        row = {"layer1": 10.0}
        for k in range(2, layers + 1):
            row[f"layer{k}"] = 50.0 + k
            row[f"depth{k - 1}"] = 5.0 * (k - 1)
        if layers == 2:
            row["layer2"] = 50.0
        if station:
            row["station"] = station
        fig = plot.sensitivity(pd.Series(row))
        title = fig._suptitle.get_text()
        assert title == expected
        assert max(len(line) for line in title.split("\n")) <= 70

    def test_into_a_given_axes(self):
        fig = Figure()
        ax = fig.subplots()
        assert plot.sensitivity([10.0, 50.0], [5.0], qxem.QX71, ax=ax) is fig
        assert len(ax.lines) >= 6 and ax.get_title()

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
            plot.sensitivity_curves([0.0, 10.0], [2.0], "HCP1f30000")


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

    def test_each_line_or_one_from_the_command_line(self, tmp_path):
        result = tmp_path / "result.csv"
        qxem.write_csv(with_lines(), result)
        for extra in ([], ["--line", "2"]):
            done = self.run("section", result, *extra, "-o", tmp_path / "s.png")
            assert done.returncode == 0, done.stderr
        done = self.run("section", result, "--line", "7", "-o", tmp_path / "t.png")
        assert done.returncode == 2 and "line: 7 is not a line" in done.stderr

    def test_bad_output_name_and_bad_file(self, tmp_path):
        assert self.run("section", tmp_path / "r.csv", "-o", tmp_path / "s.gif").returncode == 2
        (tmp_path / "r.csv").write_text("x,layer1\n1,abc\n")
        done = self.run("section", tmp_path / "r.csv", "-o", tmp_path / "s.png")
        assert done.returncode == 2 and "layer1" in done.stderr
        assert not (tmp_path / "s.png").exists()


class TestQxemPlot:
    """qxem plot: the same pictures from the command, by Debian's Python."""

    def run(self, qxem_binary, *args, env=None):
        return subprocess.run([qxem_binary, "plot", *map(str, args)], capture_output=True,
                              text=True, timeout=120, env=env)

    def test_draws_each_picture(self, qxem_binary, tmp_path):
        result = tmp_path / "result.csv"
        table = profile()
        qxem.write_csv(table, result)
        survey = tmp_path / "survey.csv"
        qxem.write_csv(qxem.forward(table[["x", "layer1", "layer2", "depth1"]].iloc[:2]), survey)
        # The package is found beside the program, whatever PYTHONPATH says.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        for args in (["section", result], ["sensitivity", result, "--row", "1"],
                     ["-o", tmp_path / "first.png", "sounding", survey, result]):
            output = [] if "-o" in args else ["-o", tmp_path / f"{args[0]}.png"]
            done = self.run(qxem_binary, *args, *output, env=env)
            assert done.returncode == 0, done.stderr
        for name in ("section", "sensitivity", "first"):
            assert (tmp_path / f"{name}.png").read_bytes()[:4] == b"\x89PNG"

    def test_help_and_mistakes_are_the_pictures_own(self, qxem_binary, tmp_path):
        done = self.run(qxem_binary, "--help")
        assert done.returncode == 0 and done.stdout.startswith("usage: qxem plot")
        # Any picture name reaches the pictures, which say what they draw.
        done = self.run(qxem_binary, "nothing", tmp_path / "r.csv", "-o", tmp_path / "x.png")
        assert done.returncode == 2 and "qxem plot: error: argument kind" in done.stderr
        done = self.run(qxem_binary, "section", tmp_path / "missing.csv", "-o",
                        tmp_path / "x.png")
        assert done.returncode == 2 and "missing.csv" in done.stderr

    def test_without_matplotlib_one_line_names_the_package(self, qxem_binary, tmp_path):
        fake = tmp_path / "fake" / "matplotlib"
        fake.mkdir(parents=True)
        (fake / "__init__.py").write_text(
            "raise ModuleNotFoundError(\"No module named 'matplotlib'\", name='matplotlib')\n")
        env = dict(os.environ, PYTHONPATH=str(tmp_path / "fake") + os.pathsep +
                   os.environ.get("PYTHONPATH", ""))
        result = tmp_path / "result.csv"
        qxem.write_csv(profile(), result)
        done = self.run(qxem_binary, "section", result, "-o", tmp_path / "s.png", env=env)
        assert done.returncode == 1
        assert done.stderr.count("\n") == 1 and "python3-matplotlib" in done.stderr
        assert done.stderr.startswith("qxem plot: ")
        assert not (tmp_path / "s.png").exists()


def _time_lapse_result():
    """A time-lapse result of 6 stations on a line at two dates: the
    second layer dries by 30 % at the second date."""
    rows = []
    for t in (1, 2):
        for s in range(6):
            rows.append({"time": t, "station": s + 1, "x": 2.0 * s, "y": 0.0, "layer1": 20.0,
                         "layer2": 100.0 * (0.7 if t == 2 else 1.0), "depth1": 3.0, "doi": 8.0,
                         "rms_pct": 1.0, "layer1_change_pct": 0.0,
                         "layer2_change_pct": -30.0 if t == 2 else 0.0})
    return pd.DataFrame(rows)


def test_section_change_is_a_diverging_scale_around_zero():
    fig = plot.section(_time_lapse_result(), change=True)
    mesh = fig.axes[1].collections[0]
    np.testing.assert_array_equal(np.sort(np.unique(mesh.get_array())), [-30.0, 0.0])
    assert mesh.norm.vmin == -mesh.norm.vmax == -30.0
    assert mesh.get_cmap().name == "RdBu"
    assert fig.axes[-1].get_ylabel() == "change from the first date (%)"
    first = plot.section(_time_lapse_result().astype({"time": float}), change=True, time="1")
    np.testing.assert_array_equal(np.unique(first.axes[1].collections[0].get_array()), [0.0])


@pytest.mark.parametrize("call, message", [
    (lambda r: plot.section(r.drop(columns=["layer1_change_pct"]), change=True),
     "change needs a time-lapse result"),
    (lambda r: plot.section(r, change=True, time=5), "time: 5 is not a date"),
    (lambda r: plot.section(r, time=1), "time goes with change"),
])
def test_section_change_refuses(call, message):
    with pytest.raises(ValueError, match=message):
        call(_time_lapse_result())


def test_plot_section_change_on_the_command_line(tmp_path):
    source = tmp_path / "tl.csv"
    _time_lapse_result().to_csv(source, index=False)
    picture = tmp_path / "change.png"
    assert plot.main(["section", str(source), "--change", "-o", str(picture)]) == 0
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
