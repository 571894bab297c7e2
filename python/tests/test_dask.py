"""qxem.dask.invert on a cluster of two worker processes."""

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster

import qxem
import qxem.dask
from test_invert import synthetic_survey


@pytest.fixture(scope="module")
def client():
    # Worker processes inherit PYTHONPATH, so they import the same qxem.
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def survey():
    table, _, _ = synthetic_survey(17, 24, 2, noise=0.02)
    table.loc[5, [c.name for c in qxem.QX71]] = np.nan
    return table


def test_equal_to_one_process_row_for_row(client, survey):
    ddf = dd.from_pandas(survey, npartitions=4)
    lazy = qxem.dask.invert(ddf, layers=2)
    assert list(lazy.columns) == list(qxem.invert(survey.iloc[:0], layers=2).columns)
    result = lazy.compute()
    pd.testing.assert_frame_equal(result, qxem.invert(survey, layers=2), check_exact=True)
    # Both workers took part.
    assert len(client.scheduler_info()["workers"]) == 2


def test_lateral_coupling_stays_within_a_partition(client, survey):
    profile = survey.iloc[:8]
    ddf = dd.from_pandas(profile, npartitions=2)
    result = qxem.dask.invert(ddf, layers=1, lateral=1.0).compute()
    halves = [qxem.invert(part, layers=1, lateral=1.0)
              for part in (profile.iloc[:4], profile.iloc[4:])]
    pd.testing.assert_frame_equal(result, pd.concat(halves), check_exact=True)
    whole = qxem.invert(profile, layers=1, lateral=1.0)
    assert not whole["layer1"].equals(result["layer1"])


def test_only_dask_frames():
    with pytest.raises(TypeError, match="dask"):
        qxem.dask.invert(pd.DataFrame({"HCP10": [1.0]}))


def test_a_survey_file_read_by_dask(client, survey, tmp_path):
    path = tmp_path / "survey.csv"
    qxem.write_csv(survey.drop(columns=["line"]), path)
    ddf = dd.read_csv(path, float_precision="round_trip", blocksize=1500)
    assert ddf.npartitions > 1
    result = qxem.dask.invert(ddf, layers=1).compute().reset_index(drop=True)
    pd.testing.assert_frame_equal(result, qxem.invert(path, layers=1), check_exact=True,
                                  check_dtype=False)
