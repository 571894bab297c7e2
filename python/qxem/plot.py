"""The pictures a surveyor looks at, each a function returning a matplotlib
Figure:

    sounding(survey, models, station)  ECa against coil spacing, observed
                                       and fitted, beside the model
    sensitivity(model, coils)          the depth sensitivity of each coil
    section(result)                    an inverted profile as a colour
                                       section against depth

and from the shell, writing PNG or SVG by the output's name:

    python3 -m qxem.plot sounding SURVEY [MODELS] --station N -o OUT
    python3 -m qxem.plot sensitivity MODELS [--row N] [--coils LIST] -o OUT
    python3 -m qxem.plot section RESULT -o OUT
"""

import argparse
import math
import re
import sys

import numpy as np
import pandas as pd
from matplotlib.collections import PolyCollection
from matplotlib.colors import LogNorm
from matplotlib.ticker import NullFormatter
from matplotlib.figure import Figure

from . import _io

_ORIENTATION_STYLE = {"HCP": ("tab:blue", "o"), "VCP": ("tab:orange", "s"),
                      "PRP": ("tab:green", "^")}
_ELEVATION_COLUMNS = ("elevation", "elev", "z")


def _table(source, reader):
    if isinstance(source, pd.DataFrame):
        return source
    return reader(source)


def _read_any(path):
    """An inversion result or a models file: both have the model columns."""
    return _io.read_models(path)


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


def _step_profile(ax, conductivity, depth, bottom):
    """The model as a step line, conductivity along x, depth downwards."""
    tops = np.concatenate([[0.0], depth])
    bottoms = np.concatenate([depth, [bottom]])
    x = np.repeat(conductivity, 2)
    y = np.column_stack([tops, bottoms]).ravel()
    ax.plot(x, y, color="black", drawstyle="default", label="model")
    ax.set_xscale("log")
    ax.xaxis.set_minor_formatter(NullFormatter())
    low, high = np.min(conductivity), np.max(conductivity)
    if high / low < 10:
        middle = np.sqrt(low * high)
        ax.set_xlim(middle / 4, middle * 4)
    ax.set_ylim(bottom, 0.0)
    ax.set_xlabel("conductivity (mS/m)")
    ax.set_ylabel("depth (m)")
    ax.grid(True, which="both", alpha=0.3)


def _reading_sd(value, given, error):
    relative, absolute = error
    if given is not None and np.isfinite(given):
        return given
    return relative * abs(value) + absolute


