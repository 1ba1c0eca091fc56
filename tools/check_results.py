#!/usr/bin/env python3
"""Reads back every file `gxgrove run --out DIR` wrote, with the standard
library alone, and checks that the files hold together.

    python3 tools/check_results.py DIR [--confusion] [--cv]

- Only the program's own table files in tables/ are read (a file of any
  other name, such as a user's notes, is left alone); a temporary file of
  one of them (a write never finished) is a fault.
- Every table CSV has its JSON description and the other way round; the CSV
  reads with the csv module, its header is the JSON's column names by
  position, its row count the JSON's, every row as long as the header, every
  number cell empty or a finite number.
- The key/value pairs are the model's "_kvp_" keys, each at most once and in
  their fixed order, those every model has all present, numbers or null.
- scored.csv: every row's P_ values are the per-level training values of the
  node with that _Node_ in table 0, within a relative 1e-12.
- With --confusion (a run without validation or test shares on inputs
  without missing values): counting the scored rows by actual level and by
  the level of the largest P_ (the first on a tie) gives table 21.

- Cross-validation, when its tables are there: tables 17 and 18 come
  together; table 18 has exactly one row marked Selected, and the model's
  prune value and cv pairs are that row's PruningParameter, ASEAverage,
  MiscAverage and NLeaves (the median leaf count, rounded down); table
  17's rows are table 18's best, one per run of rows of the same leaf count
  (the least ASEAverage, the later on a tie). Table 27 (the fold trees'
  summed validation matrices) comes with table 19 and counts every
  training row once: its total is table 21's, and its LevelMisclassRate is
  each row's share off the diagonal (within a relative 1e-12). With --cv (a run with --folds,
  --search and --assess) tables 17, 18 and 19 must be there.

- manifest.txt (written last) names every result file in the folder, each
  with its size and checksum, and every file it names has them: the folder
  holds one whole run. A staging folder .gxgrove-new/ with a manifest of
  its own is a run whose swap did not finish (the next run into the folder
  completes it). The checksum (host/file_digest.h): per 1 MiB block four
  64-bit FNV-style lanes over little-endian 8-byte words, the bytes after
  the last 32-byte group folded in one by one; the blocks' sums folded in
  order over the file's size.

Every file is read as UTF-8: bytes that are not are a fault (with the
file and line), as is a malformed CSV file.

Exit 0 when everything holds, 1 with a line per fault (a DIR that is no
directory is one).
"""
import csv
import io
import json
import math
import os
import re
import struct
import sys

# The model's keys in their order; those marked True every model has.
KVP_KEYS = [
    ("_kvp_n_leaves_", True), ("_kvp_n_leaves_text_", True),
    ("_kvp_first_pred_tlev_", True), ("_kvp_last_pred_tlev_", True),
    ("_kvp_first_selected_tlev_", True), ("_kvp_last_selected_tlev_", True),
    ("_kvp_first_tlev_", True), ("_kvp_last_tlev_", True),
    ("_kvp_first_valid_tlev_", False), ("_kvp_last_valid_tlev_", False),
    ("_kvp_first_test_tlev_", False), ("_kvp_last_test_tlev_", False),
    ("_kvp_metric_value_", False), ("_kvp_metric_text_", False),
    ("_kvp_reference_slope_", False),
    ("_kvp_auc_", True), ("_kvp_auc_text_", True),
    ("_kvp_vauc_", False), ("_kvp_vauc_text_", False),
    ("_kvp_tauc_", False), ("_kvp_tauc_text_", False),
    ("_kvp_prune_value_", True), ("_kvp_cv_ase_ub_", True),
    ("_kvp_cv_min_avg_ase_", True), ("_kvp_cv_fmed_nleaves_", True),
    ("_kvp_event_level_", False), ("_kvp_target_var_", True),
    ("_kvp_cv_misc_ub_", True), ("_kvp_cv_min_avg_misc_", True),
]
KVP_NUMBERS = {"_kvp_n_leaves_", "_kvp_metric_value_", "_kvp_reference_slope_", "_kvp_auc_",
               "_kvp_vauc_", "_kvp_tauc_", "_kvp_prune_value_", "_kvp_cv_ase_ub_",
               "_kvp_cv_min_avg_ase_", "_kvp_cv_fmed_nleaves_", "_kvp_cv_misc_ub_",
               "_kvp_cv_min_avg_misc_"}
