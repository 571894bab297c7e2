"""Reading and writing the toolkit's files: survey files (readings per
station and coil) and model files (layered earths), in CSV and JSON Lines.

Numbers are read as the command reads them (a whole cell, optional sign,
decimal or exponent notation, spaces and tabs around) and written in the
shortest form that reads back to the same double, as the command writes
them, so that a file written here is the file the command would write.
"""

import csv
import json
import math
import os
import re
import tempfile

import numpy as np
import pandas as pd

_NUMBER = re.compile(r"[ \t]*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?[ \t]*\Z")
_NONFINITE = re.compile(r"[ \t]*[+-]?(?:nan(?:\([0-9A-Za-z_]*\))?|inf|infinity)[ \t]*\Z",
                        re.IGNORECASE)
_COIL_PREFIXES = ("HCP", "VCP", "PRP")
# Longest first, so that "_quad_err" is not taken for "_err".
_READING_SUFFIXES = (("_inph_err", "inph_err"), ("_quad_err", "quad_err"), ("_err", "eca_err"),
                     ("_inph", "inph"), ("_quad", "quad"), ("", "eca"))
_MODEL_SERIES = (("layer", "depth"), ("res", "thick"))
_SERIES_FIELD = re.compile(r"(layer|depth|res|thick)(_lo|_hi|_min|_max|_p05|_p50|_p95)?")
_SERIES_COLUMN = re.compile(r"(layer|depth|res|thick)([1-9]\d*)(_lo|_hi|_min|_max|_p05|_p50|_p95)?")
_RESULT_FIELDS = ("chi2", "rms_pct", "doi", "rhat", "error")


def _is_jsonl(path, format):
    if format is not None:
        if format not in ("csv", "jsonl"):
            raise ValueError(f'format: "{format}" is neither csv nor jsonl')
        return format == "jsonl"
    return str(path).endswith(".jsonl")


def parse_number(text):
    """The value of a cell, and None when it is not a number at all.

    A cell that names a value that is not finite (nan, inf) reads as that
    value; whether it is allowed is for the caller to say.
    """
    if _NUMBER.match(text):
        return float(text)
    if _NONFINITE.match(text):
        return float(text.strip().lstrip("+"))
    return None


def format_number(value):
    """The shortest text that reads back to value, in the form the command
    writes: fixed or exponent notation, whichever is shorter (fixed on a
    tie), exponents with a sign and at least two digits."""
    value = float(value)
    if not math.isfinite(value):
        return repr(value)
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    text = repr(abs(value))
    mantissa, _, exponent = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    if fraction == "0" and not exponent:
        fraction = ""
    digits = (whole + fraction).lstrip("0")
    point = len(whole) + (int(exponent) if exponent else 0)
    if not digits:
        return sign + "0"
    point -= len(whole + fraction) - len((whole + fraction).lstrip("0"))
    digits = digits.rstrip("0") or "0"
    # point: the position of the decimal point relative to the first digit.
    if point >= len(digits):
        # An integer: as long as its shortest digits padded with zeros, and
        # closer, the exact value's digits are what the command writes.
        fixed = str(int(abs(value)))
    elif point > 0:
        fixed = digits[:point] + "." + digits[point:]
    else:
        fixed = "0." + "0" * (-point) + digits
    exp = point - 1
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    scientific += "e" + ("-" if exp < 0 else "+") + f"{abs(exp):02d}"
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def _cell_text(value):
    if value is None:
        return ""
    if isinstance(value, (float, np.floating)):
        return "" if math.isnan(value) else format_number(value)
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    return str(value)


def _json_value(value):
    if value is None:
        return None
    if isinstance(value, (float, np.floating)):
        return None if math.isnan(value) else float(value)
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    return value


def _dump_json(value):
    """JSON text as the command writes it: ", " and ": " between members,
    numbers in their shortest round-trip form."""
    if isinstance(value, dict):
        return "{" + ", ".join(f"{json.dumps(str(k), ensure_ascii=False)}: {_dump_json(v)}"
                               for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(_dump_json(v) for v in value) + "]"
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"{value!r} cannot be written as JSON")
        return format_number(value)
    return json.dumps(value, ensure_ascii=False)


def _read_csv_rows(path):
    """The header and the rows of a CSV file, each row with its line."""
    name = str(path)
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        try:
            header = next(reader)
        except StopIteration:
            raise ValueError(f"{name}: the file is empty") from None
        seen = set()
        for column in header:
            if column in seen:
                raise ValueError(f"{name}:1: duplicated column {column}")
            seen.add(column)
        rows, lines = [], []
        for row in reader:
            if not row:
                continue
            if len(row) != len(header):
                raise ValueError(f"{name}:{reader.line_num}: the row has {len(row)} cells "
                                 f"and the header {len(header)}")
            rows.append(row)
            lines.append(reader.line_num)
    return header, rows, lines


