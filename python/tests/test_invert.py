"""qxem.invert: synthetic surveys made with the forward model, and bad input."""

import numpy as np
import pandas as pd
import pytest

import qxem
from qxem._invert import result_columns


def synthetic_survey(seed, stations, layers, noise=0.0):
    """Stations over random earths inside the default bounds, their QX-71
    readings (with Gaussian noise of that relative size), and the truth."""
    rng = np.random.default_rng(seed)
    conductivity = 10 ** rng.uniform(0.3, 2.3, (stations, layers))
    thickness = 10 ** rng.uniform(0.2, 1.0, (stations, layers - 1))
    depth = np.cumsum(thickness, axis=1)
    survey = qxem.forward(conductivity, depth)
    eca = [c.name for c in qxem.QX71]
    survey[eca] *= 1 + noise * rng.standard_normal((stations, len(eca)))
    survey.insert(0, "x", np.arange(stations) * 2.5)
    survey.insert(1, "line", "L1")
    return survey, conductivity, depth


@pytest.fixture(scope="module")
def two_layer():
    survey, conductivity, depth = synthetic_survey(21, 12, 2)
    return survey, conductivity, depth, qxem.invert(survey, layers=2)


class TestRoundTrip:
    def test_columns(self, two_layer):
        survey, _, _, result = two_layer
        assert list(result.columns) == ["x", "line"] + result_columns(2, blocky=True)
        assert list(result["line"]) == ["L1"] * 12
        assert result.index.equals(survey.index)

    def test_noise_free_readings_give_back_the_earth(self, two_layer):
        _, conductivity, depth, result = two_layer
        assert (result["error"] == "").all()
        assert result["chi2"].max() < 1e-6
        found = result[["layer1", "layer2"]].to_numpy()
        assert np.allclose(found, conductivity, rtol=1e-3)
        assert np.allclose(result[["depth1"]].to_numpy(), depth, rtol=1e-3)

    def test_ranges_hold_the_model(self, two_layer):
        result = two_layer[3]
        for name in ("layer1", "layer2", "depth1"):
            value = result[name]
            assert (result[f"{name}_lo"] <= value).all() and (value <= result[f"{name}_hi"]).all()
            assert (result[f"{name}_min"] <= value * (1 + 1e-9)).all()
            assert (value <= result[f"{name}_max"] * (1 + 1e-9)).all()
        assert (result["doi"] > 0).all()

    def test_a_path_reads_the_file(self, tmp_path, two_layer):
        survey, _, _, result = two_layer
        path = tmp_path / "survey.csv"
        qxem.write_csv(survey.iloc[:3], path)
        pd.testing.assert_frame_equal(qxem.invert(path, layers=2), result.iloc[:3],
                                      check_exact=True)

    def test_threads_change_nothing(self, two_layer):
        survey, _, _, result = two_layer
        pd.testing.assert_frame_equal(qxem.invert(survey.iloc[:4], layers=2, threads=1),
                                      result.iloc[:4], check_exact=True)

    def test_smooth_models(self):
        survey, _, _ = synthetic_survey(8, 2, 2)
        depths = [0.5, 1, 2, 4, 8, 16, 32]
        result = qxem.invert(survey, smooth=True, depths=depths)
        assert list(result.columns) == ["x", "line"] + result_columns(8, blocky=False)
        assert np.array_equal(result.loc[0, [f"depth{k}" for k in range(1, 8)]].to_numpy(float),
                              depths)

    def test_lateral_coupling_evens_out_a_noisy_profile(self):
        survey, _, _ = synthetic_survey(2, 16, 1, noise=0.0)
        rng = np.random.default_rng(4)
        survey = pd.concat([survey.iloc[[0]]] * 16, ignore_index=True)
        eca = [c.name for c in qxem.QX71]
        survey[eca] *= 1 + 0.05 * rng.standard_normal((16, len(eca)))
        alone = qxem.invert(survey, layers=1)["layer1"]
        coupled = qxem.invert(survey, layers=1, lateral=100.0)["layer1"]
        assert np.log(coupled).std() < 0.5 * np.log(alone).std()


class TestEqualToTheCommand:
    @pytest.fixture(scope="class")
    def survey_file(self, tmp_path_factory):
        survey, _, _ = synthetic_survey(3, 4, 2, noise=0.02)
        survey.loc[2, [c.name for c in qxem.QX71]] = np.nan
        path = tmp_path_factory.mktemp("survey") / "survey.csv"
        qxem.write_csv(survey, path)
        return path

    @pytest.mark.parametrize("options, arguments", [
        ({"layers": 2}, ["--layers", "2"]),
        ({"layers": 1, "error": (0.05, 0.5), "bounds": "cond=1:1000"},
         ["--layers", "1", "--error", "0.05,0.5", "--bounds", "cond=1:1000"]),
        ({"smooth": True, "depths": [1, 2, 4, 8]}, ["--smooth", "--depths", "1,2,4,8"]),
        ({"smooth": True, "alpha": 3.0}, ["--smooth", "--alpha", "3"]),
        ({"layers": 1, "lateral": 1.0}, ["--layers", "1", "--lateral", "1"]),
    ], ids=["blocky", "errors-and-bounds", "smooth", "smooth-alpha", "lateral"])
    @pytest.mark.parametrize("suffix", [".csv", ".jsonl"])
    def test_the_same_file(self, run_qxem, tmp_path, survey_file, options, arguments, suffix):
        out = tmp_path / f"command{suffix}"
        status, _, err = run_qxem("invert", survey_file, "-o", out, *arguments)
        assert status == 0, err
        ours = tmp_path / f"ours{suffix}"
        write = qxem.write_jsonl if suffix == ".jsonl" else qxem.write_csv
        write(qxem.invert(survey_file, **options), ours)
        assert ours.read_bytes() == out.read_bytes()


