"""Cleaning: a survey as it comes from the field, placed and cleaned by
steps in the order given, as `qxem clean` does it."""

import os
import tempfile

import pandas as pd

from . import _io, _qxem

_STEPS = ("range", "percentile", "rolling", "repeated", "crop", "temperature", "drift", "calibration")


def _step(step):
    """("range", "HCP10f6400h0:0:100"), "--range HCP10f6400h0:0:100",
    "range HCP10f6400h0:0:100" or "drift" -> (name, argument)."""
    if isinstance(step, str):
        parts = step.strip().split(None, 1)
        if not parts:
            raise ValueError("steps: an empty step")
        name, argument = parts[0], parts[1] if len(parts) > 1 else ""
    else:
        step = tuple(step)
        if len(step) not in (1, 2):
            raise ValueError(f"steps: {step!r} is not (name, argument)")
        name, argument = step[0], step[1] if len(step) == 2 else ""
        if isinstance(argument, os.PathLike):
            argument = os.fspath(argument)
        elif not isinstance(argument, str):
            argument = _io.format_number(argument) if isinstance(argument, (int, float)) else str(argument)
    name = str(name).removeprefix("--")
    if name not in _STEPS:
        raise ValueError(f'steps: no cleaning step "{name}" ({", ".join(_STEPS)})')
    if name != "drift" and not argument:
        raise ValueError(f"steps: {name} needs a value")
    return name, argument


def _number(keyword, value):
    """A keyword's number; a ValueError naming the keyword for any other value."""
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{keyword}: {value!r} is not a number") from None


def clean(survey, steps=(), *, crs=None, line_turn=45.0, line_gap=None, log=None, delimiter=None,
          frequency=None, instrument=None, height=None, rename=None):
    """The survey cleaned by steps applied in the order given, as a
    DataFrame equal to `qxem.read_survey` of what `qxem clean` writes.

    survey: a survey file's path, or a DataFrame (written as `qxem.write_csv`
    writes it). steps: e.g. ["--drift", ("range", "HCP10f6400h0:0:500"),
    "rolling 5", ("calibration", "calib.csv")]; the names and values of the
    command's options. crs:
    "EPSG:NNNN" for geographic positions (default: the UTM zone of the
    survey's centre); line_turn (degrees) and line_gap (m) split the track
    into lines. log: a path where each change is written as a row.
    delimiter, frequency, instrument ("qx71"), height and rename read the
    file as `qxem.read_survey` does. The summary of each step is in
    frame.attrs["clean"], the CRS of x, y in frame.attrs["crs"]."""
    pairs = [_step(s) for s in steps]
    if instrument not in (None, "qx71"):
        raise ValueError(f'instrument: "{instrument}" is not qx71')
    made = []
    table = None
    try:
        if isinstance(survey, pd.DataFrame):
            fd, path = tempfile.mkstemp(suffix=".csv", prefix="qxem-clean-in-")
            os.close(fd)
            made.append(path)
            # Positions and times read from a file of the decimal comma, with a point.
            table = _io.with_points(survey)
            _io.write_csv(table, path)
        else:
            path = os.fspath(survey)
        fd, out = tempfile.mkstemp(suffix=".csv", prefix="qxem-clean-")
        os.close(fd)
        made.append(out)
        try:
            summary = _qxem.clean_file(
                path, pairs, out, "" if log is None else os.fspath(log), crs or "", _number("line_turn", line_turn),
                None if line_gap is None else _number("line_gap", line_gap), delimiter or "",
                None if frequency is None else float(frequency), None if height is None else float(height),
                instrument == "qx71", rename or "")
        except ValueError as e:
            # A fault of a table's copy is told at the table's row.
            raise ValueError(str(e) if table is None else _io.row_fault(str(e), path, table)) from None
        # The coil names as written: the rules that completed them are not needed again.
        frame = _io.read_survey(out, frequency=frequency, instrument=instrument, height=height)
    finally:
        for path in made:
            os.unlink(path)
    frame.attrs["clean"] = list(summary)
    return frame
