#!/usr/bin/env python3
"""Checks the Grafana dashboard and the Prometheus rules against what the exporter serves.

    dashboard_check.py DASHBOARD RULES NAMES

NAMES lists the metric families of a real scrape, one a line. The dashboard must be an importable
Grafana model (title, uid, schemaVersion, the datasource, instance and database variables, panels
with a type, title and grid position, queries on the chosen data source and instance, and on the
chosen databases wherever they read a family that may carry a `database` label per database read);
every query and rule must parse (promtool) and ask only for families the exporter serves, names
the rules record or series Prometheus makes itself; and the dashboard must show every served
family, directly or through a recorded series. Prints one line per fault and exits 1 when there is
any.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

# Series a Prometheus server makes itself for every target.
PROMETHEUS_SERIES = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                     "scrape_samples_post_metric_relabeling", "scrape_series_added"}
GRID_COLUMNS = 24
DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}
INSTANCE_MATCHER = 'instance="$instance"'
# The families read in every database chosen by per_database, labelled with it there. The matcher
# keeps to the chosen databases; its All (.*) also matches the series without the label.
PER_DATABASE = re.compile(r"pg_stat_user_tables_\w+|pg_stat_user_indexes_\w+|pg_table_\w+")
DATABASE_MATCHER = 'database=~"$database"'
# Grafana's own variables, as a query sees them once Grafana has filled them in.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h",
                     "$instance": "db:8080", "$database": ".*"}

KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or",
            "unless", "offset", "inf", "nan", "atan2"}
IDENT = re.compile(r"(?<![\w.:$])[A-Za-z_:][\w:]*")


def _strip_strings(expr):
    return re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`', '""', expr)


def metric_names(expr):
    """The metric names a PromQL expression selects."""
    e = _strip_strings(expr)
    e = re.sub(r"\{[^}]*\}", " ", e)
    e = re.sub(r"\[[^\]]*\]", " ", e)
    # Grouping clauses go whole, so that `sum by (x) (...)` reads as a call.
    e = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", e)
    names = set()
    for m in IDENT.finditer(e):
        word = m.group(0)
        rest = e[m.end():].lstrip()
        if rest.startswith("(") or word.lower() in KEYWORDS:
            continue
        names.add(word)
    return names


def unscoped_selectors(expr, matcher=INSTANCE_MATCHER, names=None):
    """Selectors of `expr` (of the families in `names`, default all) without `matcher`."""
    e = _strip_strings_keep(expr, matcher)
    out = []
    for name in sorted(metric_names(expr)):
        if names is not None and name not in names:
            continue
        for m in re.finditer(r"(?<![\w:])" + re.escape(name) + r"(?![\w:])(\s*\{[^}]*\})?", e):
            if matcher not in (m.group(1) or ""):
                out.append(name)
    return out


def _strip_strings_keep(expr, matcher):
    # Quoted texts other than the matcher's cannot hide a selector.
    keep = "\0"
    e = expr.replace(matcher, keep)
    e = _strip_strings(e)
    return e.replace(keep, matcher)


def fill_variables(expr):
    for var, value in GRAFANA_VARIABLES.items():
        expr = expr.replace(var, value)
    return expr


# Expressions promtool has accepted, so that repeated checks parse each one once.
_PARSED = set()


def promql_errors(exprs, promtool="promtool"):
    """promtool's verdict on each (label, expression): a list of faults, empty when all parse."""
    def parse(batch, tmp):
        path = os.path.join(tmp, "queries.yml")
        with open(path, "w") as f:
            yaml.safe_dump({"groups": [{"name": "queries", "rules": [
                {"record": "dashboard_query", "expr": fill_variables(e)} for _, e in batch]}]}, f)
        r = subprocess.run([promtool, "check", "rules", path], capture_output=True, text=True,
                           timeout=60)
        if r.returncode == 0:
            _PARSED.update(e for _, e in batch)
        return r.returncode == 0, (r.stderr or r.stdout).strip()

    todo = [(label, e) for label, e in exprs if e not in _PARSED]
    faults = []
    if not todo:
        return faults
    with tempfile.TemporaryDirectory() as tmp:
        if parse(todo, tmp)[0]:
            return faults
        # Find the culprits one by one.
        for label, expr in todo:
            ok, detail = parse([(label, expr)], tmp)
            if not ok:
                lines = detail.splitlines()
                faults.append(f"{label}: promtool cannot parse {expr!r}: "
                              f"{lines[-1] if lines else 'failed'}")
        if not faults:
            faults.append("promtool refuses the queries together but none alone")
    return faults


