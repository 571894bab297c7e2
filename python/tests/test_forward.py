"""qxem.forward against the qxem command, and its handling of bad input."""

import numpy as np
import pandas as pd
import pytest

import qxem
from conftest import random_models


def command_output(run_qxem, tmp_path, models_path, *options, name="out.csv"):
    out = tmp_path / name
    status, _, err = run_qxem("forward", models_path, "-o", out, *options)
    assert status == 0, err
    return out


def assert_same_values(actual, expected):
    """Equal column names and values, numbers bit for bit."""
    assert list(actual.columns) == list(expected.columns)
    for column in expected.columns:
        a, e = actual[column].to_numpy(), expected[column].to_numpy()
        if e.dtype == object:
            assert list(a) == list(e), column
        else:
            assert a.dtype == np.float64, column
            assert np.array_equal(a.view(np.int64), e.view(np.int64)), column


class TestEqualToTheCommand:
    @pytest.mark.parametrize("options", [
        (),
        ("--coils", "HCP1f30000h0,VCP0.71f30000h1,PRP1.18f30000h0.5"),
        ("--coils", "HCP10f6400h0,VCP40f400h0", "--height", "1.25"),
    ], ids=["qx71", "prp-and-heights", "height-option"])
    def test_a_models_file(self, run_qxem, tmp_path, models_csv, options):
        out = command_output(run_qxem, tmp_path, models_csv, *options)
        coils = options[1] if options else None
        height = float(options[3]) if len(options) > 2 else None
        ours = qxem.forward(qxem.read_models(models_csv), coils=coils, height=height)
        assert_same_values(ours, qxem.read_survey(out))
        # Written back, the table is the command's file byte for byte.
        qxem.write_csv(ours, tmp_path / "ours.csv")
        assert (tmp_path / "ours.csv").read_bytes() == out.read_bytes()

    @pytest.mark.parametrize("transform", ["accurate", "seed"])
    def test_random_models_as_arrays(self, run_qxem, tmp_path, transform):
        models = random_models(11, 300, 3)
        path = tmp_path / "random.csv"
        qxem.write_csv(models, path)
        expected = qxem.read_survey(command_output(run_qxem, tmp_path, path, "--transform",
                                                   transform))
        back = qxem.read_models(path)
        conductivity = back[["layer1", "layer2", "layer3"]].to_numpy()
        depth = back[["depth1", "depth2"]].to_numpy()
        ours = qxem.forward(conductivity, depth, qxem.QX71, transform=transform)
        assert_same_values(ours, expected.drop(columns=["x", "name"]))

    def test_resistivity_and_thickness_columns(self, run_qxem, tmp_path):
        path = tmp_path / "res.csv"
        path.write_text("res1,res2,thick1\n50,200,3\n0.3,1e4,12.5\n1000,,\n")
        expected = qxem.read_survey(command_output(run_qxem, tmp_path, path))
        assert_same_values(qxem.forward(qxem.read_models(path)), expected)

    def test_json_lines(self, run_qxem, tmp_path):
        path = tmp_path / "models.jsonl"
        path.write_text('{"x": 1.5, "layer": [20, 5], "depth": [3.2]}\n'
                        '{"x": 2, "layer": [7], "depth": []}\n')
        out = command_output(run_qxem, tmp_path, path, name="out.jsonl")
        ours = qxem.forward(qxem.read_models(path))
        assert_same_values(ours, qxem.read_survey(out))
        qxem.write_jsonl(ours, tmp_path / "ours.jsonl")
        assert (tmp_path / "ours.jsonl").read_text() == out.read_text()


