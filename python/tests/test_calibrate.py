"""qxem.calibrate and qxem.apply_calibration against the command."""

import warnings

import numpy as np
import pandas as pd
import pytest

import qxem


@pytest.fixture
def line(tmp_path, run_qxem):
    """A calibration line of 12 two-layer earths, the survey read by coils
    with a gain and an offset each and 2 % noise, and its reference."""
    rng = np.random.default_rng(5)
    models = pd.DataFrame({"station": [f"S{i}" for i in range(12)], "x": 5.0 * np.arange(12), "y": 0.0,
                           "layer1": rng.uniform(5, 80, 12), "layer2": rng.uniform(5, 80, 12),
                           "depth1": rng.uniform(0.5, 6, 12)})
    reference = tmp_path / "reference.csv"
    qxem.write_csv(models, reference)
    status, _, err = run_qxem("forward", reference, "-o", tmp_path / "true.csv")
    assert status == 0, err
    true = pd.read_csv(tmp_path / "true.csv", float_precision="round_trip")
    survey = true[["station", "x", "y"]].copy()
    for k, coil in enumerate(["HCP10f6400h0", "VCP10f6400h0", "HCP20f1600h0"]):
        read = (0.9 + 0.05 * k) * true[coil] + (k - 1.0)
        survey[coil] = read * (1 + 0.02 * rng.standard_normal(len(read)))
    path = tmp_path / "survey.csv"
    qxem.write_csv(survey, path)
    return path, reference, tmp_path


@pytest.mark.parametrize("options, flags", [
    ({}, []),
    ({"offset_only": True}, ["--offset-only"]),
    ({"match_distance": 1.0, "error": (0.05, 0.2)}, ["--match-distance", "1", "--error", "0.05,0.2"]),
])
def test_equals_the_command_bit_for_bit(line, run_qxem, options, flags):
    survey, reference, tmp = line
    status, _, err = run_qxem("calibrate", survey, "--against", reference, "-o", tmp / "calib.csv", *flags)
    assert status == 0, err
    command = pd.read_csv(tmp / "calib.csv", float_precision="round_trip")
    frame = qxem.calibrate(survey, reference, **options)
    # The file's a = 1 and a_se = 0 of --offset-only read back as integers.
    command = command.astype({"a": np.float64, "a_se": np.float64})
    pd.testing.assert_frame_equal(frame, command, check_exact=True)
    # The survey and the reference as DataFrames give the same table.
    again = qxem.calibrate(qxem.read_survey(survey), pd.read_csv(reference, float_precision="round_trip"), **options)
    pd.testing.assert_frame_equal(again, command, check_exact=True)


def test_an_instruments_own_names_are_renamed_as_the_command_renames_them(line, run_qxem):
    """The survey as an instrument names its columns, semicolons and
    decimal commas; the station column with a capital."""
    survey, reference, tmp = line
    own = {"station": "Station", "HCP10f6400h0": "C1 [mS/m]", "VCP10f6400h0": "C2 [mS/m]",
           "HCP20f1600h0": "C3 [mS/m]"}
    rename = "C1 [mS/m]=HCP10,C2 [mS/m]=VCP10,C3 [mS/m]=HCP20"
    text = survey.read_text().splitlines()
    header = ";".join(own.get(name, name) for name in text[0].split(","))
    rows = [";".join(cell.replace(".", ",") for cell in row.split(",")) for row in text[1:]]
    exported = tmp / "export.csv"
    exported.write_text("\n".join([header] + rows) + "\n")
    status, out, err = run_qxem("calibrate", exported, "--against", reference, "--instrument", "qx71",
                                "--rename", rename)
    assert status == 0, err
    # The same table as from the survey in the toolkit's own names.
    assert out == run_qxem("calibrate", survey, "--against", reference)[1]
    (tmp / "expected.csv").write_text(out)
    frame = qxem.calibrate(exported, reference, instrument="qx71", rename=rename)
    command = pd.read_csv(tmp / "expected.csv", float_precision="round_trip")
    pd.testing.assert_frame_equal(frame, command, check_exact=True)
    applied = qxem.apply_calibration(exported, frame, instrument="qx71", rename=rename)
    assert list(applied.columns) == ["Station", "x", "y", "HCP10f6400h0", "VCP10f6400h0", "HCP20f1600h0"]
    pd.testing.assert_frame_equal(applied.drop(columns=["Station"]),
                                  qxem.apply_calibration(survey, frame).drop(columns=["station"]), check_exact=True)
    with pytest.raises(ValueError, match=r"export.csv: rename: no column \"C9\" to rename$"):
        qxem.calibrate(exported, reference, instrument="qx71", rename="C9=HCP40")


def test_points_are_the_line_the_fit_went_through(line):
    survey, reference, _ = line
    frame, points = qxem.calibrate(survey, reference, points=True)
    read = qxem.read_survey(survey)
    true = pd.read_csv(survey.parent / "true.csv", float_precision="round_trip")
    np.testing.assert_array_equal(points["row"], np.arange(12))
    for coil, a, b in zip(frame["coil"], frame["a"], frame["b"]):
        np.testing.assert_array_equal(points[coil + "_read"], read[coil])
        # The reference is the survey's own earths: what the coils should read is qxem forward's.
        np.testing.assert_array_equal(points[coil + "_true"], true[coil])
        residual = points[coil + "_true"] - (a * points[coil + "_read"] + b)
        assert np.all(np.abs(residual) < 0.1 * points[coil + "_true"])


