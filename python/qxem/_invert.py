"""Inversion: the layered earth under each station of a survey."""

import math
import os
import tempfile
import warnings

import numpy as np
import pandas as pd

from . import _io, _qxem

def _coil_readings(survey, use_errors=True, rules=None):
    """The coil set of a survey table in the order of its columns, and per
    reading kind a stations x coils array (NaN where there is none). With
    use_errors, an _err cell that is zero or negative leaves its reading to
    the error model and is counted; without, every _err column is left
    out. A cell that is not finite (inf) is left out as empty and counted.
    Returns the coils, the arrays, the passed-through columns, the reading
    kinds present, the count of _err cells left out and the count of cells
    not finite."""
    columns = _io.survey_columns(survey.columns, **(rules or {}))
    coils, where = [], {}
    for column, (coil, reading) in columns.items():
        if coil not in where:
            where[coil] = len(coils)
            coils.append(coil)
    if not coils:
        raise ValueError("survey: no coil columns (HCP.., VCP.., PRP..)")
    stations = len(survey)
    kinds = ("eca", "eca_err", "quad", "quad_err", "inph", "inph_err")
    arrays = {k: np.full((stations, len(coils)), np.nan) for k in kinds}
    seen = set()
    not_positive = 0
    not_finite = 0
    for column, (coil, reading) in columns.items():
        if (coil, reading) in seen:
            raise ValueError(f"{column}: a second column for {coil.name}"
                             f"{'' if reading == 'eca' else '_' + reading}")
        seen.add((coil, reading))
        values = survey[column]
        try:
            values = values.to_numpy(np.float64)
        except (TypeError, ValueError):
            for i, v in enumerate(values):
                if _cell_value(v) is None:
                    raise ValueError(f"{_io.row_of(survey, i)}: {column}: {v!r} is not a number") from None
            values = np.array([_cell_value(v) for v in values], dtype=np.float64)
        if reading.endswith("_err"):
            if not use_errors:
                continue
            bad = ~(values > 0) & np.isfinite(values)
            not_positive += int(np.count_nonzero(bad))
            values = np.where(bad, np.nan, values)
        # An instrument may mark an over-range reading inf: left out as empty.
        not_finite += int(np.count_nonzero(np.isinf(values)))
        arrays[reading][:, where[coil]] = np.where(np.isfinite(values), values, np.nan)
    return coils, arrays, [c for c in survey.columns if c not in columns], \
        {reading for _, reading in columns.values()}, not_positive, not_finite


def _cell_value(v):
    if v is None:
        return math.nan
    if isinstance(v, str):
        if not v.strip():
            return math.nan
        return _io.parse_number(v)
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def result_columns(layers, blocky, posterior=False, change=False):
    """The columns ``qxem invert`` writes after the passed-through ones."""
    columns = [f"layer{k}" for k in range(1, layers + 1)]
    columns += [f"depth{k}" for k in range(1, layers)]
    columns += ["chi2", "rms_pct"]
    for suffixes in (("_lo", "_hi"), ("_min", "_max")) if blocky else (("_lo", "_hi"),):
        columns += [f"layer{k}{s}" for k in range(1, layers + 1) for s in suffixes]
        columns += [f"depth{k}{s}" for k in range(1, layers) for s in suffixes]
    columns += ["doi"]
    if posterior:
        columns += [f"layer{k}{q}" for k in range(1, layers + 1) for q in _QUANTILES]
        columns += [f"depth{k}{q}" for k in range(1, layers) for q in _QUANTILES]
        columns += ["rhat"]
    if change:
        columns += [f"layer{k}_change_pct" for k in range(1, layers + 1)]
    columns += ["error"]
    return columns


_QUANTILES = ("_p05", "_p50", "_p95")


def place_columns(columns):
    """The columns that place a station, as qxem invert finds them: x, y
    (or easting, northing; any letter case) and line, or None."""
    found = {"x": None, "y": None, "line": None}
    names = {"x": ("x", "easting"), "y": ("y", "northing"), "line": ("line",)}
    for column in columns:
        for key, accepted in names.items():
            if found[key] is None and str(column).lower() in accepted:
                found[key] = column
    return found


def line_numbers(values):
    """A number per station telling its line apart from the others."""
    codes, _ = pd.factorize(pd.Series(values).astype(str))
    return codes.astype(np.int64)