class TestInputs:
    def test_one_model_as_one_dimensional_arrays(self):
        one = qxem.forward([20.0, 5.0], [3.2])
        many = qxem.forward(np.array([[20.0, 5.0]] * 3), np.array([[3.2]] * 3))
        assert len(one) == 1
        assert_same_values(one, many.iloc[:1])

    def test_layouts_give_the_same_numbers(self):
        models = random_models(5, 40, 3)
        c = models[["layer1", "layer2", "layer3"]].to_numpy()
        d = models[["depth1", "depth2"]].to_numpy()
        reference = qxem.forward(np.ascontiguousarray(c), np.ascontiguousarray(d))
        wide = np.zeros((40, 6))
        wide[:, ::2] = c
        for conductivity, depth in [(np.asfortranarray(c), np.asfortranarray(d)),
                                    (wide[:, ::2], d), (c.tolist(), d.tolist())]:
            assert_same_values(qxem.forward(conductivity, depth), reference)
        readonly = np.ascontiguousarray(c)
        readonly.flags.writeable = False
        assert_same_values(qxem.forward(readonly, d), reference)

    def test_half_spaces_need_no_depth(self):
        table = qxem.forward(np.array([[10.0], [100.0]]), coils="HCP1f1000")
        assert list(table.columns) == ["HCP1f1000h0", "HCP1f1000h0_inph", "HCP1f1000h0_quad"]
        # Low induction: ECa close to the half-space's conductivity.
        assert table["HCP1f1000h0"].to_numpy() == pytest.approx([10.0, 100.0], rel=0.03)

    def test_coils_as_names_values_or_preset(self):
        by_name = qxem.forward([20.0, 5.0], [3.2], ["HCP10f6400h0", "VCP20f1600"])
        by_value = qxem.forward([20.0, 5.0], [3.2],
                                [qxem.Coil("HCP", 10, 6400), qxem.Coil("VCP", 20, 1600, 0)])
        assert_same_values(by_name, by_value)
        preset = qxem.forward([20.0, 5.0], [3.2], qxem.QX71)
        assert_same_values(by_name, preset[by_name.columns])

    @pytest.mark.parametrize("threads", [1, 3])
    def test_threads_change_nothing(self, threads):
        models = random_models(9, 20000, 2)
        c = models[["layer1", "layer2"]].to_numpy()
        d = models[["depth1"]].to_numpy()
        assert_same_values(qxem.forward(c, d, threads=threads), qxem.forward(c, d))


class TestBadInput:
    @pytest.mark.parametrize("conductivity, depth, message", [
        ([[10, 5], [10, -5]], [[2], [2]], 'row 1: layer2: "-5" is a negative conductivity'),
        ([[10, 5], [np.nan, 5]], [[2], [2]], "row 1: layer1: empty cell"),
        ([[10, np.inf]], [[2]], 'row 0: layer2: "inf" is not a finite number'),
        ([[10, 5, 1]], [[2, 2]], 'row 0: depth2: "2" is not below depth1'),
        ([[10, 5]], [[0]], 'row 0: depth1: "0" is not a positive depth'),
        ([[10, 5]], [[np.nan]], "row 0: depth1: empty cell"),
        ([[10, 5]], [[2, 3]], "depth: expected shape (1, 1)"),
        ([[10, 5]], None, "depth: 1 depths are needed for 2 layers"),
        (np.ones((1, 65)), np.cumsum(np.ones((1, 64)), axis=1), "65 layers, expected 1 to 64"),
    ])
    def test_arrays(self, conductivity, depth, message):
        with pytest.raises(ValueError) as caught:
            qxem.forward(np.array(conductivity, dtype=float),
                         None if depth is None else np.array(depth, dtype=float))
        assert message in str(caught.value)

    @pytest.mark.parametrize("rows", [
        "layer1,layer2,depth1\n10,5,2\n10,-5,2\n",
        "layer1,layer2,depth1\n10,5,2\n,5,2\n",
        "layer1,layer2,depth1\n10,,2\n",
        "layer1,layer2,layer3,depth1,depth2\n10,5,1,3,2\n",
        "res1,res2,thick1\n10,0,2\n",
        "res1,res2,thick1\n10,5,-1\n",
    ], ids=["negative", "gap", "depth-below-last", "depth-order", "zero-res", "thickness"])
    def test_the_reason_is_the_commands(self, run_qxem, tmp_path, rows):
        path = tmp_path / "bad.csv"
        path.write_text(rows)
        status, _, err = run_qxem("forward", path, "-o", tmp_path / "out.csv")
        assert status == 2
        # "bad.csv:3: layer2: ..." from the command, "row 1: layer2: ..." here.
        line, reason = err.strip().split(": ", 1)[0], err.strip().split(": ", 1)[1]
        with pytest.raises(ValueError) as caught:
            qxem.forward(qxem.read_models(path))
        row = int(line.rsplit(":", 1)[1]) - 2
        assert str(caught.value) == f"row {row}: {reason}"

    def test_seed_refuses_zero_conductivity_and_height(self):
        with pytest.raises(ValueError, match="row 0: layer1: .* the seed transform cannot take"):
            qxem.forward([0.0, 5.0], [2.0], transform="seed")
        with pytest.raises(ValueError):
            qxem.forward([10.0], coils="HCP10f6400h1", transform="seed")

    @pytest.mark.parametrize("coils, message", [
        ("XYZ10", "coils: "), ("HCP-1", "coils: "), ([], "coils: no coil pair given"),
    ])
    def test_coils(self, coils, message):
        with pytest.raises(ValueError, match=message):
            qxem.forward([10.0], coils=coils)

    def test_unknown_transform(self):
        with pytest.raises(ValueError, match="transform"):
            qxem.forward([10.0], transform="fast")

    def test_keep_going_marks_the_bad_rows_only(self):
        table = pd.DataFrame({"x": [1.0, 2.0, 3.0], "layer1": [10.0, -1.0, 5.0],
                              "layer2": [5.0, 5.0, np.nan], "depth1": [2.0, 2.0, 4.0]})
        result = qxem.forward(table, keep_going=True)
        assert list(result["error"]) == ["", 'layer1: "-1" is a negative conductivity',
                                         'depth1: "4" lies below the last layer of this '
                                         "1-layer model"]
        assert result.iloc[1:, 1:-1].isna().all().all()
        good = qxem.forward(table.iloc[:1])
        assert_same_values(result.iloc[:1, :-1], good)


