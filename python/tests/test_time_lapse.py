"""qxem.invert(..., time_lapse=True): the command's numbers bit for bit, a
list of surveys one per date, what it refuses."""

import numpy as np
import pandas as pd
import pytest

import qxem


def dated(seed, dry=0.7):
    """A 6 x 5 grid of stations 2 m apart at dates 0 and 1, the second layer
    drying by 1 - dry between them, with 2 % noise."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(2.0 * np.arange(6), 2.0 * np.arange(5))
    x, y = x.ravel(), y.ravel()
    tables = []
    for t, factor in enumerate((1.0, dry)):
        conductivity = np.column_stack([np.full(len(x), 20.0), np.full(len(x), 100.0 * factor)])
        survey = qxem.forward(conductivity, np.full((len(x), 1), 3.0))
        eca = [c.name for c in qxem.QX71]
        survey = survey[eca] * (1 + 0.02 * rng.standard_normal((len(x), len(eca))))
        survey.insert(0, "station", [f"s{i}" for i in range(len(x))])
        survey.insert(1, "x", x)
        survey.insert(2, "y", y)
        tables.append(survey)
    return tables


@pytest.mark.parametrize("args, options", [
    ([], {}),
    (["--lateral", "1", "--gamma", "2"], {"lateral": 1.0, "gamma": 2.0}),
    (["--smooth", "--depths", "1,3,9", "--lateral", "1", "--neighbours", "file"],
     {"smooth": True, "depths": [1, 3, 9], "lateral": 1.0, "neighbours": "file"}),
])
def test_equal_to_the_command(args, options, run_qxem, tmp_path):
    first, second = dated(2)
    table = pd.concat([first.assign(time=0), second.assign(time=1)], ignore_index=True)
    path = tmp_path / "survey.csv"
    qxem.write_csv(table, path)
    status, _, err = run_qxem("invert", "--time-lapse", path, "-o", tmp_path / "out.csv", *args)
    assert status == 0, err
    command = pd.read_csv(tmp_path / "out.csv", float_precision="round_trip", keep_default_na=False)
    result = qxem.invert(qxem.read_survey(path), time_lapse=True, **options)
    assert list(result.columns) == list(command.columns)
    for column in command.columns:
        if column in ("station", "error"):
            assert list(result[column].astype(str)) == list(command[column].astype(str)), column
        else:
            np.testing.assert_array_equal(result[column].to_numpy(np.float64),
                                          command[column].to_numpy(np.float64), err_msg=column)


def test_a_list_of_surveys_is_their_dates():
    first, second = dated(5)
    together = qxem.invert(pd.concat([first.assign(time=0), second.assign(time=1)], ignore_index=True)[
        ["time"] + list(first.columns)], time_lapse=True)
    listed = qxem.invert(surveys=[first, second], time_lapse=True)
    pd.testing.assert_frame_equal(listed, together, check_exact=True)
    change = listed.loc[listed["time"] == 1, "layer2_change_pct"]
    assert abs(change.mean() + 30) < 5


@pytest.mark.parametrize("call, message", [
    (lambda a, b: qxem.invert(a, gamma=1.0), "gamma goes with time_lapse"),
    (lambda a, b: qxem.invert(a, time_lapse=True), "no time column"),
    (lambda a, b: qxem.invert(surveys=[a, b]), "for time_lapse"),
    (lambda a, b: qxem.invert(surveys=[a, b.drop(columns=["y"])], time_lapse=True), "columns differ"),
    (lambda a, b: qxem.invert(surveys=[a, b], time_lapse=True, gamma=-1), "gamma"),
])
def test_what_is_refused(call, message):
    first, second = dated(1)
    with pytest.raises(ValueError, match=message):
        call(first, second)


def test_several_files_are_matched_as_the_command_matches_them(run_qxem, tmp_path):
    """Two files of a grid, the second's positions moved by 0.3 m and one
    station far from all: the command's merged dates, bit for bit."""
    first, second = (t.drop(columns=["station"]) for t in dated(5))
    second = second.assign(x=second["x"] + 0.3)
    far = second.iloc[[0]].assign(x=1000.0)
    paths = [tmp_path / "a.csv", tmp_path / "b.csv"]
    qxem.write_csv(first, paths[0])
    qxem.write_csv(pd.concat([second, far], ignore_index=True), paths[1])
    status, _, err = run_qxem("invert", "--time-lapse", paths[0], paths[1], "-o", tmp_path / "out.csv")
    assert status == 0, err
    assert "1 station of later dates matched no station" in err
    with pytest.warns(UserWarning, match="1 station of later dates matched no station"):
        result = qxem.invert(surveys=paths, time_lapse=True)
    command = pd.read_csv(tmp_path / "out.csv", float_precision="round_trip", keep_default_na=False)
    assert list(result.columns) == list(command.columns)
    assert len(result) == 60
    for column in command.columns:
        if column != "error":
            np.testing.assert_array_equal(result[column].to_numpy(np.float64),
                                          command[column].to_numpy(np.float64), err_msg=column)
    with pytest.raises(ValueError, match="match_distance goes with"):
        qxem.invert(surveys=[first, second], time_lapse=True, match_distance=1.0)


