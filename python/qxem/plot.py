"""The pictures a surveyor looks at, each a function that draws into a new
matplotlib Figure, or into the Axes given as ``ax``, and returns the Figure:

    sounding(survey, models, station)  ECa against coil spacing, observed
                                       and fitted, beside the model with its
                                       ranges and depth of investigation
    sensitivity(model, coils)          the depth sensitivity of each coil
    section(result)                    an inverted profile as a colour
                                       section against depth, a section a line
    map(grid, stations)                a grid of qxem grid as a map
    slice(result, depths, cell=M)      conductivity at several depths, a row
                                       of maps on one colour scale

and from the shell (``qxem plot`` runs the same), writing PNG or SVG by the
output's name:

    python3 -m qxem.plot sounding SURVEY [MODELS] --station N -o OUT
    python3 -m qxem.plot sensitivity MODELS [--row N] [--coils LIST] -o OUT
    python3 -m qxem.plot section RESULT [--line N] -o OUT
    python3 -m qxem.plot map GRID.tif [--stations FILE] -o OUT
    python3 -m qxem.plot slice RESULT --depths 1,2,4 --cell M -o OUT
"""

import argparse
import math
import os
import re
import sys

import numpy as np
import pandas as pd

try:
    from matplotlib.collections import LineCollection, PolyCollection
    from matplotlib.colors import LogNorm, Normalize
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch, Rectangle
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter, NullLocator
except ModuleNotFoundError as missing:
    if missing.name and missing.name.split(".")[0] == "matplotlib":
        if __name__ == "__main__":
            print(f"{os.environ.get('QXEM_PLOT_PROG', 'python3 -m qxem.plot')}: the pictures "
                  "need matplotlib: install the Debian package python3-matplotlib",
                  file=sys.stderr)
            sys.exit(1)
        raise ModuleNotFoundError("qxem.plot needs matplotlib: install the Debian package "
                                  "python3-matplotlib", name="matplotlib") from missing
    raise

from . import _io
from . import _plot_maps
from ._plot_maps import map, slice  # noqa: F401 (the field's pictures)

_ORIENTATION_STYLE = {"HCP": ("tab:blue", "o"), "VCP": ("tab:orange", "s"),
                      "PRP": ("tab:green", "^")}
_ELEVATION_COLUMNS = ("elevation", "elev", "z")
# The shares of the shown cells below and above the colour scale.
_COLOUR_PERCENTILES = (2.0, 98.0)
# The depth shown by default, in deepest depths of investigation.
_DOI_DEPTHS_SHOWN = 1.5
_BELOW_DOI = {"facecolor": (1.0, 1.0, 1.0, 0.6), "edgecolor": (0.35, 0.35, 0.35, 0.5),
              "hatch": "///"}
_RANGE_STYLE = {"sigma": ("tab:blue", 0.30, "1-sigma range"),
                "equivalence": ("tab:orange", 0.18, "equivalent models (chi-squared + 4)"),
                "posterior": ("tab:green", 0.25, "posterior 5-95 %")}


def _table(source, reader):
    if isinstance(source, pd.DataFrame):
        return source
    return reader(source)


def _read_any(path):
    """An inversion result or a models file: both have the model columns."""
    return _io.read_models(path)