def field_positions(survey, places):
    """x and y of every station as float arrays; a missing or non-numeric
    position is a ValueError naming the row."""
    out = []
    for key in ("x", "y"):
        column = places[key]
        values = pd.to_numeric(survey[column], errors="coerce").to_numpy(np.float64)
        bad = np.nonzero(~np.isfinite(values))[0]
        if len(bad):
            raise ValueError(f"{_io.row_of(survey, bad[0])}: {column}: {survey[column].iloc[bad[0]]!r} "
                             "is not a position in metres")
        out.append(values)
    return out


def plan_field(survey, places, max_edge=None, tile=2048):
    """The tiles qxem invert --neighbours spatial solves a survey in."""
    x, y = field_positions(survey, places)
    lines = None if places["line"] is None else line_numbers(survey[places["line"]])
    return _qxem.plan_field(x, y, lines, 0.0 if max_edge is None else float(max_edge), int(tile))


def invert_tile(coils, arrays, tile, options):
    """The results of a tile's core stations (a dict of arrays as
    invert_stations gives them), arrays holding the tile's stations."""
    return _qxem.invert_stations(list(coils), arrays, dict(options, edges=tile["edges"], keep=tile["core"]))


def merge_tiles(stations, parts):
    """One result dict for `stations` from (rows, part) pairs: each part the
    results of those rows."""
    raw = None
    for rows, part in parts:
        if raw is None:
            raw = {k: np.full((stations,) + v.shape[1:], np.nan) for k, v in part.items() if k != "error"}
            raw["error"] = [""] * stations
        for k, v in part.items():
            if k == "error":
                for r, e in zip(rows, v):
                    raw["error"][r] = e
            else:
                raw[k][rows] = v
    return raw


def prepare(survey, layers=2, smooth=False, depths=None, alpha=None, lateral=None, fit="eca",
            error=(0.02, 0.1), bounds=None, starts=None, transform="accurate", threads=None,
            error_columns="use", posterior=None, seed=None, *, frequency=None, instrument=None,
            height=None, neighbours=None, max_edge=None, time_lapse=False, gamma=None):
    """invert's arguments checked against a survey table: its coil set, the
    readings arrays, the passed-through columns, the engine's options, the
    stations' own heights (or None), the place columns and the neighbours
    (file, spatial, or None without lateral). The options are read and
    checked by the engine, as the command's are."""
    rules = {"frequency": frequency, "instrument": instrument, "height": height}
    options = {
        "smooth": bool(smooth), "layers": layers, "depths": depths, "alpha": alpha, "lateral": lateral,
        "fit": fit, "error": error, "bounds": bounds, "starts": starts, "transform": str(transform),
        "threads": threads, "posterior": posterior, "seed": seed, "error_columns": error_columns,
        "neighbours": neighbours, "max_edge": max_edge, "time_lapse": bool(time_lapse), "gamma": gamma,
    }
    checked = _qxem.check_invert_options(options)
    coils, arrays, passed, kinds, not_positive, not_finite = _coil_readings(
        survey, checked["use_error_columns"], rules)
    try:
        _qxem.check_fitted_readings(checked["fit"], sorted(kinds))
    except ValueError as e:
        raise ValueError(f"survey: {e}") from None
    if not_positive:
        warnings.warn(f"{not_positive} _err {'cell was' if not_positive == 1 else 'cells were'} "
                      f"zero or negative: {'its' if not_positive == 1 else 'their'} readings took "
                      "the error rule", stacklevel=3)
    if not_finite:
        warnings.warn(f"{not_finite} reading {'cell was' if not_finite == 1 else 'cells were'} not "
                      "finite (inf, or beyond a double's range): left out as empty", stacklevel=3)
    # The engine's options as checked, the smooth model's depths filled in.
    options["depths"] = checked["depths"]
    if checked["smooth"] and not options["depths"]:
        options["depths"] = _qxem.default_smooth_depths(list(coils))
    layers = len(options["depths"]) + 1 if checked["smooth"] else checked["layers"]
    for column in passed:
        if column in result_columns(layers, not checked["smooth"], bool(checked["posterior"]), bool(time_lapse)):
            raise ValueError(f"column {column} would clash with an output column of that name")
    heights = _station_heights(survey)
    places = place_columns(passed)
    has_xy = places["x"] is not None and places["y"] is not None
    lowered = [str(c).lower() for c in passed]
    _qxem.check_invert_options(options, {
        "positions": has_xy, "station_heights": heights is not None, "line_column": places["line"] is not None,
        "times": "time" in lowered, "station_keys": "station" in lowered})
    mode = None
    if checked["lateral"] is not None:
        mode = checked["neighbours"] or ("spatial" if has_xy else "file")
    if mode == "file" and places["line"] is not None:
        options["lines"] = line_numbers(survey[places["line"]])
    return coils, arrays, passed, options, heights, places, mode


