"""Forward modelling: the readings of a coil set over layered earths."""

import numpy as np
import pandas as pd

from . import _qxem
from ._io import layout_faults, model_columns

Coil = _qxem.Coil
QX71 = tuple(_qxem.qx71_coils())


def coil_set(coils=None, height=None, *, frequency=None, instrument=None):
    """A tuple of Coil values from names ("HCP10f6400h0", or one string of
    comma-separated names), Coil values, or None for the QX-71's six pairs.
    A name without its frequency ("HCP10") takes frequency (Hz) or the
    instrument's ("qx71": its frequency for each of its spacings), as
    qxem forward --coils does, and is refused without either. height,
    when given, replaces the height of every pair."""
    if coils is None:
        coils = QX71
    if isinstance(coils, (str, Coil)):
        coils = [coils]
    result = []
    for coil in coils:
        if isinstance(coil, Coil):
            result.append(coil)
        elif isinstance(coil, str):
            try:
                result.extend(_qxem.coil_names(coil, None if frequency is None else float(frequency),
                                               instrument or ""))
            except ValueError as e:
                raise ValueError(f"coils: {e}") from None
        else:
            raise TypeError(f"coils: {coil!r} is neither a name nor a Coil")
    if not result:
        raise ValueError("coils: no coil pair given")
    if height is not None:
        result = [Coil(c.orientation, c.spacing, c.frequency, float(height)) for c in result]
    return tuple(result)


def reading_columns(coils):
    """The columns the readings of a coil set take in a survey table."""
    return [f"{c.name}{suffix}" for c in coils for suffix in ("", "_inph", "_quad")]


def _threads(threads):
    if threads is None:
        return 0
    threads = int(threads)
    if threads < 1:
        raise ValueError(f"threads: {threads} is not a positive count")
    return threads


def _as_model_array(a):
    # Float64 C-contiguous input goes to the engine as it is; anything
    # else is converted once.
    if isinstance(a, np.ndarray) and a.dtype == np.float64 and a.flags.c_contiguous:
        return a
    return np.ascontiguousarray(a, dtype=np.float64)


def _run(values, bottoms, coils, transform, threads, resistivity):
    return _qxem.forward_arrays(values, bottoms, list(coils), transform, threads, resistivity)


def _readings_frame(eca, inph, quad, coils, index):
    data = {}
    for j, coil in enumerate(coils):
        data[coil.name] = eca[:, j]
        data[coil.name + "_inph"] = inph[:, j]
        data[coil.name + "_quad"] = quad[:, j]
    return pd.DataFrame(data, index=index)


def forward(conductivity, depth=None, coils=None, transform="accurate", threads=None, *,
            height=None, keep_going=False, frequency=None, instrument=None):
    """The readings of a coil set over layered earths, as ``qxem forward``
    writes them.

    conductivity: mS/m, models x layers (or 1-D for one model); depth: the
    depths of the layer bottoms in m, models x (layers - 1) (1-D for one
    model; may be left out for half-spaces). Or conductivity may be a table
    of models as read_models gives (layer/depth or res/thick columns, rows
    of different layer counts padded with NaN), with depth left out: its
    other columns are passed through.

    coils: names, Coil values or QX71 (the default); frequency or
    instrument: of the names without a frequency (see coil_set).
    transform: "accurate" or "seed". threads: None for all cores.

    Returns a DataFrame: the passed-through columns, then for each coil
    <coil> (ECa, mS/m), <coil>_inph and <coil>_quad (ppt). Bad input raises
    a ValueError naming the row and the column; with keep_going, such rows
    get their reason in an "error" column and no readings instead.
    """
    coils = coil_set(coils, height, frequency=frequency, instrument=instrument)
    threads = _threads(threads)
    if isinstance(conductivity, pd.DataFrame):
        if depth is not None:
            raise ValueError("depth: give the depths as columns of the models table")
        return _forward_table(conductivity, coils, transform, threads, keep_going)

    values = _as_model_array(conductivity)
    single = values.ndim == 1
    if single:
        values = values[None, :]
    if values.ndim != 2:
        raise ValueError(f"conductivity: expected models x layers, got {values.ndim} dimensions")
    models, layers = values.shape
    if depth is None:
        if layers != 1:
            raise ValueError(f"depth: {layers - 1} depths are needed for {layers} layers")
        bottoms = np.empty((models, 0))
    else:
        bottoms = _as_model_array(depth)
        if bottoms.ndim == 1 and single:
            bottoms = bottoms[None, :]
        if bottoms.shape != (models, layers - 1):
            raise ValueError(f"depth: expected shape {(models, layers - 1)} for conductivity "
                             f"of shape {values.shape}, got {bottoms.shape}")
    eca, inph, quad, failures = _run(values, bottoms, coils, transform, threads, False)
    result = _readings_frame(eca, inph, quad, coils, pd.RangeIndex(models))
    return _finish(result, failures, keep_going, lambda i: f"row {i}")


def _finish(result, failures, keep_going, where):
    if failures and not keep_going:
        row = min(failures)
        raise ValueError(f"{where(row)}: {failures[row]}")
    if keep_going:
        errors = np.full(len(result), "", dtype=object)
        for row, message in failures.items():
            errors[row] = message
        result["error"] = errors
    return result


def _forward_table(models, coils, transform, threads, keep_going):
    values_name, bottoms_name, n, passed = model_columns(models.columns)
    resistivity = values_name == "res"
    failures = layout_faults(models)
    if failures and not keep_going:
        row = min(failures)
        raise ValueError(f"row {models.index[row]!r}: {failures[row]}")
    v = models[[f"{values_name}{k}" for k in range(1, n + 1)]].to_numpy(np.float64)
    b = models[[f"{bottoms_name}{k}" for k in range(1, n)]].to_numpy(np.float64)
    filled = ~np.isnan(v)
    layers = np.where(filled.any(axis=1), n - np.argmax(filled[:, ::-1], axis=1), 0)
    count = len(models)
    eca = np.full((count, len(coils)), np.nan)
    inph = eca.copy()
    quad = eca.copy()
    good = np.ones(count, dtype=bool)
    good[list(failures)] = False
    for group in np.unique(layers[good]):
        rows = np.nonzero(good & (layers == group))[0]
        e, p, q, f = _run(np.ascontiguousarray(v[rows, :group]),
                          np.ascontiguousarray(b[rows, :group - 1]), coils, transform, threads,
                          resistivity)
        eca[rows], inph[rows], quad[rows] = e, p, q
        failures.update({int(rows[i]): message for i, message in f.items()})
    readings = _readings_frame(eca, inph, quad, coils, models.index)
    result = pd.concat([models[passed], readings], axis=1)
    return _finish(result, failures, keep_going, lambda i: f"row {models.index[i]!r}")