# Pairs that come in twos: both or neither.
KVP_TOGETHER = [("_kvp_first_valid_tlev_", "_kvp_last_valid_tlev_", "_kvp_vauc_",
                 "_kvp_vauc_text_"),
                ("_kvp_first_test_tlev_", "_kvp_last_test_tlev_", "_kvp_tauc_",
                 "_kvp_tauc_text_"),
                ("_kvp_metric_value_", "_kvp_metric_text_")]

# The program's table files, by table id: tables/NN-name.csv and .json.
# Other files in tables/ (a user's own) are none of the checker's business.
TABLE_NAMES = [
    "nodes", "importance-by-kind", "sequence-short", "sequence-valid-short", "importance",
    "sequence", "sequence-valid", "nodes-alt", "sequence-summary", "leaf-rules",
    "leaf-rules-alt", "nodes-long", "model-info", "model-counts", "timing", "paths",
    "model-keys", "cv-best-steps", "cv-results", "cv-summary", "roc", "confusion-train",
    "confusion-valid", "confusion-test", "data-dump", "confusion-merged", "obs-counts",
    "confusion-stored",
]
TABLE_FILES = {f"{i:02d}-{name}.{kind}" for i, name in enumerate(TABLE_NAMES)
               for kind in ("csv", "json")}

faults = []

MASK = (1 << 64) - 1
BASIS = 0xcbf29ce484222325
PRIME = 0x100000001b3
DIGEST_BLOCK = 1 << 20
MANIFEST = "manifest.txt"
MANIFEST_HEAD = "# gxgrove results: a line per file: its size in bytes, its checksum, its name"
STAGING = ".gxgrove-new"
RESULT_FILES = ("rules.txt", "outline.txt", "score.code", "scored.csv")


def fault(text):
    faults.append(text)


def block_sum(data):
    """The sum of one block of at most 1 MiB."""
    whole = len(data) // 32 * 32
    words = memoryview(data)[:whole].cast("Q") if sys.byteorder == "little" else \
        struct.unpack_from(f"<{whole // 8}Q", data)
    lanes = []
    for k in range(4):
        lane = BASIS ^ k
        for w in words[k::4]:
            lane = ((lane ^ w) * PRIME) & MASK
            lane ^= lane >> 29
        lanes.append(lane)
    total = BASIS
    for lane in lanes:
        total = ((total ^ lane) * PRIME) & MASK
        total ^= total >> 32
    for c in data[whole:]:
        total = ((total ^ c) * PRIME) & MASK
    return total


def file_digest(path):
    """A file's size and checksum, as the manifest gives them."""
    size = 0
    total = None
    sums = []
    with open(path, "rb") as f:
        while True:
            data = f.read(DIGEST_BLOCK)
            if not data:
                break
            size += len(data)
            sums.append(block_sum(data))
    total = BASIS ^ size
    for s in sums:
        total = ((total ^ s) * PRIME) & MASK
        total ^= total >> 32
    return size, total


def manifest_text(entries):
    """The manifest of (name, size, sum) entries, as the program writes it."""
    return MANIFEST_HEAD + "\n" + "".join(f"{size} {total:016x} {name}\n" for name, size, total in entries)


