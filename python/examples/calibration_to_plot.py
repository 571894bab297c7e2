"""The calibration example: each coil's ECa fitted to the reference along
the line, the table written as qxem calibrate writes it, and a picture of
what each coil read against what it should have read, with the fitted
line. Run from any directory (the files are found beside this script):

    PYTHONPATH=build/python /usr/bin/python3 python/examples/calibration_to_plot.py calibration.png
"""

import os
import sys

import matplotlib
import matplotlib.pyplot as plt
import numpy as np

import qxem

here = os.path.dirname(os.path.abspath(__file__))
output = sys.argv[1] if len(sys.argv) > 1 else "calibration.png"
matplotlib.use("Agg")

calibration, points = qxem.calibrate(os.path.join(here, "calibration_survey.csv"),
                                     os.path.join(here, "calibration_reference.csv"), points=True)
print(calibration.to_string(index=False))

figure, axes = plt.subplots(2, 3, figsize=(11, 7), constrained_layout=True)
for ax, row in zip(axes.T.flat, calibration.itertuples()):
    read, true = points[row.coil + "_read"], points[row.coil + "_true"]
    ax.plot(read, true, "o", color="tab:blue", markersize=4, label="stations")
    span = np.array([min(read.min(), true.min()), max(read.max(), true.max())])
    ax.plot(span, row.a * span + row.b, color="tab:red",
            label=f"a = {row.a:.3f} ± {row.a_se:.3f}\nb = {row.b:.2f} ± {row.b_se:.2f} mS/m")
    ax.plot(span, span, ":", color="grey", label="read = true")
    ax.set_title(row.coil)
    ax.set_xlabel("ECa read (mS/m)")
    ax.set_ylabel("ECa true (mS/m)")
    ax.legend(fontsize=8, loc="upper left")
figure.suptitle("Calibration line: each coil's reading against the reference's ECa")
figure.savefig(output, dpi=80)