def _dated_files(files, match_distance, delimiter, rename, rules):
    """Several survey files merged as qxem invert --time-lapse merges them:
    time 1, 2, ... in their order, stations matched by a station column or
    by position within match_distance; those matching none left out, with
    a warning."""
    text, left_out, first, used, origins = _qxem.dated_surveys([os.fspath(f) for f in files],
                                                               match_distance, delimiter)
    if left_out:
        within = "" if used is None else f" within {used:g} m"
        warnings.warn(f"time_lapse: {left_out} station{'s' if left_out > 1 else ''} of later dates "
                      f"matched no station of {os.fspath(files[0])}{within}: left out (the first: "
                      f"{first})", stacklevel=3)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "dates.csv")
        with open(path, "wb") as out:
            out.write(text)
        frame, lines, origins = _read_placed(path, None, rename, rules, origins)
    frame.attrs[_io.ROWS] = [origins.where(line) for line in lines]
    return frame


def _read_placed(path, delimiter, rename, rules, origins=None):
    """A survey file read as qxem invert reads it, one in latitude and
    longitude placed first as the command places it (x, y in the UTM zone of
    its centre, line and distance): the frame, each row's line and the
    origins that name the user's files and lines (None for the file's own)."""
    placed = _qxem.place_survey(path, delimiter or "", rename or "", origins)
    if placed is None:
        frame, lines = _io._read_survey(path, delimiter=delimiter, rename=rename, origins=origins, **rules)
        return frame, lines, origins
    text, crs, origins = placed
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "placed.csv")
        with open(copy, "wb") as out:
            out.write(text)
        frame, lines = _io._read_survey(copy, delimiter="comma", origins=origins, **rules)
    frame.attrs["crs"] = crs
    return frame, lines, origins


def _dated(surveys, delimiter, rename, rules):
    """One table of several surveys, a time column giving each its date."""
    tables, rows = [], []
    for d, table in enumerate(surveys):
        if isinstance(table, pd.DataFrame):
            rows += [f"surveys[{d}]: row {index!r}" for index in table.index]
        else:
            path = os.fspath(table)
            table, lines = _io._read_survey(path, delimiter=delimiter, rename=rename, **rules)
            rows += [f"{path}:{line}" for line in lines]
        if not any(str(c).lower() == "time" for c in table.columns):
            table = table.copy()
            table.insert(0, "time", d)
        tables.append(table)
    if not tables:
        raise ValueError("surveys: no survey given")
    if any(list(t.columns) != list(tables[0].columns) for t in tables):
        raise ValueError("surveys: the surveys' columns differ")
    frame = pd.concat(tables, ignore_index=True)
    frame.attrs[_io.ROWS] = rows
    return _placed_frame(frame, rules)


def _placed_frame(survey, rules):
    """A survey table in latitude and longitude (no x and y) with the x, y,
    line and distance the command's placing gives it, as a copy; any other
    table as it is."""
    names = {str(c).strip().lower() for c in survey.columns}
    if not names & {"lat", "latitude", "nmea", "gga"} or names & {"x", "easting"}:
        return survey
    # Written with a point in the copy and the result, as the command writes them.
    table = _io.with_points(survey)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "survey.csv")
        _io.write_csv(table, path)
        try:
            placed = _qxem.place_survey(path, "comma", "")
        except ValueError as e:
            raise ValueError(_io.row_fault(str(e), path, survey)) from None
        if placed is None:
            return survey
        text, crs, _ = placed
        copy = os.path.join(folder, "placed.csv")
        with open(copy, "wb") as out:
            out.write(text)
        frame, _ = _io._read_survey(copy, delimiter="comma", **rules)
    for column in ("x", "y", "line", "distance"):
        table[column] = frame[column].to_numpy()
    table.attrs["crs"] = crs
    return table


