"""The field as maps: a grid as a map, and conductivity at several depths as
a row of maps on one colour scale. The grids are those of ``qxem grid``:
GDAL's gridding through the same library, or a GeoTIFF it wrote.

    map(grid, stations=None)             a grid (a GeoTIFF's path, or the
                                         dict of _qxem.grid_stations) as a
                                         map: colour bar, the stations as
                                         dots, north up, equal axes in
                                         metres, a scale bar
    slice(result, depths, cell=...)      conductivity at each depth, one
                                         map a depth, one colour scale
"""

import math

import numpy as np
import pandas as pd
from matplotlib.colors import LogNorm, Normalize
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, ScalarFormatter

from . import _io
from . import _qxem

_CMAP = "viridis"


def _grid(source):
    """A grid's dict from a GeoTIFF's path or a dict as _qxem.grid_stations
    gives it."""
    if isinstance(source, dict):
        return source
    return _qxem.read_geotiff(str(source))


def _positions(stations):
    """The stations' x and y (m) of a DataFrame or a file's path."""
    if stations is None:
        return None
    if isinstance(stations, pd.DataFrame):
        columns = {str(c).lower(): stations[c] for c in stations.columns}
    else:
        # Any table of stations, a survey or a result: only x and y are read.
        table = _io._read_table(stations)
        columns = {str(name).lower(): _io._passthrough_column(cells, table["decimal_comma"])
                   for name, cells in zip(table["names"], table["cells"])}
    for x, y in (("x", "y"), ("easting", "northing")):
        if x in columns and y in columns:
            try:
                return (columns[x].to_numpy(np.float64), columns[y].to_numpy(np.float64))
            except (TypeError, ValueError):
                raise ValueError(f"the stations' {x} and {y} are not all numbers") from None
    raise ValueError("the stations have no x and y columns (or easting and northing)")


def _extent(grid):
    rows, columns = grid["values"].shape
    west, north, cell = grid["west"], grid["north"], grid["cell"]
    return (west, west + columns * cell, north - rows * cell, north)


def _norm(values, log):
    """One colour scale over the finite values: logarithmic for a
    conductivity (every value positive), linear otherwise."""
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        raise ValueError("the grid has no value to draw")
    low, high = float(finite.min()), float(finite.max())
    if log:
        if low <= 0.0:
            raise ValueError("a logarithmic colour scale needs values above 0")
        if high / low < 1.5:
            middle = math.sqrt(low * high)
            low, high = middle / 1.25, middle * 1.25
        return LogNorm(vmin=low, vmax=high)
    if high == low:
        low, high = low - 0.5, high + 0.5
    return Normalize(vmin=low, vmax=high)


def _scale_length(width):
    """A round length (1, 2 or 5 times a power of ten) about a fifth of
    the width."""
    target = width / 5.0
    power = 10.0 ** math.floor(math.log10(target))
    for step in (5.0, 2.0, 1.0):
        if step * power <= target:
            return step * power
    return power


def _scale_bar(ax, extent):
    west, east, south, north = extent
    length = _scale_length(east - west)
    x0 = west + 0.05 * (east - west)
    y0 = south + 0.06 * (north - south)
    ax.plot([x0, x0 + length], [y0, y0], color="black", linewidth=3, solid_capstyle="butt")
    label = f"{length / 1000:g} km" if length >= 1000 else f"{length:g} m"
    ax.text(x0 + length / 2, y0 + 0.02 * (north - south), label, ha="center", va="bottom",
            fontsize="small")


def _north_arrow(ax):
    ax.annotate("N", xy=(0.95, 0.95), xytext=(0.95, 0.82), xycoords="axes fraction",
                ha="center", va="center", fontsize="small", fontweight="bold",
                arrowprops={"arrowstyle": "-|>", "color": "black"})


def _draw(ax, grid, positions, norm, cmap):
    extent = _extent(grid)
    image = ax.imshow(np.ma.masked_invalid(grid["values"]), extent=extent, origin="upper",
                      norm=norm, cmap=cmap, interpolation="nearest")
    if positions is not None:
        ax.plot(positions[0], positions[1], linestyle="none", marker=".", markersize=2,
                color="black", alpha=0.6, label="stations")
    ax.set_aspect("equal")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    for axis in (ax.xaxis, ax.yaxis):
        formatter = ScalarFormatter(useOffset=False)
        formatter.set_scientific(False)
        axis.set_major_formatter(formatter)
    ax.set_xlabel("x, easting (m)")
    ax.tick_params(axis="x", labelrotation=30)
    _scale_bar(ax, extent)
    _north_arrow(ax)
    return image