def dashboard_panels(board):
    """Every panel, the ones nested in collapsed rows included."""
    for p in board.get("panels", []):
        yield p
        for q in p.get("panels", []) or []:
            yield q


def structure_faults(board):
    faults = []
    for key, kind in (("title", str), ("uid", str), ("schemaVersion", int), ("panels", list)):
        if not isinstance(board.get(key), kind) or board.get(key) in ("", []):
            faults.append(f"dashboard: missing or empty {key}")
    uid = board.get("uid")
    if isinstance(uid, str) and not re.fullmatch(r"[A-Za-z0-9_-]{1,40}", uid):
        faults.append(f"dashboard: uid {uid!r} is not a Grafana uid")
    variables = {v.get("name"): v for v in board.get("templating", {}).get("list", [])}
    ds = variables.get("datasource")
    if not ds or ds.get("type") != "datasource" or ds.get("query") != "prometheus":
        faults.append("dashboard: no Prometheus datasource variable named datasource")
    inst = variables.get("instance")
    if not inst or inst.get("type") != "query" or inst.get("datasource") != DATASOURCE:
        faults.append("dashboard: no instance query variable on ${datasource}")
    elif "instance" not in json.dumps(inst.get("query")):
        faults.append("dashboard: the instance variable does not list instance values")
    db = variables.get("database")
    if not db or db.get("type") != "query" or db.get("datasource") != DATASOURCE:
        faults.append("dashboard: no database query variable on ${datasource}")
    else:
        query = json.dumps(db.get("query"))
        if "database)" not in query or INSTANCE_MATCHER.replace('"', '\\"') not in query:
            faults.append("dashboard: the database variable does not list the instance's databases")
        if not db.get("multi") or not db.get("includeAll"):
            faults.append("dashboard: the database variable is not multi-valued with All")
        if db.get("allValue") != ".*":
            faults.append("dashboard: the database variable's All is not .*, which would hide "
                          "the series without a database label")

    ids = set()
    boxes = []
    for p in dashboard_panels(board):
        title = p.get("title")
        label = f"panel {title!r}"
        if not isinstance(p.get("type"), str) or not p.get("type"):
            faults.append(f"{label}: no type")
        if not isinstance(title, str) or not title:
            faults.append(f"panel {p.get('id')}: no title")
        if p.get("id") in ids:
            faults.append(f"{label}: id {p.get('id')} used twice")
        ids.add(p.get("id"))
        g = p.get("gridPos")
        if not isinstance(g, dict) or not all(isinstance(g.get(k), int) for k in "hwxy"):
            faults.append(f"{label}: no gridPos with h, w, x and y")
        elif g["w"] <= 0 or g["h"] <= 0 or g["x"] < 0 or g["x"] + g["w"] > GRID_COLUMNS:
            faults.append(f"{label}: gridPos {g} outside the {GRID_COLUMNS} columns")
        else:
            for other, box in boxes:
                if (g["x"] < box["x"] + box["w"] and box["x"] < g["x"] + g["w"]
                        and g["y"] < box["y"] + box["h"] and box["y"] < g["y"] + g["h"]):
                    faults.append(f"{label}: overlaps panel {other!r}")
            boxes.append((title, g))
        if p.get("type") == "row":
            continue
        if p.get("datasource") != DATASOURCE:
            faults.append(f"{label}: not on the ${{datasource}} variable")
        targets = p.get("targets")
        if not isinstance(targets, list) or not targets:
            faults.append(f"{label}: no targets")
            continue
        refs = [t.get("refId") for t in targets]
        if len(set(refs)) != len(refs) or not all(refs):
            faults.append(f"{label}: refIds {refs} are not distinct")
        for t in targets:
            expr = t.get("expr")
            if not isinstance(expr, str) or not expr.strip():
                faults.append(f"{label}: target {t.get('refId')} has no expr")
                continue
            if t.get("datasource", DATASOURCE) != DATASOURCE:
                faults.append(f"{label}: target {t.get('refId')} not on ${{datasource}}")
            for name in unscoped_selectors(expr):
                faults.append(f"{label}: {name} in {expr!r} is not limited to {INSTANCE_MATCHER}")
    return faults


