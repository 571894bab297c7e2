"""qxem.clean: the command's table, cell for cell, from a file or a DataFrame."""

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import qxem

FIELD = """lat,lon,time,base,HCP10f6400h0,VCP10f6400h0,note
5224.4600N,00220.6700W,09:00:00,1,20.0,15.0,base
5224.4610N,00220.6700W,09:01:00,0,21.5,16.0,a
5224.4620N,00220.6700W,09:02:00,0,22.5,16.5,b
5224.4630N,00220.6700W,09:03:00,0,900,17.0,spike
5224.4640N,00220.6700W,09:04:00,0,23.5,17.5,c
5224.4650N,00220.6700W,09:05:00,0,24.0,,d
5224.4600N,00220.6700W,09:06:00,1,21.0,15.5,base
"""

STEPS = ["--drift", ("range", "HCP10f6400h0:0:100"), "rolling 3"]
ARGS = ["--drift", "--range", "HCP10f6400h0:0:100", "--rolling", "3"]


@pytest.fixture
def field(tmp_path):
    path = tmp_path / "field.csv"
    path.write_text(FIELD)
    return path


def test_equals_the_command(field, tmp_path, run_qxem):
    out, log = tmp_path / "clean.csv", tmp_path / "log.csv"
    status, _, err = run_qxem("clean", field, *ARGS, "-o", out, "--log", log)
    assert status == 0, err
    frame = qxem.clean(field, STEPS, log=tmp_path / "py_log.csv")
    pdt.assert_frame_equal(frame, qxem.read_survey(out))
    # The same rows and summaries, each step named as a Python user names it.
    assert (tmp_path / "py_log.csv").read_text() == log.read_text().replace("\n--", "\n")
    assert frame.attrs["crs"] == "EPSG:32630"
    assert [f"qxem clean: --{line}" for line in frame.attrs["clean"]] == err.splitlines()[:3]
    assert frame.attrs["clean"][1].startswith("range HCP10f6400h0:0:100: 1 reading left out")
    # The base rows are gone, the spike left out, the drift taken off.
    assert list(frame["note"]) == ["a", "b", "spike", "c", "d"]
    assert np.isnan(frame["HCP10f6400h0"][2])
    assert frame["VCP10f6400h0"].isna().sum() == 1


def test_a_dataframe_as_the_survey(field):
    survey = qxem.read_survey(field)
    pdt.assert_frame_equal(qxem.clean(survey, STEPS), qxem.clean(field, STEPS))


@pytest.mark.parametrize("steps, message", [
    (["--smooth 3"], 'no cleaning step "smooth"'),
    (["rolling"], "^steps: rolling needs a value$"),
    (["rolling 4"], r'^rolling: "4" is not an odd number of stations \(3, 5, \.\.\.\)$'),
    (["--rolling 4"], r'^rolling: "4" is not an odd number of stations'),
    ([("range", "VCP20f1600h0:0:1")], "^range: the survey has no column VCP20f1600h0$"),
    ([("crop", "0,0,1")], r'^crop: "0,0,1" is not x0,y0,x1,y1 \(four numbers\)$'),
    (["drift 1"], "^drift: takes no value$"),
])
def test_bad_steps_raise(field, steps, message):
    with pytest.raises(ValueError, match=message):
        qxem.clean(field, steps)


# Each option is named by the keyword a Python user gives, never by the command's option.
@pytest.mark.parametrize("keywords, message", [
    ({"line_turn": 0}, r"^line_turn: the angle must be above 0 and at most 180 degrees$"),
    ({"line_gap": -1}, r"^line_gap: the gap must be above 0 m$"),
    ({"crs": "EPSG:4326"}, r"^crs: EPSG:4326 is not a projected coordinate reference system$"),
    ({"crs": "utm"}, r'^crs: "utm" is not EPSG:NNNN$'),
    ({"delimiter": "pipe"}, r'^delimiter: "pipe" is not comma, semicolon, tab or blanks$'),
    ({"rename": "HCP10"}, r'^rename: "HCP10" is not OLD=NEW$'),
    ({"frequency": -1}, r"^frequency: -1 is not a frequency \(Hz, more than 0\)$"),
    ({"line_turn": "abc"}, r"^line_turn: 'abc' is not a number$"),
    ({"line_gap": [1]}, r"^line_gap: \[1\] is not a number$"),
    ({"rename": "Nope=HCP10"}, r'field.csv:1: rename: no column "Nope" to rename$'),
])
def test_bad_keywords_raise_naming_the_keyword(field, keywords, message):
    with pytest.raises(ValueError, match=message):
        qxem.clean(field, [], **keywords)


