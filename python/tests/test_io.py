"""Reading and writing survey and model files."""

import os
import struct

import numpy as np
import pandas as pd
import pytest

import qxem
from qxem import _io, _qxem


class TestNumbers:
    def test_written_as_the_engine_writes_them(self):
        rng = np.random.default_rng(3)
        bits = rng.integers(0, 2**63, 20000, dtype=np.int64).view(np.float64)
        decades = 10.0 ** rng.uniform(-30, 30, 20000)
        special = [0.0, -0.0, 1.0, 100.0, 1e-5, 1e-4, 1e15, 1e16, 1e21, 1e22, 5e-324,
                   1.7976931348623157e308, 0.1, 2.0**63, 12345678901234567890.0, -2.5]
        for x in [*bits[np.isfinite(bits)], *decades, *np.round(decades), *special]:
            assert _io.format_number(x) == _qxem.format_number(x), struct.pack("<d", x).hex()

    @pytest.mark.parametrize("text, value", [
        ("1", 1.0), (" -2.5\t", -2.5), ("+3", 3.0), (".5", 0.5), ("5.", 5.0),
        ("1e-3", 1e-3), ("1E+3", 1e3), ("1e-400", 0.0),
    ])
    def test_read(self, text, value):
        assert _io.parse_number(text) == value

    @pytest.mark.parametrize("text", ["", "abc", "1,5", "1e", "+-1", "1_000", "0x10", "--1",
                                      "1 2"])
    def test_not_numbers(self, text):
        assert _io.parse_number(text) is None

    @pytest.mark.parametrize("text", ["nan", "-inf", "Infinity", "1e999"])
    def test_not_finite(self, text):
        value = _io.parse_number(text)
        assert value is not None and not np.isfinite(value)


SURVEY = ("x,station,HCP10f6400h0,HCP10f6400h0_err,vcp10f6400h0,VCP10f6400h0_quad\n"
          "0,a,20.5,0.5,31,1.25\n"
          "1.5,b,,,nan,2\n")


class TestSurvey:
    def test_columns_and_missing_readings(self, tmp_path):
        path = tmp_path / "survey.csv"
        path.write_text(SURVEY)
        survey = qxem.read_survey(path)
        assert list(survey.columns) == SURVEY.splitlines()[0].split(",")
        assert survey["x"].dtype == np.float64 and survey["station"].tolist() == ["a", "b"]
        assert survey["HCP10f6400h0"].tolist()[0] == 20.5
        assert survey.iloc[1, 2:5].isna().all()
        assert survey["VCP10f6400h0_quad"].tolist() == [1.25, 2.0]
        kinds = {c: (coil.name, kind) for c, (coil, kind) in
                 _io.survey_columns(survey.columns).items()}
        assert kinds == {"HCP10f6400h0": ("HCP10f6400h0", "eca"),
                         "HCP10f6400h0_err": ("HCP10f6400h0", "eca_err"),
                         "vcp10f6400h0": ("VCP10f6400h0", "eca"),
                         "VCP10f6400h0_quad": ("VCP10f6400h0", "quad")}

    @pytest.mark.parametrize("text, message", [
        ("x,HCP10f6400h0\n1,abc\n", 'survey.csv:2: HCP10f6400h0: "abc" is not a number'),
        ("x,HCP10f6400h0\n1,2\n3,4,5\n", "survey.csv:3: 3 cells where the header has 2"),
        ("x,HCPten\n1,2\n", "survey.csv:1: HCPten: "),
        ("x,HCP10f6400h0,x\n1,2,3\n", "survey.csv:1: column x is duplicated"),
        ("", "survey.csv:1: empty file: no header"),
        ("x,HCP10\n1,2\n", "survey.csv:1: HCP10: no frequency in the coil's name: give frequency=HZ "
                            '(or instrument="qx71"), or name the column in full, such as HCP10f6400h0'),
        ("# crs=EPSG:4326\nx;y,HCP10f6400h0\n1;2,3\n",
         "survey.csv:2: the header line has commas and semicolons between its names"),
    ], ids=["text", "ragged", "coil-name", "duplicate", "empty", "short-name", "ambiguous"])
    def test_bad_files_name_line_and_column(self, tmp_path, text, message):
        path = tmp_path / "survey.csv"
        path.write_text(text)
        with pytest.raises(ValueError) as caught:
            qxem.read_survey(path)
        assert str(caught.value).startswith(str(tmp_path / message))

    @pytest.mark.parametrize("name", ["survey.csv", "survey.jsonl"])
    def test_round_trip(self, tmp_path, name):
        source = tmp_path / "source.csv"
        source.write_text(SURVEY.replace("vcp10", "VCP10"))
        survey = qxem.read_survey(source)
        path = tmp_path / name
        (qxem.write_jsonl if name.endswith(".jsonl") else qxem.write_csv)(survey, path)
        back = qxem.read_survey(path)
        pd.testing.assert_frame_equal(back[survey.columns], survey, check_exact=True)