def check_manifest(out, results):
    """The manifest against the folder's result files (names relative to it)."""
    # A staging folder without its manifest is a set that never began to
    # replace this one (the next run into the folder drops it).
    if os.path.isfile(os.path.join(out, STAGING, MANIFEST)):
        fault(f"{out}: {STAGING} holds a manifest: a run's swap did not finish (the next run into the "
              f"folder completes it)")
    path = os.path.join(out, MANIFEST)
    if not os.path.isfile(path):
        fault(f"{out}: no {MANIFEST}: the folder does not hold one whole run")
        return
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if not lines or lines[0] != MANIFEST_HEAD or lines[-1] != "":
        fault(f"{path}: not a manifest")
        return
    listed = set()
    for line in lines[1:-1]:
        parts = line.split(" ", 2)
        if len(parts) != 3 or not parts[0].isdigit() or not re.fullmatch(r"[0-9a-f]{16}", parts[1]):
            fault(f"{path}: not a manifest line: {line!r}")
            continue
        size, total, name = int(parts[0]), int(parts[1], 16), parts[2]
        listed.add(name)
        file = os.path.join(out, name)
        if not os.path.isfile(file):
            fault(f"{path}: {name} is missing")
            continue
        if file_digest(file) != (size, total):
            fault(f"{path}: {name} is not the file the run wrote (its size or checksum differs)")
    for name in sorted(results - listed):
        fault(f"{path}: {name} is not of this run")


def read_text(path):
    """The file's text, or None with a fault where its bytes are not UTF-8."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        fault(f"{path}:{line}: byte {data[e.start]:#04x} is not UTF-8")
        return None


def read_csv(path):
    """The header and the rows; None (with a fault) when the file does not
    read as CSV."""
    text = read_text(path)
    if text is None:
        return None
    try:
        rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    except csv.Error as e:
        fault(f"{path}: not CSV: {e}")
        return None
    if not rows:
        fault(f"{path}: no header")
        return None
    return rows[0], rows[1:]


def number(cell):
    """The cell's double, or None for an empty (missing) cell."""
    if cell == "":
        return None
    value = float(cell)
    if not math.isfinite(value):
        raise ValueError(f"not a finite number: {cell!r}")
    return value


def check_pairs(name, pairs):
    order = {key: i for i, (key, _) in enumerate(KVP_KEYS)}
    seen = []
    last = -1
    for pair in pairs:
        key, value = pair.get("key"), pair.get("value")
        if key not in order:
            fault(f"{name}: unknown pair key {key!r}")
            continue
        if order[key] <= last:
            fault(f"{name}: pair {key} out of order or repeated")
        last = order[key]
        seen.append(key)
        if key in KVP_NUMBERS:
            if value is not None and not isinstance(value, (int, float)):
                fault(f"{name}: pair {key} is not a number: {value!r}")
        elif not isinstance(value, str) or len(value) > 64:
            fault(f"{name}: pair {key} is not a text of at most 64 characters: {value!r}")
    for key, always in KVP_KEYS:
        if always and key not in seen:
            fault(f"{name}: pair {key} is missing")
    for group in KVP_TOGETHER:
        present = [k in seen for k in group]
        if any(present) and not all(present):
            fault(f"{name}: pairs {', '.join(group)} come only together")


def check_table(tables, stem):
    csv_path = os.path.join(tables, stem + ".csv")
    json_path = os.path.join(tables, stem + ".json")
    text = read_text(json_path)
    table = read_csv(csv_path)
    if text is None or table is None:
        return None
    doc = json.loads(text)
    if doc.get("table_id") != int(stem[:2]) or doc.get("name") != stem:
        fault(f"{json_path}: table id or name differ from the file's name")
    header, rows = table
    columns = doc.get("columns", [])
    if header != [c["name"] for c in columns]:
        fault(f"{csv_path}: the header is not the JSON's column names")
    if len(rows) != doc.get("rows"):
        fault(f"{csv_path}: {len(rows)} rows, the JSON says {doc.get('rows')}")
    for r, row in enumerate(rows, start=2):
        if len(row) != len(header):
            fault(f"{csv_path}:{r}: {len(row)} fields, the header has {len(header)}")
            continue
        for k, c in enumerate(columns):
            if c["type"] == "number":
                try:
                    number(row[k])
                except ValueError as e:
                    fault(f"{csv_path}:{r}: column {c['name']}: {e}")
            elif row[k] != row[k].rstrip(" "):
                fault(f"{csv_path}:{r}: column {c['name']}: trailing blanks")
    check_pairs(json_path, doc.get("pairs", []))
    return header, rows