def _colour_bar(fig, image, axes, label):
    """The colour bar, its numbers written plainly (12, not 1.2 x 10^1) on a
    logarithmic scale too."""
    bar = fig.colorbar(image, ax=axes, label=label, shrink=0.9)
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    bar.ax.yaxis.set_major_formatter(plain)
    bar.ax.yaxis.set_minor_formatter(plain)
    return bar


def _axes(ax, count, width=5.0, height=4.5):
    """A new figure of count axes in a row, or the caller's axes."""
    if ax is None:
        fig = Figure(figsize=(width * count + 1.0, height), layout="constrained")
        axes = [fig.add_subplot(1, count, k + 1) for k in range(count)]
        return fig, axes
    axes = list(np.ravel(ax)) if isinstance(ax, (list, tuple, np.ndarray)) else [ax]
    if len(axes) != count:
        raise ValueError(f"ax: {len(axes)} axes for {count} maps")
    return axes[0].figure, axes


def map(grid, stations=None, *, ax=None, log=None, label=None, title=None, cmap=_CMAP):
    """A grid as a map, north up, on equal axes in metres, with its colour
    bar (logarithmic in mS/m for a conductivity), the stations as dots and
    a scale bar. grid is a GeoTIFF's path (as qxem grid writes) or a dict
    as _qxem.grid_stations gives; stations a DataFrame or file with x, y.
    log: None chooses a logarithmic scale for a grid in mS/m."""
    g = _grid(grid)
    unit = g.get("unit", "")
    if log is None:
        log = unit == "mS/m"
    fig, (axis,) = _axes(ax, 1, width=6.0, height=5.0)
    image = _draw(axis, g, _positions(stations), _norm(g["values"], log), cmap)
    description = g.get("description", "")
    if label is None:
        label = description or "value"
        if description.startswith("cond@"):
            label = f"conductivity at {description[5:]} m"
        if unit:
            label += f" ({unit})"
    _colour_bar(fig, image, axis, label)
    axis.set_ylabel("y, northing (m)")
    axis.set_title(title or description or "")
    return fig


def _model_arrays(result):
    """Conductivities (mS/m) and layer-bottom depths (m) of every row:
    models x layers, NaN after a model's last layer."""
    values, bottoms, n, _ = _io.model_columns(result.columns)
    v = result[[f"{values}{k}" for k in range(1, n + 1)]].to_numpy(np.float64)
    b = result[[f"{bottoms}{k}" for k in range(1, n)]].to_numpy(np.float64).reshape(len(result), n - 1)
    if values == "res":
        v = 1000.0 / v
        b = np.cumsum(b, axis=1)
    return np.ascontiguousarray(v), np.ascontiguousarray(b)


def _dates(result, time):
    """A time-lapse result's rows at date time (default the last) and, for
    each, the row of its station's first date: stations told by the
    station column, else by x, y, as qxem invert --time-lapse tells them;
    dates ordered as numbers where every time is one, else as text."""
    if "time" not in result.columns or "layer1_change_pct" not in result.columns:
        raise ValueError("result: change needs a time-lapse result (time and layerK_change_pct "
                         "columns, as qxem invert --time-lapse writes)")
    numbers = pd.to_numeric(result["time"], errors="coerce")
    order = numbers if numbers.notna().all() else result["time"].astype(str)
    if time is None:
        wanted = order.max()
    else:
        wanted = float(time) if numbers.notna().all() else str(time)
        if not (order == wanted).any():
            raise ValueError(f"time: {time} is not a date of the result")
    if "station" in result.columns:
        key = result["station"].astype(str)
    else:
        key = pd.Series(list(zip(result["x"], result["y"])), index=result.index).astype(str)
    first = {}
    for i in np.argsort(order.to_numpy(), kind="stable"):
        first.setdefault(key.iloc[i], i)
    rows = np.flatnonzero((order == wanted).to_numpy())
    return rows, np.array([first[key.iloc[i]] for i in rows], dtype=np.int64)


def _change_norm(values):
    """A linear colour scale symmetric about no change."""
    finite = np.abs(values[np.isfinite(values)])
    if finite.size == 0:
        raise ValueError("the grid has no value to draw")
    reach = float(finite.max()) or 1.0
    return Normalize(vmin=-reach, vmax=reach)