def test_an_interrupt_stops_a_long_run_and_leaves_the_engine_usable(interrupts):
    conductivity = np.full((500000, 1), 10.0)
    with pytest.raises(KeyboardInterrupt):
        with interrupts():
            qxem.forward(conductivity, coils="HCP1f30000", threads=1)
    assert_same_values(qxem.forward(conductivity[:3], coils="HCP1f30000"),
                       qxem.forward([10.0], coils="HCP1f30000").iloc[[0, 0, 0]].reset_index(drop=True))


class TestCoil:
    @pytest.mark.parametrize("name, orientation, spacing, frequency, height, full", [
        ("HCP10f6400h0", "HCP", 10.0, 6400.0, 0.0, "HCP10f6400h0"),
        ("vcp0.71f30000", "VCP", 0.71, 30000.0, 0.0, "VCP0.71f30000h0"),
        ("PRP1.18f30000h1.5", "PRP", 1.18, 30000.0, 1.5, "PRP1.18f30000h1.5"),
    ])
    def test_names(self, name, orientation, spacing, frequency, height, full):
        coil = qxem.Coil(name)
        assert (coil.orientation, coil.spacing, coil.frequency, coil.height) == \
            (orientation, spacing, frequency, height)
        assert coil.name == full and str(coil) == full
        assert coil == qxem.Coil(orientation, spacing, frequency, height)
        assert hash(coil) == hash(qxem.Coil(full))

    # No frequency is assumed: the survey reader's rule and its message.
    @pytest.mark.parametrize("args, message", [
        (("HCP10",), r"HCP10: no frequency in the coil's name: give frequency=HZ \(or instrument=\"qx71\"\), or "
                     r"name the column in full, such as HCP10f6400h0"),
        (("VCP", 10), r"VCP10: no frequency in the coil's name: give frequency=HZ"),
        (("VCP", 0.71, None, 1.0), r"VCP0.71h1: no frequency in the coil's name: .* such as VCP0.71f<HZ>h1"),
    ])
    def test_a_frequency_is_never_assumed(self, args, message):
        with pytest.raises(ValueError, match=message):
            qxem.Coil(*args)

    @pytest.mark.parametrize("make, full", [
        (lambda: qxem.Coil("HCP10", frequency=9000), "HCP10f9000h0"),
        (lambda: qxem.Coil("vcp20h1", instrument="qx71"), "VCP20f1600h1"),
        (lambda: qxem.Coil("VCP", 40, instrument="qx71"), "VCP40f400h0"),
        (lambda: qxem.Coil("HCP10f1600", frequency=9000), "HCP10f1600h0"),
        (lambda: qxem.Coil.parse("PRP1", frequency=30000), "PRP1f30000h0"),
    ])
    def test_a_frequency_given(self, make, full):
        assert make().name == full

    def test_pickled_for_other_processes(self):
        import pickle
        assert pickle.loads(pickle.dumps(qxem.QX71)) == qxem.QX71

    @pytest.mark.parametrize("args", [("XCP10",), ("HCP0",), ("HCP", -1.0), ("HCP", 1.0, 0.0),
                                      ("HCP", 1.0, 1000.0, -1.0), ("ABC", 1.0), ("HCP1f5",)])
    def test_bad_coils(self, args):
        with pytest.raises(ValueError):
            qxem.Coil(*args)

    def test_the_preset(self):
        assert [c.name for c in qxem.QX71] == [
            "HCP10f6400h0", "VCP10f6400h0", "HCP20f1600h0", "VCP20f1600h0", "HCP40f400h0",
            "VCP40f400h0"]


def test_threads_of_the_interpreter_run_at_once():
    from concurrent.futures import ThreadPoolExecutor
    models = random_models(13, 5000, 3)
    c = models[["layer1", "layer2", "layer3"]].to_numpy()
    d = models[["depth1", "depth2"]].to_numpy()
    expected = qxem.forward(c, d, threads=1)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: qxem.forward(c, d, threads=1), range(4)))
    for result in results:
        assert_same_values(result, expected)
