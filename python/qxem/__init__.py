"""qxem: forward modelling and inversion of loop-loop conductivity-meter
readings over layered earths, on the engine of the ``qxem`` command.

    qxem.forward(conductivity, depth, coils)   readings of a coil set
    qxem.invert(survey, layers=2)              layered earths from readings
    qxem.clean(survey, steps)                  a field survey placed and cleaned
    qxem.calibrate(survey, reference)          each coil's ECa fitted to a calibration line
    qxem.apply_calibration(survey, table)      that fit applied to a survey
    qxem.read_survey / read_models             the toolkit's files
    qxem.write_csv / write_jsonl
    qxem.plot                                  sounding, sensitivity, section, map, slice
    qxem.dask.invert                           inversion over a Dask DataFrame

Conductivities are in mS/m, depths and thicknesses in m, in-phase and
quadrature in parts per thousand, as in the files.
"""

from ._qxem import __version__
from ._forward import QX71, Coil, coil_set, forward
from ._calibrate import apply_calibration, calibrate
from ._clean import clean
from ._invert import invert
from ._io import read_models, read_survey, write_csv, write_jsonl

__all__ = ["QX71", "Coil", "__version__", "apply_calibration", "calibrate", "clean", "coil_set", "forward", "invert", "read_models",
           "read_survey", "write_csv", "write_jsonl"]
