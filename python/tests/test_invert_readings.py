"""qxem.invert on readings the survey does not have, _err cells that are not
standard deviations, and surveys it cannot fit: the same rules as the
command, told as warnings."""

import warnings

import numpy as np
import pandas as pd
import pytest

import qxem

HALF_SPACE = {"x": [0.0], "HCP10f6400h0": [15.2668], "VCP10f6400h0": [17.6181]}


def _no_warning(**options):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return qxem.invert(pd.DataFrame(HALF_SPACE), layers=1, **options)


class TestErrorColumns:
    def test_zero_or_negative_cells_take_the_error_rule_with_a_count(self):
        survey = pd.DataFrame(dict(HALF_SPACE, HCP10f6400h0_err=[0.0], VCP10f6400h0_err=[-1.0]))
        with pytest.warns(UserWarning, match="^2 _err cells were zero or negative: their readings "
                                              "took the error rule$"):
            result = qxem.invert(survey, layers=1)
        plain = _no_warning()
        assert result["layer1"].tolist() == plain["layer1"].tolist()
        assert result["chi2"].tolist() == plain["chi2"].tolist()

    def test_ignore_leaves_every_reading_to_the_error_rule(self):
        survey = pd.DataFrame(dict(HALF_SPACE, HCP10f6400h0_err=[5.0], VCP10f6400h0_err=[-1.0]))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            ignored = qxem.invert(survey, layers=1, error_columns="ignore")
        used = qxem.invert(survey.drop(columns="VCP10f6400h0_err"), layers=1)
        plain = _no_warning()
        assert ignored["chi2"].tolist() == plain["chi2"].tolist()
        assert used["chi2"].tolist() != plain["chi2"].tolist()
        with pytest.raises(ValueError, match="error_columns"):
            qxem.invert(survey, error_columns="maybe")

    def test_the_same_as_the_command(self, run_qxem, tmp_path):
        path = tmp_path / "s.csv"
        path.write_text("x,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0,VCP10f6400h0_err\n"
                        "0,15.2668,0,17.6181,0.4\n1,16,0.3,17,-2\n")
        status, _, err = run_qxem("invert", path, "-o", tmp_path / "c.csv")
        assert status == 0
        assert "2 _err cells were zero or negative" in err
        with pytest.warns(UserWarning, match="2 _err cells"):
            ours = qxem.invert(path)
        qxem.write_csv(ours, tmp_path / "p.csv")
        assert (tmp_path / "p.csv").read_bytes() == (tmp_path / "c.csv").read_bytes()


class TestNotFinite:
    """A reading that is not finite (an instrument's over-range mark) is left
    out as an empty one, and counted."""

    def test_left_out_as_empty_with_a_count(self):
        marked = pd.DataFrame({"x": [0.0, 1.0], "HCP10f6400h0": [15.2668, -np.inf],
                               "VCP10f6400h0": [np.inf, 17.6181], "HCP20f1600h0": [15.2668, 15.2668]})
        empty = marked.replace([np.inf, -np.inf], np.nan)
        with pytest.warns(UserWarning, match="^2 reading cells were not finite \\(inf, or beyond a "
                                              "double's range\\): left out as empty$"):
            result = qxem.invert(marked, layers=1)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            plain = qxem.invert(empty, layers=1)
        pd.testing.assert_frame_equal(result, plain)

    def test_the_same_as_the_command(self, run_qxem, tmp_path):
        path = tmp_path / "s.csv"
        path.write_text("x,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0\n"
                        "0,15.2668,inf,1e400\n1,16,0.3,17\n")
        status, _, err = run_qxem("invert", path, "-o", tmp_path / "c.csv")
        assert status == 0
        assert err == ("qxem invert: 2 reading cells were not finite (inf, or beyond a double's "
                       "range): left out as empty\n")
        with pytest.warns(UserWarning, match="^2 reading cells were not finite"):
            ours = qxem.invert(path)
        qxem.write_csv(ours, tmp_path / "p.csv")
        assert (tmp_path / "p.csv").read_bytes() == (tmp_path / "c.csv").read_bytes()


class TestFitKinds:
    @pytest.mark.parametrize("columns, missing", [
        (["HCP10f6400h0_quad"], "<coil>_inph"),
        (["HCP10f6400h0_inph"], "<coil>_quad"),
        ([], "<coil>_quad"),
    ])
    def test_quad_inph_needs_both_kinds(self, columns, missing):
        survey = pd.DataFrame(dict(HALF_SPACE, **{c: [1.0] for c in columns}))
        with pytest.raises(ValueError, match=f"no readings of what fit quad,inph fits \\({missing}\\)"):
            qxem.invert(survey, fit="quad,inph")


class TestPoorFit:
    POOR = {"x": [1.0], "HCP10f6400h0": [49.2], "VCP10f6400h0": [5.0],
            "HCP20f1600h0": [33.4], "VCP20f1600h0": [0.5]}
    FINE = {"x": [0.0], "HCP10f6400h0": [15.2668], "VCP10f6400h0": [17.6181],
            "HCP20f1600h0": [15.2668], "VCP20f1600h0": [17.6181]}

    def survey(self, poor, fine):
        return pd.concat([pd.DataFrame(self.POOR)] * poor + [pd.DataFrame(self.FINE)] * fine,
                         ignore_index=True)

    def test_more_than_a_tenth_above_four_warns_once(self):
        with pytest.warns(UserWarning) as caught:
            result = qxem.invert(self.survey(2, 8), layers=1)
        assert len(caught) == 1
        message = str(caught[0].message)
        assert message.startswith("2 of 10 stations fit poorly (chi-squared per reading above 4; "
                                  "median ")
        assert "errors are too small" in message and "coil names or heights" in message
        assert "lateral" not in message
        assert (result["chi2"] > 4).sum() == 2
        with pytest.warns(UserWarning, match="lateral coupling too strong"):
            qxem.invert(self.survey(2, 8), layers=1, lateral=1.0)

    def test_a_tenth_or_fewer_does_not(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            qxem.invert(self.survey(1, 9), layers=1)
            qxem.invert(self.survey(0, 3), smooth=True)

    @pytest.mark.parametrize("lateral", [None, 1.0])
    def test_the_line_is_the_commands_naming_pythons_options(self, run_qxem, tmp_path, lateral):
        path = tmp_path / "s.csv"
        qxem.write_csv(self.survey(3, 7), path)
        coupling = [] if lateral is None else ["--lateral", "1"]
        status, _, err = run_qxem("invert", path, "--layers", "1", *coupling)
        assert status == 0
        with pytest.warns(UserWarning) as caught:
            qxem.invert(path, layers=1, lateral=lateral)
        [line] = [x for x in err.splitlines() if "fit poorly" in x]
        expected = line.removeprefix("qxem invert: ").replace("(--error,", "(error=,")
        expected = expected.replace("(--lateral)", "(lateral=)")
        assert "--" not in expected
        assert [str(w.message) for w in caught] == [expected]

    def test_the_median_is_the_commands(self, run_qxem, tmp_path):
        path = tmp_path / "s.csv"
        qxem.write_csv(self.survey(3, 2), path)
        status, _, err = run_qxem("invert", path, "--layers", "1")
        assert status == 0
        with pytest.warns(UserWarning) as caught:
            qxem.invert(path, layers=1)
        ours = str(caught[0].message)
        assert err.split("median ")[1].split(")")[0] == ours.split("median ")[1].split(")")[0]