def _number(value):
    """A table cell as a float, NaN when it holds none."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        return math.nan
    return v


def _values(rows, columns):
    """The columns as floats, NaN where a cell holds no number (an empty
    column is read as text)."""
    return np.column_stack([pd.to_numeric(rows[c], errors="coerce").to_numpy(np.float64)
                            for c in columns]) if columns else np.empty((len(rows), 0))


def _column(rows, column):
    return _values(rows, [column])[:, 0]


def _model_arrays(row):
    """Conductivity (mS/m) and layer-bottom depths (m) of one table row."""
    columns = list(row.index)
    values, bottoms, n, _ = _io.model_columns(columns)
    v = np.array([row[f"{values}{k}"] for k in range(1, n + 1)], dtype=np.float64)
    b = np.array([row[f"{bottoms}{k}"] for k in range(1, n)], dtype=np.float64)
    layers = int((~np.isnan(v)).sum())
    v, b = v[:layers], b[:max(layers - 1, 0)]
    if values == "res":
        v = 1000.0 / v
        b = np.cumsum(b)
    return v, b


def _series(row, name, suffix, count):
    """row[name1 + suffix] .. row[name<count> + suffix] as floats, or None
    when the row lacks any of them or holds no finite one."""
    keys = [f"{name}{k}{suffix}" for k in range(1, count + 1)]
    if not all(k in row.index for k in keys):
        return None
    values = np.array([_number(row[k]) for k in keys])
    return values if np.isfinite(values).any() else None


def _nice(value):
    """value to two significant digits, for a tick."""
    if value <= 0 or not math.isfinite(value):
        return value
    return float(f"{value:.2g}")


def _log_ticks(low, high):
    """Labelled ticks on a log axis from low to high: every decade, and
    between the decades 2 and 5, or every digit, so that at least three
    are labelled."""
    if not (0 < low < high):
        return [low]
    first, last = math.floor(math.log10(low)), math.ceil(math.log10(high))
    # 1, 2 and 5 of each decade over up to four decades; beyond, the decades.
    choices = ((1, 2, 5), (1, 2, 3, 4, 5, 6, 7, 8, 9)) if last - first <= 4 else ((1,),)
    for subs in choices:
        ticks = [m * 10.0 ** e for e in range(first, last + 1) for m in subs]
        inside = [t for t in ticks if low * (1 - 1e-9) <= t <= high * (1 + 1e-9)]
        if len(inside) >= 3:
            return inside
    # Less than a tenth of a decade: its ends and middle.
    return sorted({_nice(low), _nice(math.sqrt(low * high)), _nice(high)})


def _label_log_axis(axis, low, high):
    """The log axis labelled with plain numbers at _log_ticks, no minor labels."""
    axis.set_major_locator(FixedLocator(_log_ticks(low, high)))
    axis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    axis.set_minor_locator(NullLocator())
    axis.set_minor_formatter(NullFormatter())


def _station_label(row, station):
    """The station's name, or its x, or `station` (its row); None when the
    row names nothing and no row is given."""
    for name in ("station", "name", "id"):
        if name in row.index and isinstance(row[name], str) and row[name]:
            return f"station {row[name]}"
    if "x" in row.index and isinstance(row["x"], float) and math.isfinite(row["x"]):
        return f"x = {row['x']:g} m"
    return None if station is None else f"station {station}"


# --- sounding ------------------------------------------------------------------

def _reading_sd(value, given, error):
    relative, absolute = error
    if given is not None and np.isfinite(given):
        return given
    return relative * abs(value) + absolute


def _layer_boxes(ax, low, high, tops, bottoms, colour, alpha):
    """One box a layer from conductivity low to high over its depths."""
    boxes = [[(lo, top), (hi, top), (hi, bottom), (lo, bottom)]
             for lo, hi, top, bottom in zip(low, high, tops, bottoms)
             if np.isfinite(lo) and np.isfinite(hi) and hi > 0]
    if boxes:
        ax.add_collection(PolyCollection(boxes, facecolors=colour, edgecolors="none",
                                         alpha=alpha))


def _depth_bars(ax, x, low, high, colour, alpha, width):
    """A vertical bar at each interface from depth low to high."""
    bars = [[(xi, lo), (xi, hi)] for xi, lo, hi in zip(x, low, high)
            if np.isfinite(lo) and np.isfinite(hi)]
    if bars:
        ax.add_collection(LineCollection(bars, colors=colour, alpha=alpha, linewidths=width,
                                         capstyle="butt"))


def _model_panel(ax, row, conductivity, depth, bottom_default):
    """The model as a step line, conductivity along x, depth downwards, with
    its 1-sigma and equivalence ranges, the posterior's 5-95 % band and
    median when the row has them, and the part below the depth of
    investigation hatched."""
    n = len(conductivity)
    doi = _number(row.get("doi")) if row is not None else math.nan
    deepest = depth[-1] if len(depth) else 0.0
    bottom = _DOI_DEPTHS_SHOWN * doi if math.isfinite(doi) and doi > 0 else bottom_default
    bottom = max(bottom, 1.2 * deepest)
    tops = np.concatenate([[0.0], depth])
    bottoms = np.concatenate([depth, [bottom]])
    shown = [conductivity]
    handles = []
    if row is not None:
        # The widest first, so that the narrower lie on top.
        kinds = (("equivalence", "_min", "_max"), ("posterior", "_p05", "_p95"),
                 ("sigma", "_lo", "_hi"))
        for kind, lo_suffix, hi_suffix in kinds:
            colour, alpha, label = _RANGE_STYLE[kind]
            low, high = _series(row, "layer", lo_suffix, n), _series(row, "layer", hi_suffix, n)
            if low is None or high is None:
                continue
            layer_tops, layer_bottoms = tops, bottoms
            if kind == "posterior":
                middle = _series(row, "depth", "_p50", n - 1) if n > 1 else np.array([])
                if middle is not None and np.isfinite(middle).all():
                    layer_tops = np.concatenate([[0.0], middle])
                    layer_bottoms = np.concatenate([middle, [max(bottom, middle[-1])]])
            _layer_boxes(ax, low, high, layer_tops, layer_bottoms, colour, alpha)
            shown += [low[np.isfinite(low) & (low > 0)], high[np.isfinite(high) & (high > 0)]]
            if n > 1:
                d_low = _series(row, "depth", lo_suffix, n - 1)
                d_high = _series(row, "depth", hi_suffix, n - 1)
                if d_low is not None and d_high is not None:
                    x = np.sqrt(conductivity[:-1] * conductivity[1:])
                    _depth_bars(ax, x, d_low, d_high, colour, min(1.0, 2 * alpha),
                                7 if kind == "equivalence" else 4)
            handles.append(Patch(facecolor=colour, alpha=alpha, label=label))
    ax.plot(np.repeat(conductivity, 2), np.column_stack([tops, bottoms]).ravel(),
            color="black", label="model")
    handles.insert(0, Line2D([], [], color="black", label="model"))
    if row is not None:
        median = _series(row, "layer", "_p50", n)
        median_depth = _series(row, "depth", "_p50", n - 1) if n > 1 else np.array([])
        if median is not None and median_depth is not None:
            m_tops = np.concatenate([[0.0], median_depth])
            m_bottoms = np.concatenate([median_depth, [bottom]])
            ax.plot(np.repeat(median, 2), np.column_stack([m_tops, m_bottoms]).ravel(),
                    color="tab:green", linestyle="--", label="posterior median")
            handles.append(Line2D([], [], color="tab:green", linestyle="--",
                                  label="posterior median"))
    ax.set_xscale("log")
    values = np.concatenate([np.asarray(v, dtype=np.float64) for v in shown])
    values = values[np.isfinite(values) & (values > 0)]
    low, high = values.min(), values.max()
    if high / low < 10:
        middle = math.sqrt(low * high)
        low, high = min(low, middle / 4), max(high, middle * 4)
    else:
        low, high = low / 1.5, high * 1.5
    ax.set_xlim(low, high)
    _label_log_axis(ax.xaxis, low, high)
    if math.isfinite(doi) and 0 < doi < bottom:
        ax.add_patch(Rectangle((low, doi), high - low, bottom - doi, linewidth=0,
                               **_BELOW_DOI))
        handles.append(Patch(label=f"below the depth of investigation, {doi:.3g} m",
                             **_BELOW_DOI))
    ax.set_ylim(bottom, 0.0)
    ax.set_xlabel("conductivity (mS/m)")
    ax.set_ylabel("depth (m)")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(handles=handles, fontsize="x-small", loc="lower left")


def sounding(survey, models=None, station=0, *, error=(0.02, 0.1), transform="accurate",
             title=None, ax=None):
    """ECa against coil spacing at one station: the observed readings with
    error bars (from the survey's <coil>_err columns, or error = (relative,
    absolute mS/m) as ``qxem invert`` assumes), the readings of the fitted
    model as lines, one series per orientation, and beside them the model
    as a step profile with its 1-sigma ranges (layerK_lo/_hi,
    depthK_lo/_hi), equivalence ranges (_min/_max), the posterior's 5-95 %
    band and median (_p05/_p50/_p95) where the models have them, and the
    depth of investigation (doi).

    survey: a survey table or file; models: an inversion result or models
    table (or file) whose row at the same position is that station's model;
    station: the row's position; ax: an Axes for the readings alone, or a
    pair (readings, model).
    """
    from ._forward import forward
    survey = _table(survey, _io.read_survey)
    if not 0 <= station < len(survey):
        raise ValueError(f"station: {station} is not a row of the survey ({len(survey)} rows)")
    coils = _io.survey_columns(survey.columns)
    eca = [(column, coil) for column, (coil, reading) in coils.items() if reading == "eca"]
    if not eca:
        raise ValueError("survey: no ECa columns")
    row = survey.iloc[station]
    model = None
    model_row = None
    if models is not None:
        models = _table(models, _read_any)
        if not 0 <= station < len(models):
            raise ValueError(f"station: {station} is not a row of the models ({len(models)} rows)")
        model_row = models.iloc[station]
        model = _model_arrays(model_row)
        if len(model[0]) == 0:
            model = None

    own = ax is None
    if own:
        fig = Figure(figsize=(9.0, 4.8), layout="constrained")
        ax, ax_model = fig.subplots(1, 2, gridspec_kw={"width_ratios": [2.0, 1.2]})
    elif isinstance(ax, (tuple, list)):
        ax, ax_model = ax
        fig = ax.figure
    else:
        ax_model = None
        fig = ax.figure
    predicted = None
    if model is not None:
        predicted = forward(model[0], model[1], [coil for _, coil in eca],
                            transform=transform).iloc[0]
    for orientation, (color, marker) in _ORIENTATION_STYLE.items():
        series = sorted(((coil.spacing, column, coil) for column, coil in eca
                         if coil.orientation == orientation), key=lambda s: s[0])
        if not series:
            continue
        spacing = np.array([s for s, _, _ in series])
        observed = np.array([row[column] for _, column, _ in series], dtype=np.float64)
        given = [row.get(column + "_err") for _, column, _ in series]
        sd = np.array([_reading_sd(v, g, error) for v, g in zip(observed, given)])
        shown = np.isfinite(observed)
        if shown.any():
            ax.errorbar(spacing[shown], observed[shown], yerr=sd[shown], color=color,
                        marker=marker, linestyle="none", capsize=3,
                        label=f"{orientation} observed")
        if predicted is not None:
            fitted = np.array([predicted[coil.name] for _, _, coil in series])
            ax.plot(spacing, fitted, color=color, linestyle="-", label=f"{orientation} model")
    ax.set_xscale("log")
    spacings = sorted({coil.spacing for _, coil in eca})
    ax.set_xticks(spacings, [f"{s:g}" for s in spacings])
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xlabel("coil spacing (m)")
    ax.set_ylabel("apparent conductivity ECa (mS/m)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small")
    if ax_model is not None:
        if model is not None:
            deepest = model[1][-1] if len(model[1]) else 0.0
            _model_panel(ax_model, model_row, model[0], model[1],
                         max(1.5 * max(spacings), 1.3 * deepest))
            ax_model.set_title("model", fontsize="medium")
        else:
            ax_model.set_axis_off()
    label = _station_label(row, station)
    text = title or f"Sounding at {label}"
    if own:
        fig.suptitle(text)
    else:
        ax.set_title(text, fontsize="medium")
    return fig


# --- sensitivity ---------------------------------------------------------------

def sensitivity_curves(conductivity, depth=(), coils=None, *, depth_max=None, layers=63,
                       transform="accurate"):
    """The depth sensitivity of each coil over a layered earth: the change
    of its ECa per change of the conductivity of a thin layer, per metre of
    that layer's thickness (1/m), from the engine's exact derivatives on the
    earth cut into `layers` thin layers (1 to 63, default 63: the engine's
    64 layers less the half-space below) down to depth_max (default twice
    the largest spacing). A DataFrame indexed by the thin layers' mid-depths (m),
    one column per coil."""
    from . import _qxem
    from ._forward import coil_set
    coils = coil_set(coils)
    conductivity = np.atleast_1d(np.asarray(conductivity, dtype=np.float64))
    depth = np.atleast_1d(np.asarray(depth, dtype=np.float64))
    if len(depth) != len(conductivity) - 1:
        raise ValueError(f"depth: {len(conductivity) - 1} depths are needed for "
                         f"{len(conductivity)} layers")
    if not np.all(conductivity > 0):
        raise ValueError("conductivity: the sensitivity needs positive conductivities")
    if depth_max is None:
        depth_max = 2.0 * max(c.spacing for c in coils)
    if not 1 <= layers <= 63:
        raise ValueError(f"layers: {layers}, expected 1 to 63 thin layers")
    edges = np.linspace(0.0, depth_max, layers + 1)
    mid = 0.5 * (edges[:-1] + edges[1:])
    fine = conductivity[np.searchsorted(depth, mid)]
    below = conductivity[np.searchsorted(depth, depth_max)]
    values = np.concatenate([fine, [below]])
    d = _qxem.derivatives(values, edges[1:], list(coils), transform, False)
    thickness = np.diff(edges)
    # d ECa / d ln(sigma) over sigma is d ECa / d sigma; per metre of layer.
    curves = d["d_cond_eca"][:, :-1] / values[None, :-1] / thickness[None, :]
    return pd.DataFrame(curves.T, index=pd.Index(mid, name="depth"),
                        columns=[c.name for c in coils])


# A title lists the earth's layers when it has at most this many; their
# bottoms are marked when it has fewer than _LAYERS_MARKED.
_LAYERS_IN_TITLE = 3
_LAYERS_MARKED = 6


def _earth_text(conductivity, depth):
    parts = [f"{v:.3g} mS/m to {d:.3g} m" for v, d in zip(conductivity, depth)]
    parts.append(f"{conductivity[-1]:.3g} mS/m" + (" below" if len(depth) else ""))
    return ", ".join(parts)


def sensitivity(conductivity, depth=(), coils=None, *, depth_max=None, transform="accurate",
                title=None, ax=None, station=None):
    """The depth sensitivity of each coil of a coil set over a layered earth
    (conductivity in mS/m, layer-bottom depths in m, or one row of a models
    table as conductivity), as curves against depth; the earth's layer
    bottoms are marked. The title names the station (station, or the row's
    station, name, id or x) and, for an earth of a few layers, the layers.
    See sensitivity_curves."""
    label = station
    if isinstance(conductivity, pd.Series):
        row = conductivity
        if label is None:
            label = _station_label(row, None)
        conductivity, depth = _model_arrays(row)
    conductivity = np.atleast_1d(np.asarray(conductivity, dtype=np.float64))
    depth = np.atleast_1d(np.asarray(depth, dtype=np.float64))
    curves = sensitivity_curves(conductivity, depth, coils, depth_max=depth_max,
                                transform=transform, layers=63)
    own = ax is None
    if own:
        fig = Figure(figsize=(6.4, 6.0), layout="constrained")
        ax = fig.subplots()
    else:
        fig = ax.figure
    for column in curves.columns:
        style = _ORIENTATION_STYLE.get(column[:3], ("black", None))
        ax.plot(curves[column].to_numpy(), curves.index.to_numpy(), label=column,
                linestyle="-" if column.startswith("HCP") else "--",
                color=None if len(curves.columns) > 3 else style[0])
    # The layer bottoms of a blocky earth; a smooth model's fixed layering
    # would only crowd the picture.
    if len(depth) < _LAYERS_MARKED:
        for b in depth:
            if b < curves.index[-1]:
                ax.axhline(b, color="grey", linewidth=0.8, linestyle=":")
    ax.axvline(0.0, color="black", linewidth=0.6)
    ax.set_ylim(curves.index[-1] + 0.5 * (curves.index[1] - curves.index[0]), 0.0)
    ax.set_xlabel("sensitivity: d ECa / d conductivity per metre of layer (1/m)")
    ax.set_ylabel("depth (m)")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize="small")
    if title is None:
        title = "Depth sensitivity"
        if label:
            title += f" at {label}"
        if len(conductivity) <= _LAYERS_IN_TITLE:
            # The layers on a line of their own under the station.
            title += ("\n" if label else " over ") + _earth_text(conductivity, depth)
        elif not label:
            title += f" over a {len(conductivity)}-layer earth"
    if own:
        fig.suptitle(title)
    else:
        ax.set_title(title, fontsize="medium")
    return fig


# --- section -------------------------------------------------------------------

def _profile_position(result):
    if "distance" in result.columns and result["distance"].dtype != object:
        distance = result["distance"].to_numpy(np.float64)
        if np.isfinite(distance).all() and (np.all(np.diff(distance) > 0)
                                            or np.all(np.diff(distance) < 0)):
            return distance, "distance along the line (m)"
    if "x" in result.columns and "y" in result.columns and result["x"].dtype != object \
            and result["y"].dtype != object:
        x = result["x"].to_numpy(np.float64)
        y = result["y"].to_numpy(np.float64)
        along = np.concatenate([[0.0], np.cumsum(np.hypot(np.diff(x), np.diff(y)))])
        if np.all(np.diff(along) > 0):
            return along, "distance along the profile (m)"
    if "x" in result.columns and result["x"].dtype != object:
        x = result["x"].to_numpy(np.float64)
        if np.all(np.diff(x) > 0) or np.all(np.diff(x) < 0):
            return x, "x (m)"
    return np.arange(len(result), dtype=np.float64), "station"


def _cell_edges(x):
    if len(x) == 1:
        return np.array([x[0] - 0.5, x[0] + 0.5])
    mid = 0.5 * (x[:-1] + x[1:])
    return np.concatenate([[2 * x[0] - mid[0]], mid, [2 * x[-1] - mid[-1]]])


def _line_key(value):
    """A line's label as text: 3, 3.0 and "3" are one line; stations with
    no line are a line of their own."""
    v = _number(value)
    if math.isfinite(v) and v == int(v):
        return str(int(v))
    text = "" if isinstance(value, float) and math.isnan(value) else str(value).strip()
    return text or "(none)"


def _lines(result, line):
    """The result's lines, in order of first appearance, as (label, rows);
    one unlabelled line when the result has no line column."""
    if "line" not in result.columns:
        if line is not None:
            raise ValueError(f"line: {line} was asked for, but the result has no line column")
        return [(None, result)]
    keys = result["line"].map(_line_key)
    labels = list(dict.fromkeys(keys))
    if labels == ["(none)"] and line is None:
        return [(None, result)]
    if line is not None:
        wanted = _line_key(line)
        if wanted not in labels:
            raise ValueError(f"line: {line} is not a line of the result (its lines: "
                             f"{', '.join(labels)})")
        labels = [wanted]
    return [(label, result[keys == label].reset_index(drop=True)) for label in labels]


class _LineCells:
    """The cells of one line's section: per station and layer a box and its
    conductivity, the boxes below the doi, positions and misfit."""

    def __init__(self, rows, n, depth_max, change=False):
        self.rows = rows
        cond = _values(rows, [f"layer{k}" for k in range(1, n + 1)])
        shown = _values(rows, [f"layer{k}_change_pct" for k in range(1, n + 1)]) if change else cond
        depth = _values(rows, [f"depth{k}" for k in range(1, n)])
        self.doi = _column(rows, "doi") if "doi" in rows.columns else None
        self.position, self.position_label = _profile_position(rows)
        self.edges = _cell_edges(self.position)
        elevation = next((c for c in _ELEVATION_COLUMNS if c in rows.columns
                          and rows[c].dtype != object), None)
        self.elevation = elevation is not None
        self.top = _column(rows, elevation) if elevation else np.zeros(len(rows))
        self.sign = -1.0 if elevation else 1.0
        self.cells, self.colours, self.fades = [], [], []
        for s in range(len(rows)):
            layers = int((~np.isnan(cond[s])).sum())
            if layers == 0:
                continue
            tops = np.concatenate([[0.0], depth[s, :layers - 1]])
            bots = np.concatenate([depth[s, :layers - 1], [max(depth_max, tops[-1])]])
            x0, x1 = self.edges[s], self.edges[s + 1]
            for k in range(layers):
                if tops[k] >= depth_max:
                    continue  # not shown: it takes no part in the colour scale
                y0 = self.top[s] + self.sign * tops[k]
                y1 = self.top[s] + self.sign * min(bots[k], depth_max)
                self.cells.append([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])
                self.colours.append(shown[s, k])
            if self.doi is not None and np.isfinite(self.doi[s]) and self.doi[s] < depth_max:
                y0, y1 = self.top[s] + self.sign * self.doi[s], self.top[s] + self.sign * depth_max
                self.fades.append([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])


def _colour_norm(colours):
    """A log colour scale from the 2nd to the 98th percentile of the shown
    cells' conductivities, so that a few stations pinned at a bound do not
    stretch it; and which ends the colour bar extends past."""
    positive = colours[colours > 0]
    if not positive.size:
        return LogNorm(vmin=1.0, vmax=10.0), "neither"
    low, high = 10.0 ** np.percentile(np.log10(positive), _COLOUR_PERCENTILES)
    if high <= low * 1.0001:
        low, high = low / 1.5, high * 1.5
    below, above = positive.min() < low, positive.max() > high
    extend = {(True, True): "both", (True, False): "min", (False, True): "max"}.get(
        (below, above), "neither")
    return LogNorm(vmin=low, vmax=high), extend


def _time_key(value):
    """A date of the time column as text, 2 and 2.0 alike."""
    number = _number(value)
    if math.isfinite(number) and number == int(number):
        return str(int(number))
    return str(value)


def _change_norm(colours):
    """A linear colour scale symmetric about no change, out to the 98th
    percentile of the shown cells' absolute change; and which ends the
    colour bar extends past."""
    finite = np.abs(colours[np.isfinite(colours)])
    reach = float(np.percentile(finite, _COLOUR_PERCENTILES[1])) if finite.size else 0.0
    if not reach > 0:
        reach = 1.0
    beyond = finite.size and finite.max() > reach
    return Normalize(vmin=-reach, vmax=reach), "both" if beyond else "neither"


def _draw_line(ax, cells, norm, cmap, depth_max, legend, change=False):
    colours = np.array(cells.colours)
    if not change:
        # A layer of no conductivity takes the colour of the scale's low end.
        colours = np.where(colours > 0, colours, norm.vmin * 1e-3)
    mesh = PolyCollection(cells.cells, array=colours, cmap=cmap, norm=norm, edgecolors="face",
                          linewidths=0.2)
    ax.add_collection(mesh)
    handles = []
    if cells.fades:
        ax.add_collection(PolyCollection(cells.fades, linewidths=0, **_BELOW_DOI))
        handles.append(Patch(label="below the depth of investigation", **_BELOW_DOI))
    if cells.doi is not None and np.isfinite(cells.doi).any():
        line, = ax.plot(cells.position,
                        cells.top + cells.sign * np.where(np.isfinite(cells.doi), cells.doi,
                                                          np.nan),
                        color="black", linestyle="--", linewidth=1.0,
                        label="depth of investigation")
        handles.insert(0, line)
    if legend and handles:
        ax.legend(handles=handles, loc="lower right", fontsize="small", framealpha=0.9)
    ax.set_xlim(cells.edges[0], cells.edges[-1])
    if cells.elevation:
        ax.set_ylim(np.nanmin(cells.top) - depth_max, np.nanmax(cells.top))
        ax.set_ylabel("elevation (m)")
    else:
        ax.set_ylim(depth_max, 0.0)
        ax.set_ylabel("depth (m)")
    ax.set_xlabel(cells.position_label)
    return mesh


def _draw_misfit(ax, cells):
    rows = cells.rows
    misfit_column = "rms_pct" if "rms_pct" in rows.columns else "chi2"
    if misfit_column in rows.columns:
        ax.plot(cells.position, _column(rows, misfit_column), color="tab:red",
                marker=".", linestyle="-")
    ax.set_ylabel("RMS misfit (%)" if misfit_column == "rms_pct" else "chi-squared")
    ax.grid(True, alpha=0.3)
    ax.set_ylim(bottom=0.0)


def section(result, *, line=None, depth_max=None, cmap=None, title=None, ax=None, change=False,
            time=None):
    """An inverted profile as a conductivity colour section: one cell per
    station and layer along the profile (the distance column, or the
    distance along x and y, or x, or the station number) against depth (or
    elevation when the result has an elevation column), with the misfit
    (rms_pct) along the top. Depths down to 1.5 times the deepest depth of
    investigation (doi) by default, the part below each station's doi
    hatched; a log colour scale from the 2nd to the 98th percentile of the
    cells shown, labelled between the decades.

    result: the table or file ``qxem invert`` writes. With a line column
    each line is a section of its own, one under the other, on one colour
    scale; line picks one of them. ax: an Axes for one line's section alone
    (no misfit strip).

    change: a time-lapse result (``qxem invert --time-lapse``) drawn as
    each layer's change from the station's first date (layerK_change_pct)
    on a diverging colour scale around 0, symmetric out to the 98th
    percentile of the cells' absolute change: drying red, wetting blue;
    time picks the date (a value of the time column; default the last).
    cmap: default viridis, or RdBu for the change.
    """
    result = _table(result, _read_any).reset_index(drop=True)
    if time is not None and not change:
        raise ValueError("time goes with change")
    if change:
        if "layer1_change_pct" not in result.columns or "time" not in result.columns:
            raise ValueError("result: change needs a time-lapse result (time and layerK_change_pct "
                             "columns, as qxem invert --time-lapse writes)")
        times = result["time"].map(_time_key)
        wanted = times.iloc[-1] if time is None else _time_key(time)
        if wanted not in set(times):
            raise ValueError(f"time: {time} is not a date of the result (its dates: "
                             f"{', '.join(dict.fromkeys(times))})")
        result = result[times == wanted].reset_index(drop=True)
    if cmap is None:
        cmap = "RdBu" if change else "viridis"
    values, _, n, _ = _io.model_columns(result.columns)
    if values != "layer":
        raise ValueError("result: a section needs layer1.. columns (mS/m)")
    lines = _lines(result, line)
    if ax is not None and len(lines) > 1:
        raise ValueError(f"line: the result has {len(lines)} lines; give line= to draw one "
                         "into ax")
    if depth_max is None:
        rows = pd.concat([rows for _, rows in lines])
        depth = _values(rows, [f"depth{k}" for k in range(1, n)])
        doi = _column(rows, "doi") if "doi" in rows.columns else np.array([])
        if np.isfinite(doi).any():
            depth_max = _DOI_DEPTHS_SHOWN * np.nanmax(doi)
        elif depth.size and np.isfinite(depth).any():
            depth_max = 1.25 * np.nanmax(depth)
        else:
            depth_max = 1.0
    drawn = [(label, _LineCells(rows, n, depth_max, change)) for label, rows in lines]
    colours = np.concatenate([np.array(cells.colours, dtype=np.float64) for _, cells in drawn])
    if not colours.size:
        raise ValueError("result: no station has a model")
    norm, extend = _change_norm(colours) if change else _colour_norm(colours)

    if ax is None:
        count = len(drawn)
        fig = Figure(figsize=(10.0, 5.0 if count == 1 else 1.0 + 3.4 * count),
                     layout="constrained")
        axes = fig.subplots(2 * count, 1, gridspec_kw={"height_ratios": [1, 4] * count})
        pairs = [(axes[2 * i], axes[2 * i + 1]) for i in range(count)]
    else:
        fig = ax.figure
        pairs = [(None, ax)]
    sections = []
    mesh = None
    for i, ((label, cells), (ax_misfit, ax_section)) in enumerate(zip(drawn, pairs)):
        mesh = _draw_line(ax_section, cells, norm, cmap, depth_max, legend=i == 0, change=change)
        sections.append(ax_section)
        if ax_misfit is not None:
            ax_misfit.sharex(ax_section)
            ax_misfit.tick_params(labelbottom=False)
            _draw_misfit(ax_misfit, cells)
            if len(drawn) > 1:
                ax_misfit.set_title(f"line {label}", fontsize="medium", loc="left")
    colourbar = fig.colorbar(mesh, ax=sections, pad=0.01, extend=extend)
    if change:
        colourbar.set_label("change from the first date (%)")
    else:
        colourbar.set_label("conductivity (mS/m)")
        _label_log_axis(colourbar.ax.yaxis, norm.vmin, norm.vmax)
    if title is None:
        title = "Conductivity change" if change else "Conductivity section"
        if len(drawn) == 1 and drawn[0][0] is not None:
            title += f" along line {drawn[0][0]}"
    if ax is None:
        fig.suptitle(title)
    else:
        ax.set_title(title, fontsize="medium")
    return fig


# --- the command line --------------------------------------------------------------

def _sounding_picture(args, parser):
    if len(args.files) > 2:
        parser.error("sounding takes SURVEY and optionally MODELS")
    return sounding(args.files[0], args.files[1] if len(args.files) > 1 else None,
                    args.station, title=args.title)


def _sensitivity_picture(args, parser):
    if len(args.files) != 1:
        parser.error("sensitivity takes one MODELS file")
    models = _read_any(args.files[0])
    if not 0 <= args.row < len(models):
        raise ValueError(f"row: {args.row} is not a row of {args.files[0]}")
    return sensitivity(models.iloc[args.row], coils=args.coils, depth_max=args.depth_max,
                       title=args.title)


def _section_picture(args, parser):
    if len(args.files) != 1:
        parser.error("section takes one RESULT file")
    return section(args.files[0], line=args.line, depth_max=args.depth_max, title=args.title,
                   change=args.change, time=args.time)


# Each picture of the command line: its function of the parsed arguments.
_PICTURES = {"sounding": _sounding_picture, "sensitivity": _sensitivity_picture,
             "section": _section_picture}
_PICTURES.update(_plot_maps.PICTURES)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=os.environ.get("QXEM_PLOT_PROG", "python3 -m qxem.plot"),
        description="Draw a sounding, the depth sensitivity of a coil set or a conductivity "
                    "section to a PNG or SVG file.")
    parser.add_argument("kind", choices=list(_PICTURES))
    parser.add_argument("files", nargs="+",
                        help="sounding: SURVEY [MODELS]; sensitivity: MODELS; section: RESULT; "
                             "map: GRID.tif; slice: RESULT")
    parser.add_argument("-o", "--output", required=True, help="the picture, .png or .svg")
    parser.add_argument("--station", type=int, default=0,
                        help="sounding: the station's row, from 0 (default 0)")
    parser.add_argument("--row", type=int, default=0,
                        help="sensitivity: the model's row, from 0 (default 0)")
    parser.add_argument("--coils", help="sensitivity: comma-separated coil names "
                                        "(default: the QX-71's six)")
    parser.add_argument("--line", help="section: the line to draw (default: each line, one "
                                       "section under the other)")
    parser.add_argument("--change", action="store_true",
                        help="section, slice: a time-lapse result's change from the first "
                             "date on a diverging scale around 0")
    parser.add_argument("--time", help="--change: the date drawn, a value of the time "
                                       "column (default the last)")
    parser.add_argument("--depth-max", type=float, help="the deepest depth shown (m)")
    parser.add_argument("--title", help="the picture's title")
    _plot_maps.add_arguments(parser)
    args = parser.parse_args(argv)
    if not re.search(r"\.(png|svg)\Z", args.output, re.IGNORECASE):
        parser.error(f"{args.output}: the picture's name must end in .png or .svg")
    try:
        fig = _PICTURES[args.kind](args, parser)
        fig.savefig(args.output)
    except (ValueError, OSError) as e:
        print(f"{parser.prog}: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