def close(a, b, rel=1e-12):
    """Whether two shares agree to a relative 1e-12: the engine and this
    script may sum in different orders, a few ulps apart."""
    if a == b:
        return True
    return abs(a - b) <= rel * max(abs(a), abs(b))


def check_scored(out, node_table, confusion):
    table = read_csv(os.path.join(out, "scored.csv"))
    if table is None:
        return 0
    header, rows = table
    p_columns = [i for i, h in enumerate(header) if h.startswith("P_")]
    node_col = header.index("_Node_")
    nodes_header, nodes_rows = node_table
    node_p = {h: i for i, h in enumerate(nodes_header) if h.startswith("P_")}
    id_col = nodes_header.index("ID")
    by_node = {number(row[id_col]): row for row in nodes_rows}
    for r, row in enumerate(rows, start=2):
        node = by_node.get(number(row[node_col]))
        if node is None:
            fault(f"scored.csv:{r}: _Node_ {row[node_col]} is no node of table 0")
            continue
        for k in p_columns:
            name = header[k]
            if name not in node_p:
                fault(f"scored.csv: {name} is no column of table 0")
                return
            a, b = number(row[k]), number(node[node_p[name]])
            if a is None or b is None or not close(a, b):
                fault(f"scored.csv:{r}: {name} {row[k]} but node {row[node_col]} has "
                      f"{node[node_p[name]]}")
    if not confusion:
        return len(rows)
    # The target is the first column; its levels in the order of the P_ columns.
    levels = [header[k][2 + len(header[0]):] for k in p_columns]
    counts = {}
    for row in rows:
        if row[0] == "":
            continue
        ps = [number(row[k]) for k in p_columns]
        best = max(range(len(ps)), key=lambda i: (ps[i], -i))
        key = (row[0], best)
        counts[key] = counts.get(key, 0) + 1
    t_header, t_rows = read_csv(os.path.join(out, "tables", "21-confusion-train.csv")) or ([], [])
    for row in t_rows:
        actual = row[0]
        for j in range(len(levels)):
            want = number(row[1 + j]) or 0
            got = counts.get((actual, j), 0)
            if want != got:
                fault(f"table 21: actual {actual}, predicted {levels[j]}: {want}, "
                      f"the scored rows count {got}")
    return len(rows)


def column_of(header, rows, name):
    """The numbers of the column of that name, or None when it has none."""
    if name not in header:
        return None
    k = header.index(name)
    return [number(row[k]) for row in rows]


def pairs_of(tables, stem):
    text = read_text(os.path.join(tables, stem + ".json"))
    return {} if text is None else {p["key"]: p["value"] for p in json.loads(text).get("pairs", [])}


