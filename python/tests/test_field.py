"""A field coupled to its spatial neighbours: qxem.invert equal to the
command, qxem.dask.invert equal to qxem.invert bit for bit whatever the
partitions and the scheduler, lines never coupled."""

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster

import qxem
import qxem.dask


def field(seed, nx, ny, noise=0.02):
    """A grid of stations 2 m apart over a 2-layer earth that varies in x
    and y, with its QX-71 readings and Gaussian noise."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(2.0 * np.arange(nx), 2.0 * np.arange(ny))
    x, y = x.ravel(), y.ravel()
    conductivity = np.column_stack([40 + 10 * np.sin(x / 9), 5 + 2 * np.cos(y / 7)])
    depth = (2 + 0.1 * x + 0.05 * y)[:, None]
    survey = qxem.forward(conductivity, depth)
    eca = [c.name for c in qxem.QX71]
    survey = survey[eca] * (1 + noise * rng.standard_normal((len(x), len(eca))))
    survey.insert(0, "x", x)
    survey.insert(1, "y", y)
    return survey


@pytest.fixture(scope="module")
def survey():
    return field(4, 9, 7)


@pytest.mark.parametrize("kind", [{"layers": 2}, {"smooth": True, "depths": [1, 3, 9]}])
def test_equal_to_the_command(survey, kind, run_qxem, tmp_path):
    path = tmp_path / "survey.csv"
    qxem.write_csv(survey, path)
    args = ["--smooth", "--depths", "1,3,9"] if "smooth" in kind else ["--layers", "2"]
    status, _, err = run_qxem("invert", path, "--lateral", "2", "--tile", "20", "-o", tmp_path / "out.csv", *args)
    assert status == 0, err
    command = pd.read_csv(tmp_path / "out.csv", float_precision="round_trip", keep_default_na=False)
    result = qxem.invert(qxem.read_survey(path), lateral=2.0, tile=20, **kind)
    for column in command.columns:
        if column == "error":
            assert list(result[column]) == list(command[column])
        else:
            np.testing.assert_array_equal(result[column].to_numpy(np.float64),
                                          command[column].to_numpy(np.float64), err_msg=column)


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


def test_dask_tiles_equal_one_machine(client, survey):
    one = qxem.invert(survey, layers=2, lateral=1.0, tile=16)
    for partitions in (1, 4):
        result = qxem.dask.invert(dd.from_pandas(survey, npartitions=partitions), layers=2,
                                  lateral=1.0, tile=16).compute()
        pd.testing.assert_frame_equal(result, one, check_exact=True)
    # The coupling reaches across partitions: each partition on its own is
    # another answer.
    alone = pd.concat(qxem.invert(part, layers=2, lateral=1.0, tile=16)
                      for part in np.array_split(survey, 4))
    assert not alone["depth1"].equals(one["depth1"])


def test_dask_threads_scheduler_and_smooth(survey):
    one = qxem.invert(survey, smooth=True, depths=[1, 3, 9], lateral=1.0, tile=30)
    with dask.config.set(scheduler="threads"):
        result = qxem.dask.invert(dd.from_pandas(survey, npartitions=3), smooth=True, depths=[1, 3, 9],
                                  lateral=1.0, tile=30, threads=2).compute()
    pd.testing.assert_frame_equal(result, one, check_exact=True)


def test_file_order_breaks_at_a_new_line(survey):
    lined = survey.copy()
    lined.insert(0, "line", np.where(np.arange(len(survey)) < 30, "A", "B"))
    both = qxem.invert(lined, layers=2, lateral=1.0, neighbours="file")
    first = qxem.invert(lined.iloc[:30], layers=2, lateral=1.0, neighbours="file")
    second = qxem.invert(lined.iloc[30:], layers=2, lateral=1.0, neighbours="file")
    pd.testing.assert_frame_equal(both, pd.concat([first, second]), check_exact=True)


@pytest.mark.parametrize("options, message", [
    ({"lateral": 1.0, "neighbours": "spatial"}, "no x and y"),
    ({"neighbours": "spatial"}, "go with lateral"),
    ({"lateral": 1.0, "neighbours": "file", "max_edge": 4}, "max_edge goes with spatial"),
    ({"lateral": 1.0, "neighbours": "near"}, "neither file nor spatial"),
])
def test_what_is_refused(survey, options, message):
    table = survey.drop(columns=["y"]) if options.get("neighbours") == "spatial" else survey
    with pytest.raises(ValueError, match=message):
        qxem.invert(table, layers=2, **options)
