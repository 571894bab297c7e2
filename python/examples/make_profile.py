"""Writes profile.csv, the example survey: the QX-71's six readings every
5 m along a 200 m line over clay that thickens and thins under a sandy
cover, with 2 % noise. Run from the repository's root:

    PYTHONPATH=build/python /usr/bin/python3 python/examples/make_profile.py
"""

import numpy as np
import pandas as pd

import qxem

x = np.arange(0.0, 201.0, 5.0)
cover = 3.0 + 5.0 * np.exp(-((x - 120.0) / 45.0) ** 2)       # m of sand over the clay
conductivity = np.column_stack([np.full_like(x, 8.0), 60.0 + 0.2 * x])  # mS/m
survey = qxem.forward(conductivity, cover[:, None])
readings = [coil.name for coil in qxem.QX71]
noise = np.random.default_rng(71).standard_normal((len(x), len(readings)))
survey = survey[readings] * (1 + 0.02 * noise)
survey.insert(0, "x", x)
survey.insert(1, "elevation", np.round(102.0 - 0.01 * x + np.sin(x / 40.0), 2))
qxem.write_csv(pd.DataFrame(survey), "python/examples/profile.csv")