# A bad cell of one of several surveys is told by the user's file and line,
# or by the table's place in the list and its row, as the command tells it,
# never by the merged table's row.
SURVEY = "station,x,y,HCP10f6400h0,VCP10f6400h0\nA,0,0,20,15\nB,5,0,21,16\nC,10,0,22,17\n"
HEADER = "station,x,y,HCP10f6400h0,VCP10f6400h0\n"


@pytest.mark.parametrize("second, first_a_table, message", [
    # a blank line before the bad row, the file's line 4
    (HEADER + "A,0,0,20,15\n\nB,5,0,abc,16\n", False, r'^.*second.csv:4: HCP10f6400h0: "abc" is not a number$'),
    (HEADER + "A,0,0,20,15\n\nB,,0,21,16\n", False, r"^.*second.csv:4: x: nan is not a position in metres$"),
    (HEADER + "A,0,0,20,15\n\nB,,0,21,16\n", True, r"^.*second.csv:4: x: nan is not a position in metres$"),
    (HEADER + "A,0,0,20,15\n\nB,5,0,21,16\n\n\n", False, None),
])
def test_a_bad_cell_of_a_file_is_told_by_its_line(tmp_path, second, first_a_table, message):
    first_path, second_path = tmp_path / "first.csv", tmp_path / "second.csv"
    first_path.write_text(SURVEY)
    second_path.write_text(second)
    surveys = [qxem.read_survey(first_path) if first_a_table else first_path, second_path]
    if message is None:
        qxem.invert(surveys=surveys, time_lapse=True, lateral=1, neighbours="spatial")
        return
    with pytest.raises(ValueError, match=message):
        qxem.invert(surveys=surveys, time_lapse=True, lateral=1, neighbours="spatial")


@pytest.mark.parametrize("column, value, message", [
    ("x", np.nan, r"^surveys\[1\]: row 'B': x: nan is not a position in metres$"),
    ("height", -1.0, r"^surveys\[1\]: row 'B': height: -1.0 is not a height \(m, 0 or more\)$"),
    ("time", None, r"^surveys\[1\]: row 'B': time: no date, where time_lapse needs one at every station$"),
])
def test_a_bad_cell_of_a_table_is_told_by_its_place_and_row(column, value, message):
    first = pd.DataFrame({"time": [1, 1, 1], "station": ["A", "B", "C"], "x": [0.0, 5.0, 10.0], "y": 0.0,
                          "height": 0.0, "HCP10f6400h0": [20.0, 21.0, 22.0], "VCP10f6400h0": [15.0, 16.0, 17.0]},
                         index=["A", "B", "C"])
    if column != "height":
        first = first.drop(columns=["height"])
    second = first.assign(time=2).astype({"time": object})
    second.loc["B", column] = value
    with pytest.raises(ValueError, match=message):
        qxem.invert(surveys=[first, second], time_lapse=True, lateral=1 if column == "x" else None,
                    neighbours="spatial" if column == "x" else None)


def test_a_fault_of_the_files_names_pythons_keyword(tmp_path):
    first, second = tmp_path / "first.csv", tmp_path / "second.csv"
    first.write_text(SURVEY)
    second.write_text("station;x,y;HCP10f6400h0;VCP10f6400h0\nA;0,0;20;15\n")
    with pytest.raises(ValueError, match=r"second.csv:1: .* not clear: give delimiter=$"):
        qxem.invert(surveys=[first, second], time_lapse=True)
