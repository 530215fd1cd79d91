#!/usr/bin/env python3
"""The dashboard check finds each kind of fault in an otherwise sound copy of the shipped
dashboard and rules. (Whether the shipped files are sound against a real scrape is
test_packaging's business.)"""
import copy
import json
import os
import sys
import unittest

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_check as dc  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
with open(os.path.join(SOURCE, "packaging", "grafana", "velmora-exporter.json")) as f:
    BOARD = json.load(f)
with open(os.path.join(SOURCE, "packaging", "prometheus", "velmora-exporter.rules.yml")) as f:
    RULES = yaml.safe_load(f)


def served_by_the_files():
    """Every family the files use, as if the exporter served exactly those."""
    names = set()
    for _, expr in dc.dashboard_queries(BOARD):
        names |= dc.metric_names(expr)
    recorded = set()
    for r in dc.rule_list(RULES):
        names |= dc.metric_names(r["expr"])
        recorded.add(r.get("record"))
    return names - recorded - dc.PROMETHEUS_SERIES


SERVED = served_by_the_files()


def first_panel(board, kind=None):
    return next(p for p in board["panels"] if p["type"] != "row" and kind in (None, p["type"]))


def variable(board, name):
    return next(v for v in board["templating"]["list"] if v["name"] == name)


def target_reading(board, name):
    return next(t for p in dc.dashboard_panels(board) for t in p.get("targets", [])
                if name in t["expr"])


def without_database(t):
    t["expr"] = t["expr"].replace(", " + dc.DATABASE_MATCHER, "")


def mutations():
    """(name, change to the board, change to the rules, change to the served names, fault text)."""
    def board(fn):
        return fn, None, None

    def target(fn):
        return board(lambda b: fn(first_panel(b)["targets"][0]))

    return [
        ("no uid", *board(lambda b: b.pop("uid")), "missing or empty uid"),
        ("bad uid", *board(lambda b: b.update(uid="velmora exporter/main")), "is not a Grafana uid"),
        ("no title", *board(lambda b: b.update(title="")), "missing or empty title"),
        ("no schema version", *board(lambda b: b.pop("schemaVersion")),
         "missing or empty schemaVersion"),
        ("no datasource variable",
         *board(lambda b: b["templating"]["list"].remove(variable(b, "datasource"))),
         "no Prometheus datasource variable"),
        ("instance variable on a fixed source",
         *board(lambda b: variable(b, "instance").update(datasource={"uid": "prom1"})),
         "no instance query variable"),
        ("no database variable",
         *board(lambda b: b["templating"]["list"].remove(variable(b, "database"))),
         "no database query variable"),
        ("database variable of every instance",
         *board(lambda b: variable(b, "database")["query"].update(
             query="label_values(pg_stat_user_tables_n_live_tup, database)")),
         "does not list the instance's databases"),
        ("database variable of one value", *board(lambda b: variable(b, "database").update(
            multi=False)), "not multi-valued with All"),
        ("database variable without All", *board(lambda b: variable(b, "database").update(
            includeAll=False)), "not multi-valued with All"),
        ("database variable whose All lists the values",
         *board(lambda b: variable(b, "database").pop("allValue")), "All is not .*"),
        ("table panel for every database",
         *board(lambda b: without_database(target_reading(b, "pg_stat_user_tables_n_dead_tup"))),
         "pg_stat_user_tables_n_dead_tup in"),
        ("index panel for every database",
         *board(lambda b: without_database(target_reading(b, "pg_stat_user_indexes_idx_scan"))),
         "is not limited to database=~"),
        ("size panel for every database",
         *board(lambda b: without_database(target_reading(b, "pg_table_size_total_bytes"))),
         "pg_table_size_total_bytes in"),
        ("recorded table series for every database",
         *board(lambda b: without_database(target_reading(b, "instance_table:pg_table_"))),
         "instance_table:pg_table_total_size_bytes:delta1h in"),
        ("panel without grid position", *board(lambda b: first_panel(b).pop("gridPos")),
         "no gridPos"),
        ("panel past the right edge",
         *board(lambda b: first_panel(b)["gridPos"].update(x=20, w=8)), "outside the 24 columns"),
        ("panels on top of each other",
         *board(lambda b: b["panels"].append(copy.deepcopy(first_panel(b)) | {"id": 9999})),
         "overlaps panel"),
        ("panel without title", *board(lambda b: first_panel(b).update(title="")), "no title"),
        ("panel without targets", *board(lambda b: first_panel(b).update(targets=[])),
         "no targets"),
        ("panel on a fixed data source",
         *board(lambda b: first_panel(b).update(datasource={"type": "prometheus", "uid": "x"})),
         "not on the ${datasource} variable"),
        ("two targets with one refId", *board(lambda b: first_panel(b, "timeseries")["targets"]
                                              .append(first_panel(b, "timeseries")["targets"][0])),
         "are not distinct"),
        ("unknown family",
         *target(lambda t: t.update(expr='pg_no_such_family{instance="$instance"}')),
         "pg_no_such_family is neither served nor recorded"),
        ("query that does not parse",
         *target(lambda t: t.update(expr='rate(pg_up{instance="$instance"}[5m]')),
         "promtool cannot parse"),
        ("query for every instance", *target(lambda t: t.update(expr="pg_up")),
         "pg_up in 'pg_up' is not limited"),
        ("query for another label", *target(lambda t: t.update(expr='pg_up{job="x"} == 0')),
         "is not limited"),
        ("rule on an unknown family", None,
         lambda r: r["groups"][0]["rules"][0].update(expr="pg_no_such_up == 0"), None,
         "pg_no_such_up is neither served nor recorded"),
        ("rule that sums tables over their databases", None,
         lambda r: r["groups"][0]["rules"][0].update(
             expr="sum by (instance, schema, table) (pg_table_size_bytes) > 0"), None,
         "by (instance, schema, table) drops the database label"),
        ("rule that sums tables without their database", None,
         lambda r: r["groups"][0]["rules"][0].update(
             expr="sum without (database) (pg_stat_user_tables_n_live_tup) > 0"), None,
         "without (database) drops the database label"),
        ("served family without panel", None, None, lambda s: s.add("pg_new_family"),
         "no panel shows pg_new_family"),
    ]