def _read_jsonl_objects(path):
    name = str(path)
    objects, lines = [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, start=1):
            if not line.strip():
                continue
            try:
                obj = json.loads(line)
            except json.JSONDecodeError as e:
                raise ValueError(f"{name}:{number}: not a JSON object ({e.msg})") from None
            if not isinstance(obj, dict):
                raise ValueError(f"{name}:{number}: not a JSON object")
            objects.append(obj)
            lines.append(number)
    if not objects:
        raise ValueError(f"{name}: the file is empty")
    return objects, lines


def _passthrough_column(cells):
    """Numbers (NaN for an empty cell) where every other cell is a finite
    number, the text as it is otherwise."""
    values = []
    for cell in cells:
        if not cell.strip():
            values.append(math.nan)
            continue
        value = parse_number(cell)
        if value is None or not math.isfinite(value):
            return pd.Series(cells, dtype=object)
        values.append(value)
    if cells and all(math.isnan(v) for v in values):
        return pd.Series(cells, dtype=object)
    return pd.Series(values, dtype=np.float64)


def _number_column(name, column, cells, lines, empty_ok, nan_ok):
    out = np.empty(len(cells))
    for i, cell in enumerate(cells):
        if not cell.strip() and empty_ok:
            out[i] = np.nan
            continue
        value = parse_number(cell)
        if value is None:
            raise ValueError(f'{name}:{lines[i]}: {column}: "{cell}" is not a number')
        if not math.isfinite(value) and not (nan_ok and math.isnan(value)):
            raise ValueError(f'{name}:{lines[i]}: {column}: "{cell}" is not a finite number')
        out[i] = value
    return out


def survey_columns(columns):
    """The coil columns of a survey table: {column: (coil name, reading)},
    reading one of eca, inph, quad, eca_err, inph_err, quad_err. A column
    whose name begins with HCP, VCP or PRP, in any case, must be one."""
    from . import _qxem
    found = {}
    for column in columns:
        if not isinstance(column, str) or not column[:3].upper() in _COIL_PREFIXES:
            continue
        for suffix, reading in _READING_SUFFIXES:
            if column.endswith(suffix):
                base = column[:len(column) - len(suffix)] if suffix else column
                break
        try:
            coil = _qxem.Coil.parse(base)
        except ValueError as e:
            raise ValueError(f"{column}: {e}") from None
        found[column] = (coil, reading)
    return found


def read_survey(path, format=None):
    """A survey file as a DataFrame: the passed-through columns (numbers
    where every cell is one), then the readings, NaN where a cell is empty
    or nan. Coil columns are named as in the file."""
    name = str(path)
    if _is_jsonl(path, format):
        objects, lines = _read_jsonl_objects(path)
        records = []
        for obj, line in zip(objects, lines):
            record = {k: v for k, v in obj.items() if k != "readings"}
            readings = obj.get("readings") or {}
            if not isinstance(readings, dict):
                raise ValueError(f"{name}:{line}: readings: not an object")
            for coil, values in readings.items():
                if values is not None and not isinstance(values, dict):
                    raise ValueError(f"{name}:{line}: readings: {coil}: not an object")
                for key, value in (values or {}).items():
                    suffix = {"eca": "", "eca_err": "_err"}.get(key, "_" + key)
                    if value is not None and not isinstance(value, (int, float)):
                        raise ValueError(f"{name}:{line}: {coil}{suffix}: {json.dumps(value)} "
                                         "is not a number")
                    record[coil + suffix] = np.nan if value is None else float(value)
            records.append(record)
        frame = pd.DataFrame.from_records(records)
        try:
            coils = survey_columns(frame.columns)
        except ValueError as e:
            raise ValueError(f"{name}:{lines[0]}: {e}") from None
        for column in coils:
            frame[column] = frame[column].astype(np.float64)
        return frame
    header, rows, lines = _read_csv_rows(path)
    try:
        coils = survey_columns(header)
    except ValueError as e:
        raise ValueError(f"{name}:1: {e}") from None
    data = {}
    for j, column in enumerate(header):
        cells = [row[j] for row in rows]
        if column in coils:
            data[column] = _number_column(name, column, cells, lines, True, True)
        else:
            data[column] = _passthrough_column(cells)
    return pd.DataFrame(data, columns=header)