def _time_lapse(survey, gamma, tile, max_edge, arguments):
    """invert(..., time_lapse=True): the dates fitted together, tile by
    tile, as qxem invert --time-lapse does."""
    coils, arrays, passed, options, heights, places, mode = prepare(survey, time_lapse=True, gamma=gamma,
                                                                    **arguments)
    gamma = float(gamma)
    time = next(c for c in passed if str(c).lower() == "time")
    station = next((c for c in passed if str(c).lower() == "station"), None)
    # The dates in their order: by number where every cell is one, else as text.
    values = survey[time]
    missing = np.nonzero((values.isna() | (values.astype(str).str.strip() == "")).to_numpy())[0]
    if len(missing):
        raise ValueError(f"{_io.row_of(survey, missing[0])}: {time}: no date, where time_lapse needs one at "
                         "every station")
    if not pd.api.types.is_numeric_dtype(values):
        values = values.astype(str)
    date = np.searchsorted(np.unique(values.to_numpy()), values.to_numpy()).astype(np.int64)
    spatial = mode == "spatial"
    positions = spatial or station is None
    x, y = field_positions(survey, places) if positions else (None, None)
    if station is not None:
        ids = line_numbers(survey[station])
    else:
        ids = pd.factorize(pd.Series(list(zip(x, y))))[0].astype(np.int64)
    lines = None if places["line"] is None else line_numbers(survey[places["line"]])
    lateral = options["lateral"]
    unit = lateral if lateral is not None and lateral > 0 else gamma
    plan = _qxem.plan_time_lapse(ids, date, lines, x, y, spatial, lateral / unit if lateral and unit > 0 else 0.0,
                                 gamma / unit if unit > 0 else 0.0, 0.0 if max_edge is None else float(max_edge),
                                 int(tile))
    options = dict(options, lateral=unit)
    options.pop("lines", None)
    raw = merge_tiles(len(survey), [
        (t["stations"][t["core"]], invert_tile(coils, {k: v[t["stations"]] for k, v in arrays.items()}, t, options))
        for t in plan["tiles"]])
    first = plan["first"]
    modelled = np.array([not e for e in raw["error"]], dtype=bool)
    change = np.full(raw["layer"].shape, np.nan)
    both = modelled & modelled[first]
    change[both] = 100.0 * (raw["layer"][both] / raw["layer"][first[both]] - 1.0)
    raw["layer_change_pct"] = change
    _warn_poor_fit(raw, True)
    return _result_frame(survey, passed, raw)


