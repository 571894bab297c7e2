"""Writes the calibration example's two files: calibration_survey.csv, the
QX-71's six ECa readings at 20 stations 5 m apart along a calibration
line, read by coils each off by its own gain and offset, with 2 % noise;
and calibration_reference.csv, the conductivity under each station at 19
depths from 0.5 to 70 m, as an ERT inversion reports it. Run from the
repository's root:

    PYTHONPATH=build/python /usr/bin/python3 python/examples/make_calibration.py
"""

import numpy as np
import pandas as pd

import qxem

rng = np.random.default_rng(22)
x = np.arange(20) * 5.0
stations = [f"C{i + 1:02d}" for i in range(20)]
# Loam over clay over weathered bedrock, all of it wetter towards the line's east end.
conductivity = np.column_stack([10.0 + 0.3 * x + 4.0 * np.sin(x / 15.0), 15.0 + 0.9 * x, 5.0 + 0.3 * x])
bottoms = np.column_stack([1.5 + x / 50.0, 9.0 + 4.0 * np.cos(x / 30.0)])

readings = [coil.name for coil in qxem.QX71]
true = qxem.forward(conductivity, bottoms)[readings]
gain = np.array([1.06, 0.95, 1.10, 0.97, 1.04, 0.92])
offset = np.array([-1.5, 2.0, 0.8, -2.5, 3.0, -0.6])  # mS/m
noise = rng.standard_normal(true.shape)
survey = pd.DataFrame((gain * true.to_numpy() + offset) * (1 + 0.02 * noise), columns=readings)
survey.insert(0, "station", stations)
survey.insert(1, "x", x)
qxem.write_csv(survey, "python/examples/calibration_survey.csv")

# The reference: the layered earth read off at the depths of its cells.
depths = [0.5, 1, 1.5, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 25, 30, 40, 50, 60, 70]
reference = pd.DataFrame({"station": stations, "x": x})
for d in depths:
    layer = (d > bottoms).sum(axis=1)
    reference[f"d{d:g}"] = np.round(conductivity[np.arange(len(x)), layer], 2)
qxem.write_csv(reference, "python/examples/calibration_reference.csv")