def model_columns(columns):
    """The model series of a table's columns: ("layer", "depth", n, passed)
    or ("res", "thick", n, passed), n the largest layer count and passed
    the other columns in order. A ValueError names a column that is
    missing, misnumbered or of the other kind."""
    columns = list(columns)
    families = {"layer": {}, "depth": {}, "res": {}, "thick": {}}
    passed = []
    for c in columns:
        m = re.fullmatch(r"(layer|depth|res|thick)(\d+)", c) if isinstance(c, str) else None
        if m is None:
            passed.append(c)
            continue
        if m.group(2).startswith("0"):
            raise ValueError(f"{c}: columns are numbered from 1")
        families[m.group(1)][int(m.group(2))] = c
    if families["layer"] and families["res"]:
        raise ValueError("both layer and res columns: give conductivities or resistivities, "
                         "not both")
    if not families["layer"] and not families["res"]:
        raise ValueError("missing column layer1 (or res1)")
    values, bottoms, wrong = (("layer", "depth", "thick") if families["layer"]
                              else ("res", "thick", "depth"))
    if families[wrong]:
        first = families[wrong][min(families[wrong])]
        raise ValueError(f"{first}: " + ("thicknesses go with res columns, layer columns with depth"
                                         if values == "layer" else
                                         "depths go with layer columns, res columns with thick"))
    n = max(families[values])
    if n > 64:
        raise ValueError(f"{values}{n}: at most 64 layers")
    for k in range(1, n + 1):
        if k not in families[values]:
            raise ValueError(f"missing column {values}{k}")
    for k in range(1, n):
        if k not in families[bottoms]:
            raise ValueError(f"missing column {bottoms}{k}")
    if families[bottoms] and max(families[bottoms]) >= n:
        k = max(families[bottoms])
        raise ValueError(f"{bottoms}{k}: no layer below it (the last column is {values}{n})")
    return values, bottoms, n, passed


def read_models(path, format=None):
    """A model file as a DataFrame: the passed-through columns, then
    layer1..layerN (mS/m) and depth1..depthN-1 (m), or res1..resN (ohm-m)
    and thick1..thickN-1 (m), as in the file; NaN where a row has fewer
    layers."""
    name = str(path)
    if _is_jsonl(path, format):
        objects, lines = _read_jsonl_objects(path)
        records = []
        for obj, line in zip(objects, lines):
            record = {}
            for key, value in obj.items():
                series = _SERIES_FIELD.fullmatch(key)
                if series:
                    if not isinstance(value, list):
                        raise ValueError(f"{name}:{line}: {key}: not a list")
                    for k, v in enumerate(value, start=1):
                        column = f"{series.group(1)}{k}{series.group(2) or ''}"
                        if isinstance(v, bool) or not isinstance(v, (int, float)):
                            raise ValueError(f"{name}:{line}: {column}: {json.dumps(v)} "
                                             "is not a number")
                        record[column] = float(v)
                elif key == "error":
                    record[key] = value or ""
                else:
                    record[key] = value
            records.append(record)
        frame = pd.DataFrame.from_records(records)
        try:
            values, bottoms, n, passed = model_columns(frame.columns)
        except ValueError as e:
            raise ValueError(f"{name}:{lines[0]}: {e}") from None
        model = [f"{values}{k}" for k in range(1, n + 1)] + [f"{bottoms}{k}" for k in range(1, n)]
        for c in model:
            frame[c] = frame[c].astype(np.float64)
            bad = np.nonzero(np.isinf(frame[c].to_numpy()))[0]
            if len(bad):
                raise ValueError(f'{name}:{lines[bad[0]]}: {c}: "{frame[c].iloc[bad[0]]!r}" '
                                 "is not a finite number")
        return frame
    header, rows, lines = _read_csv_rows(path)
    try:
        values, bottoms, n, passed = model_columns(header)
    except ValueError as e:
        raise ValueError(f"{name}:1: {e}") from None
    data = {}
    for j, column in enumerate(header):
        cells = [row[j] for row in rows]
        if column in passed:
            data[column] = _passthrough_column(cells)
        else:
            data[column] = _number_column(name, column, cells, lines, True, False)
    return pd.DataFrame(data, columns=header)