def invert(survey=None, layers=2, smooth=False, depths=None, alpha=None, lateral=None, fit="eca",
           error=(0.02, 0.1), bounds=None, starts=None, transform="accurate", threads=None,
           error_columns="use", posterior=None, seed=None, *, frequency=None, instrument=None,
           height=None, rename=None, delimiter=None, neighbours=None, max_edge=None, tile=2048,
           time_lapse=False, gamma=None, surveys=None, match_distance=None):
    """The layered earth under each station of a survey, as ``qxem invert``
    writes it.

    survey: a survey table (passed-through columns, then <coil> ECa in mS/m
    and optionally <coil>_quad, <coil>_inph in ppt and <coil>_err,
    <coil>_quad_err, <coil>_inph_err standard deviations; NaN leaves a
    reading out) or the path of a survey file.

    layers: blocky layers (1 to 5); smooth: fixed layers at depths (m,
    default about 20 on a log scale) with a roughness penalty of weight
    alpha (default: chosen per station to fit the readings to their
    errors); lateral: BETA coupling neighbouring stations (never those of
    different lines, by a line column): neighbours "file" (each to the next
    row; a new line value starts a new profile) or "spatial" (the Delaunay
    graph of x, y, ties up to max_edge metres, default 3 times the median
    spacing, solved in tiles of `tile` core stations), by default spatial
    when the survey has x and y (or easting and northing) columns;
    fit: "eca", "quad" or "quad,inph"; error: (relative, absolute) where no
    _err column says (absolute in mS/m, or ppt/10 for in-phase and
    quadrature); error_columns: "use" (an _err cell that is zero or negative
    leaves its reading to error, with a warning that counts them) or
    "ignore" (error gives every standard deviation); bounds: {"cond": (min, max), "thick": (min, max)} in mS/m
    and m, or "cond=MIN:MAX,thick=MIN:MAX"; starts: blocky starts;
    transform: "accurate" or "seed"; threads: None for all cores;
    posterior: N draws per station from the posterior of the blocky model
    (uniform prior in the log parameters within bounds), adding their
    5 %, 50 % and 95 % quantiles layerK_p05/_p50/_p95, depthK_p05/_p50/_p95
    and rhat, the chains' largest split R-hat; seed: the chains' seed
    (default 1), each station's following from it and its position.

    The coil columns' names: frequency (Hz) or instrument ("qx71") gives
    the frequency of a name without one (which is otherwise refused),
    height (m) the height of a name without one; a "height" column gives
    each station's own coil height. A path is read with delimiter and
    rename as read_survey reads it. A survey in latitude and longitude (no
    x and y), a file or a table, is placed as the command places it: x, y in
    the UTM zone of its centre, line and distance added, the base stations
    a line of their own.

    Returns the passed-through columns, then layer1.. (mS/m), depth1.. (m),
    chi2, rms_pct, the 1-sigma ranges layerK_lo/_hi, depthK_lo/_hi, for
    blocky models the equivalence ranges layerK_min/_max, depthK_min/_max,
    then doi (m) and error (why a station has no model, else empty).

    time_lapse: the survey's dates (its time column, in the order of its
    values) fitted together, each station (by its station column, else by
    x, y) tied to its next date with weight gamma (default 1), adding
    layerK_change_pct, each layer's change from the station's first date;
    surveys: instead of survey, a list of survey tables or paths, one per
    date (each given a time column of its place in the list where it has
    none), for time_lapse. Several paths (no table among them) are merged as
    qxem invert --time-lapse A.csv B.csv merges them, with its numbers bit
    for bit: time 1, 2, ... in their order, stations matched by a station
    column or else by position within match_distance (m; default a third
    of the first date's median station spacing), those matching none left
    out with a warning.

    Warns (warnings.warn) when more than a tenth of the stations with a
    model fit with chi-squared per reading above 4.
    """
    rules = {"frequency": frequency, "instrument": instrument, "height": height}
    if surveys is not None:
        if survey is not None or not time_lapse:
            raise ValueError("surveys: one survey per date, for time_lapse, instead of survey")
        if len(surveys) > 1 and not any(isinstance(s, pd.DataFrame) for s in surveys):
            survey = _dated_files(surveys, match_distance, delimiter, rename, rules)
        else:
            if match_distance is not None:
                raise ValueError("match_distance goes with surveys given as several files")
            survey = _dated(surveys, delimiter, rename, rules)
    elif match_distance is not None:
        raise ValueError("match_distance goes with surveys given as several files")
    elif survey is None:
        raise ValueError("survey: none given")
    elif not isinstance(survey, pd.DataFrame):
        survey = _read_placed(os.fspath(survey), delimiter, rename, rules)[0]
    else:
        survey = _placed_frame(survey, rules)
    if time_lapse:
        return _time_lapse(survey, 1.0 if gamma is None else gamma, tile, max_edge, dict(
            layers=layers, smooth=smooth, depths=depths, alpha=alpha, lateral=lateral, fit=fit, error=error,
            bounds=bounds, starts=starts, transform=transform, threads=threads, error_columns=error_columns,
            posterior=posterior, seed=seed, frequency=frequency, instrument=instrument, height=height,
            neighbours=neighbours, max_edge=max_edge))
    coils, arrays, passed, options, heights, places, mode = prepare(
        survey, layers, smooth, depths, alpha, lateral, fit, error, bounds, starts, transform, threads,
        error_columns, posterior, seed, frequency=frequency, instrument=instrument, height=height,
        neighbours=neighbours, max_edge=max_edge, gamma=gamma)
    if mode == "spatial" and len(survey):
        plan = plan_field(survey, places, max_edge, tile)
        raw = merge_tiles(len(survey), [
            (t["stations"][t["core"]],
             invert_tile(coils, {k: v[t["stations"]] for k, v in arrays.items()}, t, options))
            for t in plan["tiles"]])
    else:
        raw = _invert_at_heights(list(coils), arrays, options, heights)
    _warn_poor_fit(raw, options["lateral"] is not None)
    raw["posterior"] = posterior is not None
    return _result_frame(survey, passed, raw)