def sounding(survey, models=None, station=0, *, error=(0.02, 0.1), transform="accurate",
             title=None):
    """ECa against coil spacing at one station: the observed readings with
    error bars (from the survey's <coil>_err columns, or error = (relative,
    absolute mS/m) as ``qxem invert`` assumes), the readings of the fitted
    model as lines, one series per orientation, and the model as a step
    profile beside them.

    survey: a survey table or file; models: an inversion result or models
    table (or file) whose row at the same position is that station's model;
    station: the row's position.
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
    if models is not None:
        models = _table(models, _read_any)
        if not 0 <= station < len(models):
            raise ValueError(f"station: {station} is not a row of the models ({len(models)} rows)")
        model = _model_arrays(models.iloc[station])
        if len(model[0]) == 0:
            model = None

    fig = Figure(figsize=(9.0, 4.8), layout="constrained")
    ax, ax_model = fig.subplots(1, 2, gridspec_kw={"width_ratios": [2.2, 1.0]})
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
    if model is not None:
        deepest = model[1][-1] if len(model[1]) else 0.0
        _step_profile(ax_model, model[0], model[1], max(1.5 * max(spacings), 1.3 * deepest))
        ax_model.set_title("model", fontsize="medium")
    else:
        ax_model.set_axis_off()
    label = _station_label(row, station)
    fig.suptitle(title or f"Sounding at {label}")
    return fig


def _station_label(row, station):
    for name in ("station", "name", "id"):
        if name in row.index and isinstance(row[name], str) and row[name]:
            return f"station {row[name]}"
    if "x" in row.index and isinstance(row["x"], float) and math.isfinite(row["x"]):
        return f"x = {row['x']:g} m"
    return f"station {station}"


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


def sensitivity(conductivity, depth=(), coils=None, *, depth_max=None, transform="accurate",
                title=None):
    """The depth sensitivity of each coil of a coil set over a layered earth
    (conductivity in mS/m, layer-bottom depths in m, or one row of a models
    table as conductivity), as curves against depth; the earth's layer
    bottoms are marked. See sensitivity_curves."""
    if isinstance(conductivity, pd.Series):
        conductivity, depth = _model_arrays(conductivity)
    conductivity = np.atleast_1d(np.asarray(conductivity, dtype=np.float64))
    depth = np.atleast_1d(np.asarray(depth, dtype=np.float64))
    curves = sensitivity_curves(conductivity, depth, coils, depth_max=depth_max,
                                transform=transform, layers=63)
    fig = Figure(figsize=(6.4, 6.0), layout="constrained")
    ax = fig.subplots()
    for column in curves.columns:
        style = _ORIENTATION_STYLE.get(column[:3], ("black", None))
        ax.plot(curves[column].to_numpy(), curves.index.to_numpy(), label=column,
                linestyle="-" if column.startswith("HCP") else "--",
                color=None if len(curves.columns) > 3 else style[0])
    for b in depth:
        if b < curves.index[-1]:
            ax.axhline(b, color="grey", linewidth=0.8, linestyle=":")
    ax.axvline(0.0, color="black", linewidth=0.6)
    ax.set_ylim(curves.index[-1] + 0.5 * (curves.index[1] - curves.index[0]), 0.0)
    ax.set_xlabel("sensitivity: d ECa / d conductivity per metre of layer (1/m)")
    ax.set_ylabel("depth (m)")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize="small")
    earth = ", ".join(f"{v:g}" for v in conductivity) + " mS/m"
    fig.suptitle(title or f"Depth sensitivity over {earth}")
    return fig


def _profile_position(result):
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


def section(result, *, depth_max=None, cmap="viridis", title=None):
    """An inverted profile as a conductivity colour section: one cell per
    station and layer along the profile (x, or the distance along x and y,
    or the station number) against depth (or elevation when the result has
    an elevation column), on a log colour scale with a colour bar; the part
    below the depth of investigation (doi) faded and the misfit (rms_pct)
    along the top. result: the table or file ``qxem invert`` writes."""
    result = _table(result, _read_any).reset_index(drop=True)
    values, bottoms, n, _ = _io.model_columns(result.columns)
    if values != "layer":
        raise ValueError("result: a section needs layer1.. columns (mS/m)")
    cond = result[[f"layer{k}" for k in range(1, n + 1)]].to_numpy(np.float64)
    depth = result[[f"depth{k}" for k in range(1, n)]].to_numpy(np.float64)
    doi = result["doi"].to_numpy(np.float64) if "doi" in result.columns else None
    position, position_label = _profile_position(result)
    edges = _cell_edges(position)
    if depth_max is None:
        deepest = np.nanmax(depth) if depth.size and np.isfinite(depth).any() else 1.0
        depth_max = 1.25 * deepest
        if doi is not None and np.isfinite(doi).any():
            depth_max = max(depth_max, 1.1 * np.nanmax(doi))
    elevation_column = next((c for c in _ELEVATION_COLUMNS if c in result.columns
                             and result[c].dtype != object), None)
    top = (result[elevation_column].to_numpy(np.float64) if elevation_column
           else np.zeros(len(result)))
    sign = -1.0 if elevation_column else 1.0

    cells, colours = [], []
    fades = []
    for s in range(len(result)):
        layers = int((~np.isnan(cond[s])).sum())
        if layers == 0:
            continue
        tops = np.concatenate([[0.0], depth[s, :layers - 1]])
        bots = np.concatenate([depth[s, :layers - 1], [max(depth_max, tops[-1])]])
        x0, x1 = edges[s], edges[s + 1]
        for k in range(layers):
            y0, y1 = top[s] + sign * tops[k], top[s] + sign * bots[k]
            cells.append([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])
            colours.append(cond[s, k])
        if doi is not None and np.isfinite(doi[s]) and doi[s] < bots[-1]:
            y0, y1 = top[s] + sign * doi[s], top[s] + sign * bots[-1]
            fades.append([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])
    if not cells:
        raise ValueError("result: no station has a model")
    colours = np.array(colours)

    fig = Figure(figsize=(10.0, 5.0), layout="constrained")
    ax_misfit, ax = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [1, 4]})
    positive = colours[colours > 0]
    low = positive.min() if positive.size else 1.0
    norm = LogNorm(vmin=low, vmax=max(colours.max(), low * 1.0001))
    mesh = PolyCollection(cells, array=np.maximum(colours, low), cmap=cmap, norm=norm,
                          edgecolors="face", linewidths=0.2)
    ax.add_collection(mesh)
    if fades:
        ax.add_collection(PolyCollection(fades, facecolors="white", edgecolors="none",
                                         alpha=0.6, label="below the depth of investigation"))
    if doi is not None:
        ax.plot(position, top + sign * np.where(np.isfinite(doi), doi, np.nan), color="black",
                linestyle="--", linewidth=1.0, label="depth of investigation")
        ax.legend(loc="lower right", fontsize="small")
    ax.set_xlim(edges[0], edges[-1])
    if elevation_column:
        ax.set_ylim(np.nanmin(top) - depth_max, np.nanmax(top))
        ax.set_ylabel("elevation (m)")
    else:
        ax.set_ylim(depth_max, 0.0)
        ax.set_ylabel("depth (m)")
    ax.set_xlabel(position_label)
    colourbar = fig.colorbar(mesh, ax=ax, pad=0.01)
    colourbar.set_label("conductivity (mS/m)")

    misfit_column = "rms_pct" if "rms_pct" in result.columns else "chi2"
    if misfit_column in result.columns:
        ax_misfit.plot(position, result[misfit_column].to_numpy(np.float64), color="tab:red",
                       marker=".", linestyle="-")
    ax_misfit.set_ylabel("RMS misfit (%)" if misfit_column == "rms_pct" else "chi-squared")
    ax_misfit.grid(True, alpha=0.3)
    ax_misfit.set_ylim(bottom=0.0)
    fig.suptitle(title or "Conductivity section")
    return fig


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m qxem.plot",
        description="Draw a sounding, the depth sensitivity of a coil set or a conductivity "
                    "section to a PNG or SVG file.")
    parser.add_argument("kind", choices=["sounding", "sensitivity", "section"])
    parser.add_argument("files", nargs="+",
                        help="sounding: SURVEY [MODELS]; sensitivity: MODELS; section: RESULT")
    parser.add_argument("-o", "--output", required=True, help="the picture, .png or .svg")
    parser.add_argument("--station", type=int, default=0,
                        help="sounding: the station's row, from 0 (default 0)")
    parser.add_argument("--row", type=int, default=0,
                        help="sensitivity: the model's row, from 0 (default 0)")
    parser.add_argument("--coils", help="sensitivity: comma-separated coil names "
                                        "(default: the QX-71's six)")
    parser.add_argument("--depth-max", type=float, help="the deepest depth shown (m)")
    parser.add_argument("--title", help="the picture's title")
    args = parser.parse_args(argv)
    if not re.search(r"\.(png|svg)\Z", args.output, re.IGNORECASE):
        parser.error(f"{args.output}: the picture's name must end in .png or .svg")
    try:
        if args.kind == "sounding":
            if len(args.files) > 2:
                parser.error("sounding takes SURVEY and optionally MODELS")
            fig = sounding(args.files[0], args.files[1] if len(args.files) > 1 else None,
                           args.station, title=args.title)
        elif args.kind == "sensitivity":
            if len(args.files) != 1:
                parser.error("sensitivity takes one MODELS file")
            models = _read_any(args.files[0])
            if not 0 <= args.row < len(models):
                raise ValueError(f"row: {args.row} is not a row of {args.files[0]}")
            fig = sensitivity(models.iloc[args.row], coils=args.coils,
                              depth_max=args.depth_max, title=args.title)
        else:
            if len(args.files) != 1:
                parser.error("section takes one RESULT file")
            fig = section(args.files[0], depth_max=args.depth_max, title=args.title)
        fig.savefig(args.output)
    except (ValueError, OSError) as e:
        print(f"qxem.plot: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
