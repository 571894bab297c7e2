"""Writes field_day.csv, the example of a survey as it comes from the field:
three lines of the QX-71's six readings walked back and forth across a
buried channel, positions as the GPS logger writes them (degrees and
minutes), times of day, the base station read at the start, the middle
and the end of the day while the instrument drifts, one spike, written
as a spreadsheet in a semicolon country writes it (decimal commas). Run
from the repository's root:

    PYTHONPATH=build/python /usr/bin/python3 python/examples/make_field_day.py
"""

import math

import numpy as np

import qxem

rng = np.random.default_rng(2026)
coils = [coil.name for coil in qxem.QX71]
lat0, lon0 = 52 * 60 + 24.4600, -(2 * 60 + 20.6700)   # minutes of arc


def logger(north_m, east_m):
    """Degrees and minutes of the point north_m, east_m from the origin."""
    lat = lat0 + north_m / 1852.0
    lon = lon0 + east_m / (1852.0 * math.cos(math.radians(lat / 60.0)))
    return (f"{int(lat // 60):02d}{lat % 60:09.6f}N",
            f"{int(-lon // 60):03d}{-lon % 60:09.6f}W")


def clock(seconds):
    return f"{int(seconds // 3600):02d}:{int(seconds % 3600 // 60):02d}:{seconds % 60:05.2f}"


def decimal_comma(value):
    return f"{value:.2f}".replace(".", ",")


stations = []   # (north, east, time)
t = 9 * 3600.0
for line in range(3):
    for k in range(15):
        north = 5.0 * (k if line % 2 == 0 else 14 - k)
        stations.append((north, 12.0 * line, t))
        t += 40.0
    t += 300.0
# The channel: clay under a sandy cover that deepens towards the middle lines.
north = np.array([s[0] for s in stations])
cover = 1.5 + 4.0 * np.exp(-((north - 35.0) / 18.0) ** 2)
conductivity = np.column_stack([np.full_like(north, 6.0), np.full_like(north, 55.0)])
readings = qxem.forward(conductivity, cover[:, None])[coils].to_numpy()
readings *= 1 + 0.01 * rng.standard_normal(readings.shape)

day_start, day_end = stations[0][2] - 60.0, t
base_true = qxem.forward(np.array([[6.0, 55.0]]), np.array([[1.5]]))[coils].to_numpy()[0]


def drift(seconds):
    """The instrument reads 0.9 mS/m more by the end of the day."""
    return 0.9 * (seconds - day_start) / (day_end - day_start)


rows = [("5224.4550N", "00220.6800W", day_start, 1, base_true + drift(day_start), "base, morning")]
for i, (n, e, ts) in enumerate(stations):
    values = readings[i] + drift(ts)
    note = ""
    if i == 22:
        values = values.copy()
        values[0] = 812.0   # a fence post
        note = "fence"
    rows.append((*logger(n, e), ts, 0, values, note))
    if i == 22:
        mid = ts + 30.0
        rows.append(("5224.4550N", "00220.6800W", mid, 1, base_true + drift(mid), "base, noon"))
rows.append(("5224.4550N", "00220.6800W", day_end, 1, base_true + drift(day_end), "base, evening"))

with open("python/examples/field_day.csv", "w", encoding="utf-8", newline="\r\n") as f:
    f.write("# North pasture, QX-71 carried at the hip; base station by the gate\n")
    f.write(";".join(["Lat", "Lon", "Time", "Base", *coils, "Note"]) + "\n")
    for lat, lon, ts, base, values, note in rows:
        f.write(";".join([lat, lon, clock(ts), str(base), *map(decimal_comma, values), note]) + "\n")
