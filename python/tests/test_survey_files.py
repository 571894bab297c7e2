"""Survey files as surveyors' software writes them, read by Python exactly
as the command reads them: one reader for both faces."""

import numpy as np
import pandas as pd
import pytest

import qxem

PLAIN = "x,HCP10f6400h0,VCP10f6400h0,note\n1,20.5,22.25,a b\n2,30,31,\n"

DIALECTS = {
    "semicolon": "x;HCP10f6400h0;VCP10f6400h0;note\n1;20,5;22,25;a b\n2;30;31;\n",
    "tab, CR LF": "x\tHCP10f6400h0\tVCP10f6400h0\tnote\r\n1\t20.5\t22.25\ta b\r\n2\t30\t31\t\r\n",
    "blanks, CR": "x HCP10f6400h0 VCP10f6400h0 note\r1 20.5 22.25 \"a b\"\r2 30 31 \"\"\r",
    "byte-order mark": "\ufeffx,HCP10f6400h0,VCP10f6400h0,note\n1,20.5,22.25,a b\n2,30,31,\n",
    "comments": "# crs=EPSG:32631\n# logger\nx,HCP10f6400h0,VCP10f6400h0,note\n1,20.5,22.25,a b\n2,30,31,\n",
}


@pytest.mark.parametrize("dialect", DIALECTS)
def test_every_dialect_reads_to_the_same_table(tmp_path, dialect):
    plain, other = tmp_path / "plain.csv", tmp_path / "other.csv"
    plain.write_text(PLAIN)
    other.write_bytes(DIALECTS[dialect].encode())
    expected = qxem.read_survey(plain)
    pd.testing.assert_frame_equal(qxem.read_survey(other), expected, check_exact=True)


def test_the_coordinate_system_of_a_comment_line(tmp_path):
    path = tmp_path / "s.csv"
    path.write_text(DIALECTS["comments"])
    assert qxem.read_survey(path).attrs["crs"] == "EPSG:32631"


def test_a_byte_order_mark_fits_both_coils_in_both_faces(tmp_path, run_qxem):
    path = tmp_path / "bom.csv"
    path.write_bytes(b"\xef\xbb\xbfHCP1f30000,VCP1f30000\n20,22\n")
    survey = qxem.read_survey(path)
    assert list(survey.columns) == ["HCP1f30000", "VCP1f30000"]
    ours = qxem.invert(path, layers=1)
    status, out, err = run_qxem("invert", path, "--layers", "1", "-o", tmp_path / "o.csv")
    assert status == 0, err
    theirs = qxem.read_survey(tmp_path / "o.csv")
    assert ours["layer1"].tolist() == theirs["layer1"].tolist()
    # One layer from two readings: both fitted, so chi-squared is not zero.
    assert ours["chi2"].iloc[0] > 0
    # Written back, without a mark.
    qxem.write_csv(survey, tmp_path / "back.csv")
    assert (tmp_path / "back.csv").read_bytes() == b"HCP1f30000,VCP1f30000\n20,22\n"


def test_a_letter_led_by_ef_is_text(tmp_path):
    path = tmp_path / "m.csv"
    path.write_bytes(b"\xef\xbd\x98,layer1\n1,20\n")
    assert list(qxem.read_models(path).columns) == ["\uff58", "layer1"]


def test_a_short_coil_name_needs_its_frequency(tmp_path, run_qxem):
    path = tmp_path / "s.csv"
    path.write_text("x,HCP10,VCP10_quad\n1,20,3\n")
    with pytest.raises(ValueError, match=r"s\.csv:1: HCP10: no frequency in the coil's name: give "
                                         r"frequency=HZ \(or instrument=\"qx71\"\)"):
        qxem.read_survey(path)
    status, _, err = run_qxem("invert", path)
    assert status == 2 and "HCP10: no frequency in the coil's name" in err
    survey = qxem.read_survey(path, instrument="qx71")
    # Named in full, so that the table says what was read.
    assert list(survey.columns) == ["x", "HCP10f6400h0", "VCP10f6400h0_quad"]
    assert list(qxem.read_survey(path, frequency=9000).columns)[1] == "HCP10f9000h0"


