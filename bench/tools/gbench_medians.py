"""Medians of a Google Benchmark JSON report written with --benchmark_repetitions and
--benchmark_report_aggregates_only, for the compare scripts."""
import json


def medians(path):
    runs = json.load(open(path))["benchmarks"]
    return {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}


def find(med, prefix):
    for name, run in med.items():
        if name.startswith(prefix):
            return run
    raise SystemExit("no median for " + prefix)


def ms(run):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    return run["real_time"] * scale