def slice(result, depths, *, cell, method="invdist", max_distance=None, within_doi=False,
          stations=True, ax=None, title=None, cmap=None, change=False, time=None):
    """Conductivity at each of depths (m) as a row of maps on one
    logarithmic colour scale in mS/m, gridded as qxem grid --value
    cond@DEPTH grids (cell, method and max_distance, default 3 cells, as
    its options). result is an inversion result (DataFrame or file);
    within_doi leaves out stations whose doi is shallower than the depth.

    change: a time-lapse result's change of the conductivity at each depth
    from the station's first date, 100 (cond_t(d) / cond_first(d) - 1) %, at
    date time (default the last), on a diverging scale (RdBu) symmetric
    about 0: drying red, wetting blue."""
    if time is not None and not change:
        raise ValueError("time goes with change")
    if cmap is None:
        cmap = "RdBu" if change else _CMAP
    if not isinstance(result, pd.DataFrame):
        result = _io.read_models(result)
    depths = [float(d) for d in depths]
    if not depths:
        raise ValueError("depths: at least one depth")
    if any(not d >= 0.0 for d in depths):
        raise ValueError("depths: each a number of metres, 0 or more")
    if change:
        rows, firsts = _dates(result, time)
        conductivity, bottoms = _model_arrays(result)
        first_conductivity, first_bottoms = conductivity[firsts], bottoms[firsts]
        result = result.iloc[rows].reset_index(drop=True)
        conductivity, bottoms = conductivity[rows], bottoms[rows]
    x, y = _positions(result)
    if not change:
        conductivity, bottoms = _model_arrays(result)
    reach = 3.0 * cell if max_distance is None else max_distance
    if within_doi and "doi" not in result.columns:
        raise ValueError("within_doi: the result has no doi column")
    doi = result["doi"].to_numpy(np.float64) if within_doi else None
    grids = []
    for d in depths:
        values = _qxem.conductivity_at(conductivity, bottoms, d)
        if change:
            values = 100.0 * (values / _qxem.conductivity_at(np.ascontiguousarray(first_conductivity),
                                                             np.ascontiguousarray(first_bottoms), d) - 1.0)
        if doi is not None:
            values = np.where(d <= doi, values, np.nan)
        grids.append(_qxem.grid_stations(x, y, values, cell, method, reach))
    every = np.concatenate([g["values"].ravel() for g in grids])
    norm = _change_norm(every) if change else _norm(every, True)
    fig, axes = _axes(ax, len(depths))
    positions = (x, y) if stations else None
    for axis, d, g in zip(axes, depths, grids):
        image = _draw(axis, g, positions, norm, cmap)
        axis.set_title(f"{d:g} m")
    axes[0].set_ylabel("y, northing (m)")
    _colour_bar(fig, image, axes, "change from the first date (%)" if change else "conductivity (mS/m)")
    if title:
        fig.suptitle(title)
    return fig


def add_arguments(parser):
    """The command line's options of the map pictures."""
    parser.add_argument("--stations", help="map: a survey or result file whose stations are "
                                           "drawn as dots")
    parser.add_argument("--depths", help="slice: comma-separated depths in m")
    parser.add_argument("--cell", type=float, help="slice: the cell size in m")
    parser.add_argument("--method", default="invdist",
                        help="slice: GDAL's gridding, as qxem grid --method (default invdist)")
    parser.add_argument("--max-distance", type=float,
                        help="slice: no value farther than this from every station (m; "
                             "default 3 cells)")
    parser.add_argument("--within-doi", action="store_true",
                        help="slice: leave out stations whose doi is shallower than the depth")


def _map_picture(args, parser):
    if len(args.files) != 1:
        parser.error("map takes one GRID (a GeoTIFF of qxem grid)")
    return map(args.files[0], args.stations, title=args.title)


def _slice_picture(args, parser):
    if len(args.files) != 1:
        parser.error("slice takes one RESULT file")
    if not args.depths or args.cell is None:
        parser.error("slice needs --depths and --cell")
    try:
        depths = [float(d) for d in args.depths.split(",")]
    except ValueError:
        parser.error(f"--depths: {args.depths!r} is not a list of numbers")
    return slice(args.files[0], depths, cell=args.cell, method=args.method,
                 max_distance=args.max_distance, within_doi=args.within_doi, title=args.title,
                 change=args.change, time=args.time)


# The command line's pictures: each a function of the parsed arguments.
PICTURES = {"map": _map_picture, "slice": _slice_picture}