def _station_heights(survey):
    """Each station's coil height (m) from a "height" column, NaN where it
    leaves the coils' own; None without such a column."""
    names = [c for c in survey.columns if isinstance(c, str) and c.strip().lower() == "height"]
    if not names:
        return None
    values = survey[names[0]]
    try:
        heights = values.to_numpy(np.float64)
    except (TypeError, ValueError):
        heights = np.array([_cell_value(v) for v in values], dtype=object)
        bad = [i for i, v in enumerate(heights) if v is None]
        if bad:
            raise ValueError(f"{_io.row_of(survey, bad[0])}: {names[0]}: {values.iloc[bad[0]]!r} is not "
                             "a number") from None
        heights = heights.astype(np.float64)
    bad = np.nonzero(heights < 0)[0]
    if len(bad):
        raise ValueError(f"{_io.row_of(survey, bad[0])}: {names[0]}: {heights[bad[0]]!r} is not a "
                         "height (m, 0 or more)")
    return heights


def _invert_at_heights(coils, arrays, options, heights):
    """invert_stations, each station with its coils at its own height where
    heights gives one, as the command does."""
    own = np.zeros(len(next(iter(arrays.values()))), dtype=bool) if heights is None else \
        ~np.isnan(heights) & np.array([any(c.height != h for c in coils) for h in heights])
    if not own.any():
        return _qxem.invert_stations(coils, arrays, options)
    groups = [(None, np.nonzero(~own)[0])] + [(h, np.nonzero(own & (heights == h))[0])
                                             for h in np.unique(heights[own])]
    merged = None
    for h, rows in groups:
        if not len(rows):
            continue
        at = coils if h is None else [_qxem.Coil(c.orientation, c.spacing, c.frequency, float(h))
                                      for c in coils]
        raw = _qxem.invert_stations(at, {k: v[rows] for k, v in arrays.items()}, options)
        if merged is None:
            merged = {k: (np.full((len(own),) + np.shape(v)[1:], np.nan) if isinstance(v, np.ndarray)
                          else [None] * len(own)) for k, v in raw.items()}
        for k, v in raw.items():
            if isinstance(v, np.ndarray):
                merged[k][rows] = v
            else:
                for i, row in enumerate(rows):
                    merged[k][row] = v[i]
    return merged


def _warn_poor_fit(raw, lateral):
    """The command's poor-fit line, as a warning."""
    fitted = [not e for e in raw["error"]]
    message = _qxem.poor_fit_warning(np.asarray(raw["chi2"], dtype=np.float64), fitted, bool(lateral))
    if message is not None:
        warnings.warn(message, stacklevel=3)


def _result_frame(survey, passed, raw):
    n = raw["layer"].shape[1]
    blocky = "layer_min" in raw
    data = {c: survey[c].to_numpy() for c in passed}
    out = {}
    for k in range(n):
        out[f"layer{k + 1}"] = raw["layer"][:, k]
        if k + 1 < n:
            out[f"depth{k + 1}"] = raw["depth"][:, k]
    out["chi2"] = raw["chi2"]
    out["rms_pct"] = raw["rms_pct"]
    for lo, hi in (("_lo", "_hi"), ("_min", "_max")):
        if lo == "_min" and not blocky:
            continue
        for k in range(n):
            out[f"layer{k + 1}{lo}"] = raw["layer" + lo][:, k]
            out[f"layer{k + 1}{hi}"] = raw["layer" + hi][:, k]
        for k in range(n - 1):
            out[f"depth{k + 1}{lo}"] = raw["depth" + lo][:, k]
            out[f"depth{k + 1}{hi}"] = raw["depth" + hi][:, k]
    out["doi"] = raw["doi"]
    posterior = raw.get("posterior", False)
    if posterior:
        for q in _QUANTILES:
            for k in range(n):
                out[f"layer{k + 1}{q}"] = raw["layer" + q][:, k]
            for k in range(n - 1):
                out[f"depth{k + 1}{q}"] = raw["depth" + q][:, k]
        out["rhat"] = raw["rhat"]
    change = "layer_change_pct" in raw
    if change:
        for k in range(n):
            out[f"layer{k + 1}_change_pct"] = raw["layer_change_pct"][:, k]
    out["error"] = np.array(raw["error"], dtype=object)
    columns = result_columns(n, blocky, posterior, change)
    data.update({c: out[c] for c in columns})
    return pd.DataFrame(data, index=survey.index, columns=passed + columns)