def test_applied_equals_the_command(line, run_qxem):
    survey, reference, tmp = line
    calibration = qxem.calibrate(survey, reference)
    qxem.write_csv(calibration, tmp / "calib.csv")
    status, out, err = run_qxem("calibrate", "--apply", tmp / "calib.csv", survey, "-o", tmp / "applied.csv")
    assert status == 0, err
    applied = qxem.apply_calibration(survey, calibration)
    pd.testing.assert_frame_equal(applied, qxem.read_survey(tmp / "applied.csv"), check_exact=True)
    # Fitted again, the calibrated survey needs next to no more calibration (the
    # errors, relative to the readings, weigh the stations a little differently).
    refit = qxem.calibrate(applied, reference)
    np.testing.assert_allclose(refit["a"], 1.0, atol=1e-3)
    np.testing.assert_allclose(refit["b"], 0.0, atol=0.05)


def test_a_shallow_reference_warns(tmp_path):
    survey = pd.DataFrame({"station": ["A", "B", "C"], "HCP10f6400h0": [20.0, 30.0, 12.0]})
    reference = pd.DataFrame({"station": ["A", "B", "C"], "d0.5": [15, 22, 9], "d1": [20, 30, 12]})
    with pytest.warns(UserWarning, match=r"reaches only 1 m.*HCP10f6400h0 \(15.9 m\)"):
        qxem.calibrate(survey, reference)
    deep = reference.assign(d30=[25, 40, 14])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qxem.calibrate(survey, deep)


@pytest.mark.parametrize("reference, options, message", [
    ({"station": ["A", "Z"], "layer1": [10, 20]}, {}, r'reference:3: station "Z" is not in survey'),
    ({"station": ["A"], "layer1": [10]}, {}, "2 are needed to fit a and b"),
    ({"station": ["A", "B"], "x": [0, 50], "y": [0, 0], "layer1": [10, 20]}, {"match_distance": 2},
     "reference:3: no survey station within 2 m of x 50, y 0"),
    ({"station": ["A", "B"], "rho": [1, 2]}, {}, "no reference model"),
])
def test_bad_input_raises(reference, options, message):
    survey = pd.DataFrame({"station": ["A", "B"], "x": [0.0, 5.0], "y": [0.0, 0.0],
                           "HCP10f6400h0": [20.0, 30.0]})
    with pytest.raises(ValueError, match=message):
        qxem.calibrate(survey, pd.DataFrame(reference), **options)


def test_applying_a_coil_the_survey_lacks_raises():
    survey = pd.DataFrame({"HCP10f6400h0": [20.0]})
    calibration = pd.DataFrame({"coil": ["VCP10f6400h0"], "a": [1.1], "b": [0.5]})
    with pytest.raises(ValueError, match="no ECa column of coil VCP10f6400h0"):
        qxem.apply_calibration(survey, calibration)


def test_the_readme_example_recovers_its_coils_gains_and_offsets():
    examples = __import__("pathlib").Path(__file__).resolve().parents[1] / "examples"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        frame = qxem.calibrate(examples / "calibration_survey.csv", examples / "calibration_reference.csv")
    # As make_calibration.py reads the coils: gain g and offset o, undone by a = 1/g, b = -o/g.
    gain = np.array([1.06, 0.95, 1.10, 0.97, 1.04, 0.92])
    offset = np.array([-1.5, 2.0, 0.8, -2.5, 3.0, -0.6])
    assert list(frame["coil"]) == [c.name for c in qxem.QX71]
    assert np.all(np.abs(frame["a"] - 1 / gain) < 3 * frame["a_se"])
    assert np.all(np.abs(frame["b"] + offset / gain) < 3 * frame["b_se"])


@pytest.mark.parametrize("survey, reference, options, message", [
    ({"x": [0.0, 5.0], "y": [0.0, 0.0], "HCP10f6400h0": [20.0, 30.0]}, {"station": ["A", "B"], "layer1": [10, 20]}, {},
     "survey: no station column to match the stations by (or give match_distance=M to match them by x and y)"),
    ({"station": ["A", "B"], "x": [0.0, 5.0], "y": [0.0, 0.0], "HCP10f6400h0": [20.0, 30.0]},
     {"station": ["A", "B"], "x": [0, 5], "y": [0, 0], "layer1": [10, 20]}, {"match_distance": 0},
     "match_distance: must be a positive number of metres"),
    ({"station": ["A", "B"], "HCP10f6400h0": [20.0, 30.0]}, {"station": ["A"], "layer1": [10]}, {},
     "reference: the calibration line has 1 station; 2 are needed to fit a and b (1 with offset_only=True)"),
    ({"station": ["A", "B"], "HCP10f6400h0": [20.0, 20.0]}, {"station": ["A", "B"], "layer1": [10, 20]}, {},
     "HCP10f6400h0: the readings do not vary over the line, so a gain cannot be fitted (offset_only=True fits "
     "b alone)"),
])
def test_faults_name_pythons_options(survey, reference, options, message):
    with pytest.raises(ValueError) as caught:
        qxem.calibrate(pd.DataFrame(survey), pd.DataFrame(reference), **options)
    assert str(caught.value) == message