class TestMissingReadings:
    def test_a_station_without_readings_gets_a_reason(self):
        survey, _, _ = synthetic_survey(3, 3, 2)
        eca = [c.name for c in qxem.QX71]
        survey.loc[1, eca] = np.nan
        result = qxem.invert(survey, layers=2)
        assert result.loc[1, "error"] != ""
        assert result.loc[1, "layer1":"doi"].isna().all()
        assert (result.loc[[0, 2], "error"] == "").all()

    def test_some_readings_left_out(self):
        survey, conductivity, _ = synthetic_survey(3, 1, 1)
        survey.loc[0, ["HCP40f400h0", "VCP40f400h0"]] = np.nan
        result = qxem.invert(survey, layers=1)
        assert result.loc[0, "layer1"] == pytest.approx(conductivity[0, 0], rel=1e-4)


class TestBadInput:
    def test_a_cell_that_is_not_a_number_names_row_and_column(self):
        survey, _, _ = synthetic_survey(3, 3, 2)
        survey["HCP20f1600h0"] = survey["HCP20f1600h0"].astype(object)
        survey.loc[2, "HCP20f1600h0"] = "abc"
        with pytest.raises(ValueError, match="row 2: HCP20f1600h0: 'abc' is not a number"):
            qxem.invert(survey)

    def test_a_bad_file_names_line_and_column(self, tmp_path):
        path = tmp_path / "survey.csv"
        path.write_text("x,HCP10f6400h0,VCP10f6400h0\n1,20,30\n2,21,x31\n")
        with pytest.raises(ValueError, match=r'survey.csv:3: VCP10f6400h0: "x31" is not a number'):
            qxem.invert(path)

    # The engine's messages, the command's with the keywords for its options.
    @pytest.mark.parametrize("options, message", [
        ({"layers": 6}, "layers: 6, expected 1 to 5"),
        ({"error": (-0.1, 0.1)}, r"error: a negative error \(-0.1,0.1\)"),
        ({"error": "-0.1,0.1"}, r"error: a negative error \(-0.1,0.1\)"),
        ({"error": (0, 0)}, "error: both errors are zero"),
        ({"error": (float("nan"), 0.1)}, 'error: "nan" is not a number'),
        ({"error": (11, 0.1)}, r"error: 11,0.1 is outside the range the fit is computed right in \(REL 0 to 10, "
                               r"ABS 0 to 1e\+05\)"),
        ({"error": "0.02"}, r"error: give REL,ABS, e.g. 0.02,0.1"),
        ({"bounds": "cond=10:1"}, r"bounds: cond: the bounds are out of order \(10 is not below 1\)"),
        ({"bounds": {"cond": (10, 1)}}, r"bounds: cond: the bounds are out of order \(10 is not below 1\)"),
        ({"bounds": {"depth": (1, 2)}}, r'bounds: unknown bound "depth" \(cond or thick\)'),
        ({"bounds": {"thick": (1e-9, 2)}}, r"bounds: thick: 1e-09:2 is outside the range the fit is computed right in"),
        ({"bounds": "cond"}, r'bounds: "cond" is not NAME=MIN:MAX'),
        ({"fit": "inph"}, 'fit: "inph" is not eca, quad or quad,inph'),
        ({"alpha": -1}, "alpha: -1 is outside 0 to 1e\\+10"),
        ({"lateral": float("nan")}, "lateral: nan is outside 0 to 1e\\+06"),
        ({"starts": 0}, "starts: 0 is not a count from 1 to 1000"),
        ({"starts": 1001}, "starts: 1001 is not a count from 1 to 1000"),
        ({"starts": 2.5}, "starts: 2.5 is not a whole number"),
        ({"threads": 0}, "threads: 0 is not a positive count"),
        ({"transform": "fast"}, "transform"),
        ({"depths": "1,x", "smooth": True}, 'depths: "x" is not a number'),
        ({"depths": [1, 2]}, "depths and alpha go with smooth"),
        ({"error_columns": "maybe"}, 'error_columns: "maybe" is neither use nor ignore'),
        # What is not of the option's kind is refused as a value, not a crash.
        ({"fit": 5}, 'fit: "5" is not eca, quad or quad,inph'),
        ({"error": ("a", 1)}, 'error: "a" is not a number'),
        ({"bounds": {"cond": 5}}, r"bounds: cond: expected \(MIN, MAX\)"),
        ({"bounds": [1, 2]}, "bounds: expected"),
        ({"layers": 2.5}, "layers: 2.5 is not a whole number"),
        ({"posterior": True}, "posterior: True is not a whole number"),
    ])
    def test_options(self, options, message):
        survey, _, _ = synthetic_survey(3, 1, 2)
        with pytest.raises(ValueError, match=message):
            qxem.invert(survey, **options)

    def test_no_coil_columns(self):
        with pytest.raises(ValueError, match="no coil columns"):
            qxem.invert(pd.DataFrame({"x": [1.0]}))


def test_an_interrupt_stops_a_long_run_and_leaves_the_engine_usable(interrupts):
    survey, _, _ = synthetic_survey(6, 1, 2)
    many = pd.concat([survey] * 2000, ignore_index=True)
    with pytest.raises(KeyboardInterrupt):
        with interrupts():
            qxem.invert(many, layers=2, threads=1)
    assert qxem.invert(survey, layers=2)["error"].tolist() == [""]