def test_empty_header_cells_are_unnamed_columns(tmp_path):
    path = tmp_path / "s.csv"
    path.write_text("x,,HCP1f30000,\n1,a,20,b\n")
    survey = qxem.read_survey(path)
    assert list(survey.columns) == ["x", "", "HCP1f30000", ""]
    assert survey.iloc[0].tolist() == [1.0, "a", 20.0, "b"]


def test_renamed_columns_and_each_stations_height_as_the_command(tmp_path, run_qxem):
    rows = []
    for h, model in (("0", "20,100,3"), ("0.75", "50,5,8")):
        status, out, err = run_qxem("forward", "--height", h, stdin=f"layer1,layer2,depth1\n{model}\n")
        assert status == 0, err
        cells = out.splitlines()[1].split(",")
        rows.append(f"{h};" + ";".join(cells[0:18:3]).replace(".", ","))
    names = ";".join(f"C{k}" for k in range(1, 7))
    path = tmp_path / "field.txt"
    path.write_text(f"height;{names}\n" + "\n".join(rows) + "\n")
    rename = ",".join(f"C{k}={c}" for k, c in enumerate(("HCP10", "VCP10", "HCP20", "VCP20", "HCP40",
                                                         "VCP40"), start=1))
    ours = qxem.invert(path, instrument="qx71", rename=rename)
    status, out, err = run_qxem("invert", path, "--instrument", "qx71", "--rename", rename, "-o",
                                tmp_path / "o.csv")
    assert status == 0, err
    theirs = qxem.read_survey(tmp_path / "o.csv")
    for column in ("layer1", "layer2", "depth1"):
        assert np.array_equal(ours[column].to_numpy(), theirs[column].to_numpy()), column
    np.testing.assert_allclose(ours["layer1"], [20, 50], rtol=1e-4)
    np.testing.assert_allclose(ours["depth1"], [3, 8], rtol=1e-4)


def test_forward_coils_named_without_a_frequency_as_the_command(run_qxem):
    with pytest.raises(ValueError, match=r"coils: HCP10: no frequency in the coil's name"):
        qxem.forward([20.0], coils="HCP10,VCP40")
    ours = qxem.forward([20.0], coils="HCP10,VCP40", instrument="qx71")
    assert list(ours.columns)[::3] == ["HCP10f6400h0", "VCP40f400h0"]
    status, out, err = run_qxem("forward", "--coils", "HCP10,VCP40", "--instrument", "qx71",
                                stdin="layer1\n20\n")
    assert status == 0, err
    assert [float(v) for v in out.splitlines()[1].split(",")] == ours.iloc[0].tolist()
    assert list(qxem.forward([20.0], coils="HCP10", frequency=9000).columns)[0] == "HCP10f9000h0"


def test_json_lines_as_the_command_reads_them(tmp_path, run_qxem):
    path = tmp_path / "s.jsonl"
    path.write_bytes(b'\xef\xbb\xbf{"x": 1, "readings": {"HCP1f30000": {"eca": 20}}}\r\n')
    assert qxem.read_survey(path)["HCP1f30000"].tolist() == [20.0]
    path.write_text('{"x": NaN, "readings": {"HCP1f30000": {"eca": 20}}}\n')
    with pytest.raises(ValueError, match=r"s\.jsonl:1: not a JSON object \(NaN is not a JSON value\)"):
        qxem.read_survey(path)
    status, _, err = run_qxem("invert", path)
    assert status == 2 and "s.jsonl:1: not valid JSON" in err


@pytest.mark.parametrize("options, start", [
    ({"lateral": 1.0}, "lateral couples stations of one coil height"),
    ({"posterior": 100}, "posterior samples stations of one coil height"),
])
def test_a_height_column_that_cannot_be_honoured_names_pythons_height_option(options, start):
    survey = pd.DataFrame({"x": [0.0, 1.0], "height": [0.0, 0.5], "HCP10f6400h0": [20.0, 21.0],
                           "VCP10f6400h0": [22.0, 23.0]})
    with pytest.raises(ValueError) as caught:
        qxem.invert(survey, layers=1, **options)
    message = str(caught.value)
    assert message.startswith(start) and message.endswith("or give the height by height=)")
    assert "--" not in message


