"""Reading and writing the toolkit's files: survey files (readings per
station and coil) and model files (layered earths), in CSV and JSON Lines.

Numbers are read as the command reads them (a whole cell, optional sign,
decimal or exponent notation, spaces and tabs around) and written in the
shortest form that reads back to the same double, as the command writes
them, so that a file written here is the file the command would write.
"""

import json
import math
import os
import re
import tempfile

import numpy as np
import pandas as pd

_SERIES_FIELD = re.compile(r"(layer|depth|res|thick)(_lo|_hi|_min|_max|_p05|_p50|_p95)?")
_SERIES_COLUMN = re.compile(r"(layer|depth|res|thick)([1-9]\d*)(_lo|_hi|_min|_max|_p05|_p50|_p95)?")
_RESULT_FIELDS = ("chi2", "rms_pct", "doi", "rhat", "error")


def _is_jsonl(path, format):
    """Whether a file is read as JSON Lines: by format, else as the command
    tells it, by the name's ending (.jsonl, .csv) or the first byte ('{')."""
    if format is not None:
        if format not in ("csv", "jsonl"):
            raise ValueError(f'format: "{format}" is neither csv nor jsonl')
        return format == "jsonl"
    name = str(path)
    if name.endswith(".jsonl") or name.endswith(".csv"):
        return name.endswith(".jsonl")
    from . import _qxem
    with open(path, "rb") as f:
        return _qxem.starts_as_json_lines(f.read(1 << 16))


def parse_number(text):
    """The value of a cell, and None when it is not a number at all.

    A cell that names a value that is not finite (nan, inf) reads as that
    value; whether it is allowed is for the caller to say. The rule is the
    command's own.
    """
    from . import _qxem
    return _qxem.parse_number(text)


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


def _read_table(path, delimiter=None):
    """A delimited file read by the command's reader: {"names", "cells" (a
    list of cells per column), "lines" (each row's), "decimal_comma",
    "crs", ...}. A fault is a ValueError "file:line: reason"."""
    from . import _qxem
    with open(path, "rb") as f:
        data = f.read()
    return _qxem.read_table(data, str(path), delimiter or "")


def _not_json(constant):
    # NaN and Infinity are Python's words, not JSON's, and no reading.
    raise ValueError(f"{constant} is not a JSON value")


def _read_jsonl_objects(path):
    name = str(path)
    objects, lines = [], []
    # The byte-order mark, exactly EF BB BF, is not part of the first line.
    with open(path, encoding="utf-8-sig", newline="\n") as f:
        for number, line in enumerate(f, start=1):
            if not line.strip():
                continue
            try:
                obj = json.loads(line, parse_constant=_not_json)
            except json.JSONDecodeError as e:
                raise ValueError(f"{name}:{number}: not a JSON object ({e.msg})") from None
            except ValueError as e:
                raise ValueError(f"{name}:{number}: not a JSON object ({e})") from None
            if not isinstance(obj, dict):
                raise ValueError(f"{name}:{number}: not a JSON object")
            objects.append(obj)
            lines.append(number)
    if not objects:
        raise ValueError(f"{name}: the file is empty")
    return objects, lines


def _passthrough_column(cells, decimal_comma=False):
    """Numbers (NaN for an empty cell) where every other cell is a finite
    number, the text as it is otherwise."""
    from . import _qxem
    values = _qxem.passed_numbers(cells, decimal_comma)
    if values is None:
        return pd.Series(cells, dtype=object)
    return pd.Series(values, dtype=np.float64)


def _rules(frequency, height, instrument):
    return {"frequency": None if frequency is None else float(frequency),
            "height": None if height is None else float(height),
            "instrument": instrument or ""}


def survey_columns(columns, frequency=None, instrument=None, height=None):
    """The coil columns of a survey table: {column: (coil, reading)},
    reading one of eca, inph, quad, eca_err, inph_err, quad_err. A column
    whose name begins with HCP, VCP or PRP, in any case, must be one; a
    name without its frequency takes frequency (Hz) or the instrument's
    ("qx71": its frequency for each of its spacings), never a default, and
    one without its height takes height (m, else 0)."""
    from . import _qxem
    rules = _rules(frequency, height, instrument)
    found = {}
    for column in columns:
        if not isinstance(column, str):
            continue
        coil = _qxem.coil_column(column, **rules)
        if coil is not None:
            found[column] = coil
    return found


_SUFFIXES = {"eca": "", "quad": "_quad", "inph": "_inph", "eca_err": "_err", "quad_err": "_quad_err",
             "inph_err": "_inph_err"}


def _full_names(coils):
    """{column: its full name} for the coil columns whose name alone is not
    the coil the rules made it, so that the table says what was read."""
    from . import _qxem
    out = {}
    for column, (coil, reading) in coils.items():
        try:
            plain = _qxem.coil_column(column)[0]
        except ValueError:
            plain = None
        if plain != coil:
            out[column] = coil.name + _SUFFIXES[reading]
    return out