class TestModels:
    def test_rows_of_several_layer_counts(self, models_csv):
        models = qxem.read_models(models_csv)
        assert list(models.columns) == ["x", "name", "layer1", "layer2", "layer3", "depth1",
                                        "depth2"]
        assert models["name"].tolist() == ["a", "b", "c, d", "e"]
        assert models.loc[2, ["layer2", "layer3", "depth1", "depth2"]].isna().all()

    @pytest.mark.parametrize("text, message", [
        ("x,depth1\n1,2\n", "models.csv:1: missing column layer1 (or res1)"),
        ("layer1,layer3,depth1,depth2\n1,2,3,4\n", "models.csv:1: missing column layer2"),
        ("layer1,res2\n1,2\n", "models.csv:1: both layer and res columns"),
        ("layer1,layer2,thick1\n1,2,3\n", "models.csv:1: thick1: thicknesses go with res"),
        ("layer1,layer2,depth1\n1,2,abc\n", 'models.csv:2: depth1: "abc" is not a number'),
        ("layer1,layer2,depth1\n1,nan,2\n", 'models.csv:2: layer2: "nan" is not a finite'),
        ('{"layer": [1, "a"], "depth": [2]}\n', 'models.jsonl:1: layer2: "a" is not a number'),
    ])
    def test_bad_files(self, tmp_path, text, message):
        path = tmp_path / ("models.jsonl" if text.startswith("{") else "models.csv")
        path.write_text(text)
        with pytest.raises(ValueError) as caught:
            qxem.read_models(path)
        assert str(caught.value).startswith(str(tmp_path / message))

    def test_json_lines_match_csv(self, tmp_path, models_csv):
        models = qxem.read_models(models_csv)
        path = tmp_path / "models.jsonl"
        qxem.write_jsonl(models, path)
        first = path.read_text().splitlines()[0]
        assert first == '{"x": 0, "name": "a", "layer": [20, 5, 100], "depth": [3.2, 10]}'
        pd.testing.assert_frame_equal(qxem.read_models(path), models, check_exact=True)


class TestWriting:
    def test_cells_are_quoted_as_the_command_quotes_them(self, tmp_path):
        table = pd.DataFrame({"a": ["plain", "with,comma", 'a "quote"', " padded", ""],
                              "b": [1.0, np.nan, 1e-5, 0.1, -0.0]})
        path = tmp_path / "t.csv"
        qxem.write_csv(table, path)
        assert path.read_text() == ('a,b\nplain,1\n"with,comma",\n"a ""quote""",1e-05\n'
                                    '" padded",0.1\n,-0\n')

    def test_the_file_has_ordinary_permissions(self, tmp_path):
        path = tmp_path / "t.csv"
        qxem.write_csv(pd.DataFrame({"a": [1.0]}), path)
        umask = os.umask(0)
        os.umask(umask)
        assert path.stat().st_mode & 0o777 == 0o666 & ~umask

    def test_a_failed_write_leaves_nothing(self, tmp_path):
        class Unprintable:
            def __str__(self):
                raise RuntimeError("no text")
        path = tmp_path / "t.csv"
        with pytest.raises(RuntimeError):
            qxem.write_csv(pd.DataFrame({"a": [1.0, Unprintable()]}), path)
        assert os.listdir(tmp_path) == []
