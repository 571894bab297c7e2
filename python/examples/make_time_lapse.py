"""Writes time_lapse_1.csv and time_lapse_2.csv, the time-lapse example:
the QX-71's six readings every 4 m along a 160 m line at two dates, the
second after the clay under the middle of the line has dried by 30 %,
with 2 % noise; at the second date the instrument's positions wander by
up to half a metre. Run from the repository's root:

    PYTHONPATH=build/python /usr/bin/python3 python/examples/make_time_lapse.py
"""

import numpy as np
import pandas as pd

import qxem

x = np.arange(0.0, 161.0, 4.0)
cover = np.full_like(x, 2.5)  # m of sand over the clay
rng = np.random.default_rng(22)
readings = [coil.name for coil in qxem.QX71]
for date in (1, 2):
    drying = 1.0 - 0.3 * np.exp(-((x - 80.0) / 25.0) ** 2) if date == 2 else np.ones_like(x)
    conductivity = np.column_stack([np.full_like(x, 10.0), 80.0 * drying])  # mS/m
    survey = qxem.forward(conductivity, cover[:, None])[readings]
    survey = survey * (1 + 0.02 * rng.standard_normal(survey.shape))
    wander = rng.uniform(-0.5, 0.5, len(x)) if date == 2 else np.zeros_like(x)
    survey.insert(0, "x", np.round(x + wander, 2))
    survey.insert(1, "y", 0.0)
    qxem.write_csv(pd.DataFrame(survey), f"python/examples/time_lapse_{date}.csv")
