"""The inversion over the partitions of a Dask DataFrame, for surveys larger
than one machine: each partition is inverted by ``qxem.invert`` where it
lies, on whatever cluster the DataFrame's scheduler has."""

import dask.dataframe as dd

from ._invert import invert as _invert_table


def invert(ddf, threads=1, **options):
    """The layered earth under each station of a survey held as a Dask
    DataFrame, as ``qxem.invert`` gives it for a pandas one: the same
    columns, row for row, each partition inverted on its own.

    Options are those of ``qxem.invert``. With lateral, stations are coupled
    to their neighbours within a partition only: the first and last station
    of a partition have no neighbour across the partition's edge, so put
    each profile in partitions of its own (for example repartition by line)
    when that matters. threads: the engine's threads per partition (default
    1, leaving the parallelism to the cluster's workers).

    A survey file too large for one machine's memory can be read with
    dask.dataframe.read_csv(path, float_precision="round_trip"), which reads
    every number to the same double as qxem.read_survey does.

    Returns a lazy Dask DataFrame; .compute() runs it.
    """
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError("ddf: expected a dask.dataframe.DataFrame")
    meta = _invert_table(ddf._meta, threads=threads, **options)
    return ddf.map_partitions(_invert_table, threads=threads, meta=meta, **options)