def layout_faults(frame):
    """The rows of a table of models whose cells do not make a layered
    earth, {row position: reason}: a layer cell left empty above a filled
    one, a depth (or thickness) missing, or one below the last layer. The
    values themselves are checked by forward."""
    values, bottoms, n, _ = model_columns(frame.columns)
    v = frame[[f"{values}{k}" for k in range(1, n + 1)]].to_numpy(np.float64)
    b = frame[[f"{bottoms}{k}" for k in range(1, n)]].to_numpy(np.float64)
    filled = ~np.isnan(v)
    layers = np.where(filled.any(axis=1), n - np.argmax(filled[:, ::-1], axis=1), 0)
    needed = np.arange(1, n)[None, :] < layers[:, None]
    suspect = (layers == 0) | (filled.sum(axis=1) != layers) | \
        (needed & np.isnan(b)).any(axis=1) | (~needed & ~np.isnan(b)).any(axis=1)
    faults = {}
    for i in np.nonzero(suspect)[0]:
        count = int(layers[i])
        if count == 0:
            faults[int(i)] = f"{values}1: empty cell"
            continue
        gap = np.nonzero(~filled[i, :count])[0]
        if len(gap):
            faults[int(i)] = f"{values}{gap[0] + 1}: empty cell"
            continue
        for k in range(n - 1):
            if k + 1 < count and np.isnan(b[i, k]):
                faults[int(i)] = f"{bottoms}{k + 1}: empty cell"
                break
            if k + 1 >= count and not np.isnan(b[i, k]):
                faults[int(i)] = (f'{bottoms}{k + 1}: "{format_number(b[i, k])}" lies below '
                                  f"the last layer of this {count}-layer model")
                break
    return faults


def _atomic_write(path, write):
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".", suffix=".part")
    try:
        # The permissions of a file created the ordinary way, not mkstemp's.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
            write(f)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def write_csv(frame, path):
    """Writes a table as the command writes CSV: a header, numbers in their
    shortest round-trip form, an empty cell for NaN. The file appears
    complete or not at all."""
    columns = [_csv_cell(str(c)) for c in frame.columns]
    cells = [[_csv_cell(_cell_text(v)) for v in frame[c].tolist()] for c in frame.columns]

    def write(f):
        f.write(",".join(columns) + "\n")
        for row in zip(*cells):
            f.write(",".join(row) + "\n")
    _atomic_write(path, write)


def _csv_cell(text):
    # Quoted only when it must be, or when readers might trim its spaces.
    if any(c in text for c in ',"\r\n') or text[:1] == " " or text[-1:] == " ":
        return '"' + text.replace('"', '""') + '"'
    return text


def _jsonl_records(frame):
    """The JSON Lines objects of a table as the commands write them: a
    series of numbered columns (layer1.., depth1_lo..) as one list field
    ("layer", "depth_lo"), a survey's readings grouped under "readings",
    other columns as fields, in the order of their first column. A row of
    an inversion result that failed has only its passed-through fields and
    the error."""
    columns = list(frame.columns)
    try:
        coils = survey_columns(columns)
    except ValueError:
        coils = {}
    order, series = [], {}
    for c in columns:
        if c in coils:
            if ("readings", None) not in order:
                order.append(("readings", None))
            continue
        m = _SERIES_COLUMN.fullmatch(c) if isinstance(c, str) else None
        if m:
            key = m.group(1) + (m.group(3) or "")
            if key not in series:
                series[key] = []
                order.append(("series", key))
            series[key].append((int(m.group(2)), c))
            continue
        order.append(("field", c))
    # A one-layer model still has its (empty) lists of depths.
    completed = []
    for kind, key in order:
        completed.append((kind, key))
        if kind != "series":
            continue
        follow = {"layer": ["depth"], "res": ["thick"], "layer_hi": ["depth_lo", "depth_hi"],
                  "layer_max": ["depth_min", "depth_max"],
                  "layer_p95": ["depth_p05", "depth_p50", "depth_p95"]}.get(key, [])
        completed += [("series", k) for k in follow if k not in series]
        series.update({k: [] for k in follow if k not in series})
    order = completed
    inversion = "chi2" in columns and "error" in columns
    data = {c: frame[c].tolist() for c in columns}
    records = []
    for i in range(len(frame)):
        failed = inversion and bool(data["error"][i])
        record = {}
        for kind, key in order:
            if kind == "field":
                if failed and key in _RESULT_FIELDS[:-1]:
                    continue
                value = _json_value(data[key][i])
                record[str(key)] = None if key == "error" and value == "" else value
            elif kind == "series":
                if failed:
                    continue
                values = [_json_value(data[c][i]) for _, c in sorted(series[key])]
                while values and values[-1] is None:
                    values.pop()
                record[key] = values
            else:
                readings = {}
                for c, (coil, reading) in coils.items():
                    value = _json_value(data[c][i])
                    if value is not None:
                        readings.setdefault(coil.name, {})[reading] = value
                record["readings"] = readings or None
        records.append(record)
    return records


def write_jsonl(frame, path):
    """Writes a table as JSON Lines, one object a row, as the command does:
    model series as lists ("layer": [..], "depth": [..]), a survey's
    readings as "readings": {coil: {"eca": .., "inph": .., "quad": ..}}."""
    records = _jsonl_records(frame)

    def write(f):
        for record in records:
            f.write(_dump_json(record))
            f.write("\n")
    _atomic_write(path, write)
