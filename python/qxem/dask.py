"""The inversion over the partitions of a Dask DataFrame, for surveys larger
than one machine: each partition is inverted by ``qxem.invert`` where it
lies, on whatever cluster the DataFrame's scheduler has; a field coupled to
its spatial neighbours is solved tile by tile, a task per tile."""

import dask
import dask.dataframe as dd
import numpy as np

from ._invert import _result_frame, invert as _invert_table, invert_tile, merge_tiles, plan_field, prepare


def invert(ddf, threads=1, **options):
    """The layered earth under each station of a survey held as a Dask
    DataFrame, as ``qxem.invert`` gives it for a pandas one: the same
    columns, row for row.

    Options are those of ``qxem.invert``. Without lateral, or with lateral
    and neighbours "file" (the default without x and y columns), each
    partition is inverted on its own: stations are coupled to their
    neighbours within a partition only, so put each profile in partitions
    of its own (for example repartition by line) when that matters. With
    spatial neighbours (the default where there are x and y columns) the
    field is cut into the tiles qxem.invert solves it in (their positions
    are computed first); each tile, with its halo, is a task, and the
    results equal qxem.invert's on the whole table bit for bit, however
    many workers there are. threads: the engine's threads per task
    (default 1, leaving the parallelism to the cluster's workers).

    A survey file too large for one machine's memory can be read with
    dask.dataframe.read_csv(path, float_precision="round_trip"), which reads
    every number to the same double as qxem.read_survey does.

    Returns a lazy Dask DataFrame; .compute() runs it.
    """
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError("ddf: expected a dask.dataframe.DataFrame")
    meta = _invert_table(ddf._meta, threads=threads, **options)
    tile = options.pop("tile", 2048)
    checked = {k: v for k, v in options.items() if k not in ("rename", "delimiter")}
    _, _, _, _, _, places, mode = prepare(ddf._meta, threads=threads, **checked)
    if mode != "spatial":
        return ddf.map_partitions(_invert_table, threads=threads, meta=meta, **options)

    place = [places[k] for k in ("x", "y", "line") if places[k] is not None]
    lengths = np.asarray(ddf.map_partitions(len).compute(), dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    plan = plan_field(ddf[place].compute(), places, options.get("max_edge"), tile)
    parts = ddf.to_delayed()
    solved = []  # (global rows of a tile's core, the task that gives their results)
    for t in plan["tiles"]:
        rows = t["stations"]
        which = np.searchsorted(offsets, rows, side="right") - 1
        needed = [int(k) for k in np.unique(which)]
        task = dask.delayed(_solve_tile)([parts[k] for k in needed],
                                         [rows[which == k] - offsets[k] for k in needed], t, threads, checked)
        solved.append((rows[t["core"]], task))
    out = []
    for k, part in enumerate(parts):
        lo, hi = offsets[k], offsets[k + 1]
        mine = [(rows, task) for rows, task in solved if np.any((rows >= lo) & (rows < hi))]
        out.append(dask.delayed(_assemble)(part, lo, [r for r, _ in mine], [t for _, t in mine], threads,
                                           checked))
    return dd.from_delayed(out, meta=meta, divisions=ddf.divisions, verify_meta=False)


def _solve_tile(frames, positions, tile, threads, options):
    """A tile's joint fit from the rows of the partitions it reaches."""
    import pandas as pd
    table = pd.concat([f.iloc[p] for f, p in zip(frames, positions)])
    coils, arrays, _, engine, _, _, _ = prepare(table, threads=threads, **options)
    return invert_tile(coils, arrays, tile, engine)


def _assemble(part, first, rows, results, threads, options):
    """A partition's result table from the tiles whose cores it holds."""
    if not len(part):
        return _invert_table(part, threads=threads, **options)
    _, _, passed, _, _, _, _ = prepare(part.iloc[:0], threads=threads, **options)
    pieces = []
    for r, raw in zip(rows, results):
        inside = (r >= first) & (r < first + len(part))
        pieces.append((r[inside] - first, {k: (list(np.asarray(v, dtype=object)[inside]) if k == "error"
                                               else np.asarray(v)[inside]) for k, v in raw.items()}))
    return _result_frame(part, passed, merge_tiles(len(part), pieces))
