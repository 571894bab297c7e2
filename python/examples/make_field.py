"""Writes field.csv, the example field survey: the QX-71's six readings
every 2 m along north-south passes 6 m apart over a resistive plain (3 m of
sand, 8 mS/m, on 20 mS/m till) crossed by a channel filled with conductive
clay (60 mS/m) that runs from south-west to north-east and is 9 m deep on
its axis, with 2 % noise. Run
from the repository's root:

    PYTHONPATH=build/python /usr/bin/python3 python/examples/make_field.py
"""

import numpy as np
import pandas as pd

import qxem

east, north = np.meshgrid(np.arange(0.0, 121.0, 6.0), np.arange(0.0, 101.0, 2.0), indexing="ij")
x, y = east.ravel(), north.ravel()
# Distance from the channel's axis, a line at 30 degrees east of north.
across = np.abs((x - 40.0) * np.cos(np.radians(30.0)) - (y - 0.0) * np.sin(np.radians(30.0)))
in_channel = np.clip(1.0 - (across / 18.0) ** 2, 0.0, None)   # 1 on the axis, 0 at its banks
top = 3.0 + 6.0 * in_channel                                  # m of sand or clay fill
conductivity = np.column_stack([np.where(in_channel > 0, 60.0, 8.0), np.full_like(x, 20.0)])
survey = qxem.forward(conductivity, top[:, None])
readings = [coil.name for coil in qxem.QX71]
noise = np.random.default_rng(21).standard_normal((len(x), len(readings)))
survey = survey[readings] * (1 + 0.02 * noise)
survey.insert(0, "x", 500000.0 + x)        # UTM zone 32N, metres
survey.insert(1, "y", 5600000.0 + y)
qxem.write_csv(pd.DataFrame(survey), "python/examples/field.csv")