# An instrument's export in latitude and longitude (degrees and minutes,
# semicolons and decimal commas, its own headers, a base station read at
# the start and the end of the track): placed as the command places it,
# its base station a line of its own, and inverted to the command's numbers.
EXPORT = ("\ufeff# logger export\r\nLat;Lon;Time;Base;Cond.1 [mS/m];Cond.2 [mS/m];Cond.3 [mS/m];Remark\r\n"
          "5224,4600N;00220,6700W;09:00:00;1;20,1;24,3;30,2;base\r\n"
          "5224,4610N;00220,6700W;09:01:00;0;21,5;25,0;31,1;a,b\r\n"
          "5224,4620N;00220,6700W;09:02:00;0;;25,4;31,5;\r\n"
          "5224,4630N;00220,6700W;09:03:00;0;22,4;25,9;32,0;c\r\n"
          "5224,4640N;00220,6700W;09:04:00;0;22,8;26,1;32,4;d\r\n"
          "5224,4600N;00220,6700W;12:00:00;1;20,6;24,8;30,7;base\r\n")
RENAME = "Cond.1 [mS/m]=HCP10,Cond.2 [mS/m]=HCP20,Cond.3 [mS/m]=HCP40"


@pytest.mark.parametrize("options, keywords", [
    ([], {}),
    (["--lateral", "1"], {"lateral": 1.0}),
    (["--smooth", "--delimiter", "semicolon"], {"smooth": True, "delimiter": "semicolon"}),
])
def test_a_survey_in_latitude_and_longitude_is_placed_as_the_command_places_it(tmp_path, run_qxem, options,
                                                                                 keywords):
    path = tmp_path / "export.csv"
    path.write_bytes(EXPORT.encode())
    status, _, err = run_qxem("invert", path, "--instrument", "qx71", "--rename", RENAME, *options,
                              "-o", tmp_path / "out.csv")
    assert status == 0, err
    command = pd.read_csv(tmp_path / "out.csv", comment="#", dtype=str, keep_default_na=False)
    # The file, and the table read_survey reads from it, placed alike.
    frame = qxem.read_survey(path, instrument="qx71", rename=RENAME)
    keywords_of_a_table = {k: v for k, v in keywords.items() if k != "delimiter"}
    for result in (qxem.invert(path, instrument="qx71", rename=RENAME, **keywords),
                   qxem.invert(frame, **keywords_of_a_table)):
        assert list(result.columns) == list(command.columns)
        assert list(result["line"].astype(str)) == ["base", "1", "1", "1", "1", "base"]
        for column in command.columns:
            if result[column].dtype.kind == "f":
                expected = np.array([float(v) if v else np.nan for v in command[column]])
                np.testing.assert_array_equal(result[column].to_numpy(np.float64), expected, err_msg=column)
            else:
                assert list(result[column].astype(str)) == list(command[column]), column


def test_a_bad_cell_of_a_survey_placed_is_told_as_the_command_tells_it(tmp_path, run_qxem):
    path = tmp_path / "export.csv"
    path.write_bytes(EXPORT.replace("22,8", "x").encode())
    status, _, err = run_qxem("invert", path, "--instrument", "qx71", "--rename", RENAME)
    assert status == 2
    assert err == f'{path}:7: HCP10: "x" is not a number\n'
    with pytest.raises(ValueError) as raised:
        qxem.invert(path, instrument="qx71", rename=RENAME)
    assert str(raised.value) + "\n" == err
    # A table's bad position is told at its row.
    path.write_bytes(EXPORT.encode())
    frame = qxem.read_survey(path, instrument="qx71", rename=RENAME).set_index("Time")
    frame.loc["09:03:00", "Lat"] = "north"
    with pytest.raises(ValueError, match=r"^row '09:03:00': Lat: "):
        qxem.invert(frame)