def read_survey(path, format=None, *, delimiter=None, frequency=None, instrument=None, height=None,
                rename=None):
    """A survey file as a DataFrame, read as ``qxem invert`` reads it: the
    passed-through columns (numbers where every cell is one), then the
    readings, NaN where a cell is empty or nan.

    delimiter: comma, semicolon (with the decimal comma), tab or blanks
    (default: told from the header line); frequency (Hz) or instrument
    ("qx71"): the frequency of a coil column named without one, which is
    otherwise refused; height (m): of a coil named without one; rename:
    "OLD=NEW,..." for an instrument's own column names. Coil columns are
    named as in the file, or in full where the rules completed them.
    """
    return _read_survey(path, format, delimiter, frequency, instrument, height, rename)[0]


def _read_survey(path, format=None, delimiter=None, frequency=None, instrument=None, height=None, rename=None,
                 origins=None):
    """read_survey's frame and each row's line; origins (a merged copy's
    LineOrigins) names the user's files and lines in the messages instead
    of the copy's."""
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
            coils = survey_columns(frame.columns, frequency, instrument, height)
        except ValueError as e:
            raise ValueError(f"{name}:{lines[0]}: {e}") from None
        for column in coils:
            frame[column] = frame[column].astype(np.float64)
        return frame.rename(columns=_full_names(coils)), lines
    table = _read_table(path, delimiter)
    header, cells, lines = table["names"], table["cells"], table["lines"]
    where = f"{name}:{table['header_line']}" if origins is None else origins.where(table["header_line"])
    if rename:
        try:
            header = _qxem_module().rename_columns(header, rename)
        except ValueError as e:
            raise ValueError(f"{where}: {e}") from None
    try:
        # A table without readings (an inversion's result, say) reads too.
        layout = _qxem_module().survey_header(header, **_rules(frequency, height, instrument),
                                              require_coils=False)
    except ValueError as e:
        raise ValueError(f"{where}: {e}") from None
    comma = table["decimal_comma"]
    data = {}
    for index, coil, reading in layout["readings"]:
        data[index] = _qxem_module().number_cells(cells[index], header[index], lines, name, "reading", comma,
                                                            origins)
    if layout["height"] is not None:
        index = layout["height"]
        data[index] = _qxem_module().number_cells(cells[index], header[index], lines, name, "height", comma,
                                                            origins)
    for index in layout["passthrough"]:
        if index not in data:
            data[index] = _passthrough_column(cells[index], comma)
    frame = pd.DataFrame({k: data[k] for k in range(len(header))})
    frame.columns = header
    coils = {header[i]: (layout["coils"][c], reading) for i, c, reading in layout["readings"]}
    if table["crs"] is not None:
        frame.attrs["crs"] = table["crs"]
    return frame.rename(columns=_full_names(coils)), lines


def _qxem_module():
    from . import _qxem
    return _qxem


def model_columns(columns):
    """The model series of a table's columns: ("layer", "depth", n, passed)
    or ("res", "thick", n, passed), n the largest layer count and passed
    the other columns in order. A ValueError names a column that is
    missing, misnumbered or of the other kind, as the command does."""
    from . import _qxem
    columns = list(columns)
    names = [c if isinstance(c, str) else "" for c in columns]
    header = _qxem.model_header(names)
    passed = [columns[i] for i in header["passthrough"]]
    return header["values"], header["bottoms"], len(header["conductivity"]), passed


def read_models(path, format=None, *, delimiter=None):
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
    table = _read_table(path, delimiter)
    header, cells, lines = table["names"], table["cells"], table["lines"]
    try:
        layout = _qxem_module().model_header(header)
    except ValueError as e:
        raise ValueError(f"{name}:{table['header_line']}: {e}") from None
    comma = table["decimal_comma"]
    model = set(layout["conductivity"]) | set(layout["geometry"])
    data = {}
    for j, column in enumerate(header):
        if j in model:
            data[j] = _qxem_module().number_cells(cells[j], column, lines, name, "model", comma)
        else:
            data[j] = _passthrough_column(cells[j], comma)
    frame = pd.DataFrame(data)
    frame.columns = header
    return frame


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


def row_fault(message, path, survey):
    """A fault of the copy written of a table ("path:line: reason") told
    at the table's row."""
    head, _, reason = message.removeprefix(path + ":").partition(": ")
    if not message.startswith(path + ":") or not head.isdigit():
        return message
    line, next_line = int(head), 2  # the header on line 1
    for i in range(len(survey)):
        cells = [_cell_text(v) for v in survey.iloc[i]]
        span = sum(c.count("\n") + c.count("\r") - c.count("\r\n") for c in cells)
        if next_line <= line <= next_line + span:
            return f"{row_of(survey, i)}: {reason}"
        next_line += span + 1
    return message


# A survey merged from the user's several: where each of its rows came from.
ROWS = "qxem_rows"


def row_of(survey, i):
    """Row i as a message names it: the user's file and line, or table and
    row, that it came from where the survey was merged, else its index."""
    rows = survey.attrs.get(ROWS)
    return rows[i] if rows is not None and len(rows) == len(survey) else f"row {survey.index[i]!r}"


def with_points(frame):
    """A copy of a table whose positions and times, as read from a file of
    the decimal comma ("5224,4600N", "09:00:00,5"), have a point instead:
    what the placing and the cleaning read of a table written as a comma
    file."""
    out = frame.copy()
    for column in out.columns:
        if str(column).strip().lower() in ("lat", "latitude", "lon", "longitude", "time") and \
                out[column].dtype == object:
            out[column] = [v.replace(",", ".") if isinstance(v, str) and v.count(",") == 1 else v
                           for v in out[column]]
    return out