@pytest.mark.parametrize("text, message", [
    ("x;y,z;HCP10f6400h0\n0;0;1\n", "not clear: give delimiter=$"),
    ("x,y,HCP10\n0,0,1\n", r"give frequency=HZ \(or instrument=\"qx71\"\)"),
])
def test_faults_of_the_file_name_the_keywords(tmp_path, text, message):
    path = tmp_path / "survey.csv"
    path.write_text(text)
    for read in (lambda: qxem.clean(path, []), lambda: qxem.read_survey(path)):
        with pytest.raises(ValueError, match=message) as raised:
            read()
        assert "--" not in str(raised.value)


def test_bad_cells_raise_with_the_line(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_text("x,y,HCP10f6400h0\n0,0,1\n1,0,abc\n")
    with pytest.raises(ValueError, match=r'bad.csv:3: HCP10f6400h0: "abc" is not a number'):
        qxem.clean(path, [])


def test_the_calibration_step_as_the_command_takes_it(tmp_path, run_qxem):
    survey, calib = tmp_path / "survey.csv", tmp_path / "calib.csv"
    survey.write_text("x,y,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0\n0,0,20.5,0.4,18\n5,0,12,,11\n")
    calib.write_text("coil,a,b,a_se,b_se,r2,stations\nHCP10f6400h0,1.1,-2,0.01,0.2,0.99,3\n")
    # A range from 11.5 leaves the 12 out only once it is calibrated to 11.2.
    steps = ["calibration " + str(calib), ("range", "HCP10f6400h0:11.5:100")]
    status, _, err = run_qxem("clean", survey, "--crs", "EPSG:32632", "--calibration", calib,
                              "--range", "HCP10f6400h0:11.5:100", "-o", tmp_path / "out.csv")
    assert status == 0, err
    frame = qxem.clean(survey, steps, crs="EPSG:32632")
    pdt.assert_frame_equal(frame, qxem.read_survey(tmp_path / "out.csv"))
    assert list(frame["HCP10f6400h0"].isna()) == [False, True]
    assert frame.attrs["clean"][0] == f"calibration {calib}: 0 readings left out and 2 changed, at 2 stations; " \
        "0 stations dropped"
    with pytest.raises(ValueError, match=r"^calibration: the survey has no ECa column of coil VCP20f1600h0$"):
        calib.write_text("coil,a,b,a_se,b_se,r2,stations\nVCP20f1600h0,1.1,-2,0.01,0.2,0.99,3\n")
        qxem.clean(survey, [("calibration", calib)], crs="EPSG:32632")


def test_a_table_read_from_a_file_of_the_decimal_comma(tmp_path, run_qxem):
    """Its positions and times keep the file's comma as read_survey reads
    them; cleaned as a table, they give the file's cleaning, and a bad
    cell is told at the table's row."""
    path = tmp_path / "day.csv"
    path.write_text(FIELD.replace(",", ";").replace(".", ","))
    status, _, err = run_qxem("clean", path, *ARGS, "-o", tmp_path / "clean.csv")
    assert status == 0, err
    table = qxem.read_survey(path)
    assert table["lat"][0] == "5224,4600N"
    pdt.assert_frame_equal(qxem.clean(table, STEPS), qxem.read_survey(tmp_path / "clean.csv"))
    table = table.set_index("note")
    table.loc["b", "lat"] = "north"
    with pytest.raises(ValueError, match=r"^row 'b': lat: "):
        qxem.clean(table, STEPS)