def check_cv(tables, read):
    """Cross-validation's tables against each other and the model's pairs."""
    steps, results = read.get("17-cv-best-steps"), read.get("18-cv-results")
    if (steps is None) != (results is None):
        fault("tables 17 and 18 come only together")
    if results is not None:
        header, rows = results
        selected = column_of(header, rows, "Selected") or []
        chosen = [r for r, v in enumerate(selected) if v == 1]
        if len(chosen) != 1:
            fault(f"table 18: {len(chosen)} rows marked Selected, not one")
        else:
            pairs = pairs_of(tables, "18-cv-results")
            for column, key in (("PruningParameter", "_kvp_prune_value_"),
                                ("ASEAverage", "_kvp_cv_min_avg_ase_"),
                                ("MiscAverage", "_kvp_cv_min_avg_misc_"),
                                ("NLeaves", "_kvp_cv_fmed_nleaves_")):
                values = column_of(header, rows, column)
                if values is not None and values[chosen[0]] != pairs.get(key):
                    fault(f"table 18: the Selected row's {column} {values[chosen[0]]} is not "
                          f"the pair {key} {pairs.get(key)}")
    if steps is not None and results is not None:
        header, rows = results
        ase, leaves = column_of(header, rows, "ASEAverage"), column_of(header, rows, "NLeaves")
        # One row per run of consecutive rows of the same whole leaf count:
        # the least average squared error, the later row on a tie.
        best = []
        for r in range(len(rows)):
            if r > 0 and int(leaves[r]) == int(leaves[r - 1]):
                if ase[r] <= ase[best[-1]]:
                    best[-1] = r
            else:
                best.append(r)
        # The columns both tables have (the short form of table 17 has
        # others than table 18's).
        common = [c for c in steps[0] if c in header]
        want = [tuple(rows[r][header.index(c)] for c in common) for r in best]
        got = [tuple(row[steps[0].index(c)] for c in common) for row in steps[1]]
        if not common or want != got:
            fault("table 17: its rows are not table 18's best row per leaf count")
    stored = read.get("27-confusion-stored")
    if stored is not None and read.get("19-cv-summary") is None:
        fault("table 27 without table 19")
    train = read.get("21-confusion-train")
    if stored is not None and train is not None:
        def counts(table):
            header, rows = table
            cells = [k for k, name in enumerate(header) if name.startswith("Predicted")]
            return [[number(row[k]) for k in cells] for row in rows]
        matrix = counts(stored)
        if sum(map(sum, matrix)) != sum(map(sum, counts(train))):
            fault("table 27 does not count every training row once (table 21's total)")
        rates = column_of(stored[0], stored[1], "LevelMisclassRate")
        for i, row in enumerate(matrix):
            if rates is not None and sum(row) > 0 and \
                    not close(rates[i], 1 - row[i] / sum(row)):
                fault(f"table 27: row {i + 1}'s LevelMisclassRate {rates[i]} is not its share "
                      f"off the diagonal")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    out = argv[1]
    if not os.path.isdir(out):
        print(f"{out}: no such directory")
        return 1
    confusion = "--confusion" in argv[2:]
    tables = os.path.join(out, "tables")
    node_table = None
    read = {}
    checked = 0
    if os.path.isdir(tables):
        listed = sorted(os.listdir(tables))
        names = [n for n in listed if n in TABLE_FILES]
        stems = sorted({os.path.splitext(n)[0] for n in names})
        for n in listed:
            # A temporary file of the program's (.NAME.PID.N.tmp) is a
            # write it never finished.
            left = re.fullmatch(r"\.(.+)\.\d+\.\d+\.tmp", n)
            if left and left.group(1) in TABLE_FILES:
                fault(f"{tables}: unfinished file {n}")
        for stem in stems:
            if not (stem + ".csv" in names and stem + ".json" in names):
                fault(f"{tables}: {stem} lacks its CSV or its JSON")
                continue
            table = check_table(tables, stem)
            checked += 1
            if table is None:
                continue
            read[stem] = table
            if stem == "00-nodes":
                node_table = table
        check_cv(tables, read)
    if "--cv" in argv[2:]:
        for stem in ("17-cv-best-steps", "18-cv-results", "19-cv-summary"):
            if stem not in read:
                fault(f"{tables}: no table {stem}")
    results = {n for n in RESULT_FILES if os.path.isfile(os.path.join(out, n))}
    if os.path.isdir(tables):
        results |= {"tables/" + n for n in os.listdir(tables) if n in TABLE_FILES}
    check_manifest(out, results)
    for name in ("rules.txt", "outline.txt", "score.code"):
        if os.path.exists(os.path.join(out, name)):
            read_text(os.path.join(out, name))
    scored = None
    if os.path.exists(os.path.join(out, "scored.csv")):
        if node_table is not None:
            scored = check_scored(out, node_table, confusion)
        else:
            read_csv(os.path.join(out, "scored.csv"))
    if not checked and not any(os.path.exists(os.path.join(out, n)) for n in RESULT_FILES):
        fault(f"{out}: no result files")
    for line in faults:
        print(line)
    print(f"{out}: {checked} tables" + ("" if scored is None else f", {scored} scored rows") +
          (", all hold together" if not faults else f", {len(faults)} faults"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
