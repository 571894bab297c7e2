"""qxem.invert(..., posterior=N): the command's numbers, and bad options."""

import numpy as np
import pytest

import qxem
from qxem._invert import result_columns


def survey_of(seed, stations, layers):
    """Stations over random earths with 2 % noise; the second has no readings."""
    rng = np.random.default_rng(seed)
    conductivity = 10 ** rng.uniform(0.3, 2.3, (stations, layers))
    depth = np.cumsum(10 ** rng.uniform(0.2, 1.0, (stations, layers - 1)), axis=1)
    survey = qxem.forward(conductivity, depth)
    eca = [c.name for c in qxem.QX71]
    survey[eca] *= 1 + 0.02 * rng.standard_normal((stations, len(eca)))
    survey.insert(0, "x", np.arange(stations) * 2.5)
    survey.loc[1, eca] = np.nan
    return survey


@pytest.fixture(scope="module")
def survey_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("survey") / "survey.csv"
    qxem.write_csv(survey_of(5, 4, 3), path)
    return path


@pytest.mark.parametrize("options, arguments", [
    ({"layers": 2, "posterior": 500}, ["--layers", "2", "--posterior", "500"]),
    ({"layers": 3, "posterior": 801, "seed": 9, "bounds": "cond=1:300,thick=1:15"},
     ["--layers", "3", "--posterior", "801", "--seed", "9", "--bounds", "cond=1:300,thick=1:15"]),
], ids=["two-layers", "three-layers-seed-bounds"])
@pytest.mark.parametrize("suffix", [".csv", ".jsonl"])
def test_the_same_file_as_the_command(run_qxem, tmp_path, survey_file, options, arguments, suffix):
    out = tmp_path / f"command{suffix}"
    status, _, err = run_qxem("invert", survey_file, "-o", out, *arguments)
    assert status == 0, err
    ours = tmp_path / f"ours{suffix}"
    write = qxem.write_jsonl if suffix == ".jsonl" else qxem.write_csv
    write(qxem.invert(survey_file, **options), ours)
    assert ours.read_bytes() == out.read_bytes()


def test_the_quantile_columns_and_threads():
    survey = survey_of(6, 5, 2)
    one = qxem.invert(survey, layers=2, posterior=400, threads=1)
    many = qxem.invert(survey, layers=2, posterior=400, threads=3)
    assert list(one.columns) == ["x"] + result_columns(2, True, True)
    assert one.equals(many)
    assert one.loc[1, "error"] == "no finite reading to fit"
    assert np.isnan(one.loc[1, "rhat"])
    good = one.drop(index=1)
    for name in ("layer1", "layer2", "depth1"):
        assert (good[f"{name}_p05"] <= good[f"{name}_p50"]).all()
        assert (good[f"{name}_p50"] <= good[f"{name}_p95"]).all()
    assert (good["rhat"] > 0.9).all()


@pytest.mark.parametrize("options, message", [
    ({"posterior": 10}, "posterior: 10 is not a count of draws"),
    ({"posterior": 500.5}, "posterior: 500.5"),
    ({"posterior": 500, "smooth": True}, "not with smooth or lateral"),
    ({"posterior": 500, "lateral": 1.0}, "not with smooth or lateral"),
    ({"seed": 3}, "seed goes with posterior"),
    ({"posterior": 500, "seed": -1}, "seed: -1"),
])
def test_bad_options(options, message):
    with pytest.raises(ValueError, match=message):
        qxem.invert(survey_of(3, 2, 2), **options)