def dashboard_queries(board):
    """(label, expression) of every query, the instance variable's included."""
    out = []
    for p in dashboard_panels(board):
        for t in p.get("targets", []) or []:
            if isinstance(t.get("expr"), str) and t["expr"].strip():
                out.append((f"panel {p.get('title')!r} {t.get('refId')}", t["expr"]))
    for v in board.get("templating", {}).get("list", []):
        if v.get("type") == "query":
            q = v.get("query")
            q = q.get("query") if isinstance(q, dict) else q
            m = re.fullmatch(r"\s*label_values\((.*),\s*\w+\)\s*", q or "")
            if m:
                out.append((f"variable {v.get('name')}", m.group(1)))
    return out


def per_database_names(names, recorded):
    """Of `names` and the recorded series, the per-database families and the series recorded
    from them (which keep the label: see grouping_faults)."""
    out = {n for n in names if PER_DATABASE.fullmatch(n)}
    grew = True
    while grew:
        grew = False
        for name, expr in recorded.items():
            read = metric_names(expr)
            if name not in out and (read & out or any(PER_DATABASE.fullmatch(n) for n in read)):
                out.add(name)
                grew = True
    return out


def grouping_faults(label, expr, per_database):
    """A rule over per-database series must keep `database` in its groupings."""
    if not metric_names(expr) & per_database:
        return []
    e = _strip_strings(expr)
    faults = []
    for m in re.finditer(r"\b(by|without)\s*\(([^)]*)\)", e):
        labels = {x.strip() for x in m.group(2).split(",")}
        if (m.group(1) == "by") != ("database" in labels):
            faults.append(f"{label}: {m.group(0)} drops the database label of a per-database "
                          "family")
    return faults


def unfiltered_database_faults(board, per_database):
    faults = []
    for p in dashboard_panels(board):
        for t in p.get("targets", []) or []:
            expr = t.get("expr")
            if not isinstance(expr, str):
                continue
            for name in unscoped_selectors(expr, DATABASE_MATCHER, per_database):
                faults.append(f"panel {p.get('title')!r}: {name} in {expr!r} is not limited to "
                              f"{DATABASE_MATCHER}")
    return faults


def rule_list(rules_doc):
    return [r for g in rules_doc.get("groups", []) for r in g.get("rules", [])]


def check(board, rules_doc, served, promtool="promtool"):
    faults = structure_faults(board)
    rules = rule_list(rules_doc)
    recorded = {r["record"]: r["expr"] for r in rules if "record" in r}
    known = set(served) | set(recorded) | PROMETHEUS_SERIES

    per_database = per_database_names(known, recorded)
    faults += unfiltered_database_faults(board, per_database)
    queries = dashboard_queries(board)
    faults += promql_errors(queries, promtool)
    shown = set()
    for label, expr in queries:
        names = metric_names(expr)
        for name in sorted(names - known):
            faults.append(f"{label}: {name} is neither served nor recorded")
        shown |= names
    for r in rules:
        label = f"rule {r.get('record') or r.get('alert')}"
        for name in sorted(metric_names(r["expr"]) - known):
            faults.append(f"{label}: {name} is neither served nor recorded")
        faults += grouping_faults(label, r["expr"], per_database)
    # A recorded series shows the families it is made of.
    pending = [n for n in shown if n in recorded]
    while pending:
        for name in metric_names(recorded[pending.pop()]):
            if name not in shown:
                shown.add(name)
                if name in recorded:
                    pending.append(name)
    for name in sorted(set(served) - shown):
        faults.append(f"dashboard: no panel shows {name}")
    return faults


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        board = json.load(f)
    with open(argv[2]) as f:
        rules_doc = yaml.safe_load(f)
    with open(argv[3]) as f:
        served = {line.strip() for line in f if line.strip()}
    faults = check(board, rules_doc, served)
    for fault in faults:
        print(fault)
    queries = len(dashboard_queries(board))
    print(f"{len(faults)} faults in {queries} dashboard queries and "
          f"{len(rule_list(rules_doc))} rules against {len(served)} served families")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
