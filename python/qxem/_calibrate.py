"""Calibration of a survey's ECa against a reference along a calibration
line, as ``qxem calibrate`` fits and applies it."""

import os
import warnings

import numpy as np
import pandas as pd

from ._io import _cell_text, _read_table, read_survey


def _table(data, name, delimiter=None, rename=None):
    """A file (read by the command's reader) or a DataFrame (each cell as
    the command would write it) as the library's table of text cells, its
    columns renamed by rename ("OLD=NEW,...")."""
    if isinstance(data, pd.DataFrame):
        table = {"name": name, "names": [str(c) for c in data.columns],
                 "cells": [[_cell_text(v) for v in data.iloc[:, i]] for i in range(data.shape[1])],
                 "lines": list(range(2, len(data) + 2)), "decimal_comma": False}
    elif not isinstance(data, (str, os.PathLike)):
        raise TypeError(f"{name}: a file name or a DataFrame, not {type(data).__name__}")
    else:
        table = _read_table(data, delimiter)
        table["name"] = str(data)
    if rename:
        try:
            table["names"] = _qxem().rename_columns(table["names"], rename)
        except ValueError as e:
            raise ValueError(f"{table['name']}: {e}") from None
    return table


def calibrate(survey, reference, *, match_distance=None, offset_only=False, error=(0.02, 0.1),
              error_columns="use", frequency=None, instrument=None, height=None, delimiter=None,
              rename=None, points=False):
    """Each coil's line ECa_true = a ECa_read + b, fitted as ``qxem calibrate
    SURVEY --against REFERENCE`` fits it: the DataFrame of its file
    (coil, a, b, a_se, b_se, r2, stations; r2 NaN where the file's cell is
    empty), equal to it bit for bit.

    survey, reference: file names or DataFrames (a survey as read_survey
    reads it; a reference with layer1.., depth1.. or res1.., thick1..,
    columns d0.5, d1, ... of conductivity at depths, or depth and ec
    samples). match_distance (m): match stations by x, y within it instead
    of by the station column. error=(REL, ABS): a reading's standard
    deviation without an _err value, ABS in mS/m; error_columns "use" or
    "ignore". A reference shallower than a coil's depth of investigation is
    a UserWarning; bad input a ValueError. rename: "OLD=NEW,..." maps the
    survey's own column names to coil names (and station), as read_survey's.

    points: also return, as a second DataFrame, each station of the line:
    its survey row (0-based) and, per coil, <coil>_read and <coil>_true
    (the ECa the engine gives over the reference there), mS/m.
    """
    if error_columns not in ("use", "ignore"):
        raise ValueError(f"error_columns: \"{error_columns}\" is not use or ignore")
    relative, absolute = (float(v) for v in error)
    out = _qxem().calibrate_line(_table(survey, "survey", delimiter, rename), _table(reference, "reference", delimiter),
                                 None if match_distance is None else float(match_distance), bool(offset_only),
                                 relative, absolute, error_columns == "use", frequency=frequency, height=height,
                                 instrument=instrument or "")
    if out["warning"] is not None:
        warnings.warn(out["warning"], UserWarning, stacklevel=2)
    frame = pd.DataFrame({k: out[k] for k in ("coil", "a", "b", "a_se", "b_se", "r2")})
    frame["stations"] = np.asarray(out["stations"], dtype=np.int64)
    if not points:
        return frame
    read, true = np.asarray(out["read"], dtype=np.float64), np.asarray(out["true"], dtype=np.float64)
    columns = {"row": np.asarray(out["rows"], dtype=np.int64)}
    for k, coil in enumerate(out["coil"]):
        columns[coil + "_read"] = read[:, k] if len(read) else read
        columns[coil + "_true"] = true[:, k] if len(true) else true
    return frame, pd.DataFrame(columns)


def apply_calibration(survey, calibration, *, frequency=None, instrument=None, height=None, delimiter=None,
                      rename=None):
    """The survey with each calibrated coil's ECa a ECa + b and its _err
    |a| _err, as ``qxem calibrate --apply CALIB.csv SURVEY`` writes it; the
    other columns as they are. survey: a file name (read with read_survey)
    or a DataFrame; calibration: the DataFrame calibrate returns, or its
    file. A survey ECa column the table has no line for is a UserWarning; a
    coil of the table the survey lacks a ValueError. rename: as
    read_survey's, the frame's columns renamed.
    """
    if isinstance(survey, pd.DataFrame):
        frame = survey.copy()
        if rename:
            frame.columns = _qxem().rename_columns([str(c) for c in frame.columns], rename)
    else:
        frame = read_survey(survey, delimiter=delimiter, frequency=frequency, instrument=instrument, height=height,
                            rename=rename)
    out = _qxem().apply_calibration_table(_table(calibration, "calibration", delimiter), _table(frame, "survey"),
                                          frequency=frequency, height=height, instrument=instrument or "")
    for index, values in out["columns"].items():
        frame[frame.columns[index]] = np.asarray(values, dtype=np.float64)
    if out["uncalibrated"]:
        warnings.warn(", ".join(out["uncalibrated"]) + " left as read: the calibration has no line for "
                      + ("it" if len(out["uncalibrated"]) == 1 else "them"), UserWarning, stacklevel=2)
    return frame


def _qxem():
    from . import _qxem as module
    return module