class DashboardCheck(unittest.TestCase):
    def test_sound_files_pass(self):
        self.assertEqual(dc.check(BOARD, RULES, SERVED), [])

    def test_each_fault_is_found(self):
        for name, change_board, change_rules, change_served, fault in mutations():
            with self.subTest(name):
                board, rules, served = copy.deepcopy(BOARD), copy.deepcopy(RULES), set(SERVED)
                for change, value in ((change_board, board), (change_rules, rules),
                                      (change_served, served)):
                    if change:
                        change(value)
                faults = dc.check(board, rules, served)
                self.assertTrue(any(fault in f for f in faults), f"{fault!r} not in {faults}")

    def test_only_per_database_families_need_the_database_filter(self):
        recorded = {"instance_table:pg_table_total_size_bytes:delta1h":
                    "delta(pg_table_total_size_bytes[1h])",
                    "instance_table:pg_table_growth:ratio":
                    "instance_table:pg_table_total_size_bytes:delta1h / pg_table_size_bytes",
                    "instance:pg_tablespace_size_bytes:delta1h":
                    "delta(pg_tablespace_size_bytes[1h])"}
        names = {"pg_stat_user_tables_n_live_tup", "pg_stat_user_indexes_idx_scan_total",
                 "pg_table_size_bytes", "pg_tablespace_size_bytes", "pg_database_size_bytes",
                 "pg_stat_database_numbackends"} | set(recorded)
        self.assertEqual(dc.per_database_names(names, recorded),
                         {"pg_stat_user_tables_n_live_tup", "pg_stat_user_indexes_idx_scan_total",
                          "pg_table_size_bytes", "instance_table:pg_table_total_size_bytes:delta1h",
                          "instance_table:pg_table_growth:ratio"})
        cases = [
            ('pg_table_size_bytes{instance="$instance", database=~"$database"}', []),
            ('pg_table_size_bytes{instance="$instance"}', ["pg_table_size_bytes"]),
            ('pg_table_size_bytes{instance="$instance"} / on(database) '
             'pg_database_size_bytes{instance="$instance"}', ["pg_table_size_bytes"]),
            ('pg_tablespace_size_bytes{instance="$instance"}', []),
            ('pg_table_size_bytes{instance="$instance", database=~"$database"} '
             '/ pg_table_total_size_bytes{instance="$instance"}', ["pg_table_total_size_bytes"]),
        ]
        per_database = {"pg_table_size_bytes", "pg_table_total_size_bytes"}
        for expr, unfiltered in cases:
            with self.subTest(expr):
                self.assertEqual(
                    dc.unscoped_selectors(expr, dc.DATABASE_MATCHER, per_database), unfiltered)

    def test_rules_keep_the_database_of_per_database_families(self):
        per_database = {"pg_table_size_bytes"}
        cases = [
            ("delta(pg_table_size_bytes[1h])", False),
            ("sum by (instance, database) (pg_table_size_bytes)", False),
            ("sum(pg_table_size_bytes) by (database, schema)", False),
            ("sum without (schema) (pg_table_size_bytes)", False),
            ("sum by (instance) (pg_database_size_bytes)", False),
            ("sum by (instance) (pg_table_size_bytes)", True),
            ("sum(pg_table_size_bytes) by (instance)", True),
            ("max without (database, schema) (pg_table_size_bytes)", True),
            ('pg_table_size_bytes{database="by (x)"} > 0', False),
        ]
        for expr, dropped in cases:
            with self.subTest(expr):
                faults = dc.grouping_faults("rule r", expr, per_database)
                self.assertEqual(bool(faults), dropped, faults)

    def test_metric_names(self):
        cases = [
            ('rate(pg_a_total{instance="$instance"}[$__rate_interval])', {"pg_a_total"}),
            ("sum by (area) (velmora_exporter_collector_success)",
             {"velmora_exporter_collector_success"}),
            ("pg_x / ignoring(database) group_left pg_y > bool 0.5", {"pg_x", "pg_y"}),
            ("topk(10, time() - (pg_t > 0)) offset 1h", {"pg_t"}),
            ('a{l="b c{d}"} / on(job, instance) b_2 * 1e9', {"a", "b_2"}),
            ("instance:pg_c:ratio unless up == 0", {"instance:pg_c:ratio", "up"}),
        ]
        for expr, names in cases:
            with self.subTest(expr):
                self.assertEqual(dc.metric_names(expr), names)


if __name__ == "__main__":
    unittest.main()
