#!/usr/bin/python3
"""Prints the proxy benchmark's tables from the per-run results that bench/run
writes, tab-separated with a header line:

  report.py RESULTS [BODIES [IDLE]]

- RESULTS, request scenarios: scenario, proxy, round, rps, p99_ms,
  cpu_us_per_req, rss_kib, requests, unexpected, offered_rps (0 flat out);
- BODIES, large-body transfers: scenario, proxy, round, bytes, seconds,
  mib_per_s, cpu_s_per_gib, rss_before_kib, rss_peak_kib, errors;
- IDLE, idle client connections: scenario, proxy, round, connections,
  rss_before_kib, rss_after_kib, kib_per_connection, errors.

Each ratio is agent/nginx within one round (the machine's speed drifts between
rounds), and the table shows the median of those same-round ratios. Absolute
figures are medians over rounds; peak RSS (and its growth) the largest over rounds.
"""

import csv
import math
import statistics
import sys

SCENARIOS = [
    ("h1-1k", "HTTP/1.1, 1 KiB, 50 connections (h2load --h1)"),
    ("h2-1k", "HTTP/2, 1 KiB, 50 connections x 10 streams (h2load)"),
    ("h2-100k", "HTTP/2, 100 KiB, 50 connections x 10 streams (h2load)"),
    ("h1-403", "HTTP/1.1, foreign Host -> 403, 50 connections (h2load --h1)"),
    ("h1-1k-rate", "as h1-1k at a fixed rate: half nginx's h1-1k rate, the same for both (h2load --rps)"),
    ("h2-1k-rate", "as h2-1k at a fixed rate: half nginx's h2-1k rate, the same for both (h2load --rps)"),
]
BODY_SCENARIOS = [
    ("up-h1-1g", "one upload (PUT, Content-Length) over HTTP/1.1 (curl), the backend counts the bytes"),
    ("down-h1-1g", "one download over HTTP/1.1 (curl)"),
    ("up-h2-1g", "one upload (PUT, Content-Length) over HTTP/2 (curl)"),
    ("down-h2-1g", "one download over HTTP/2 (curl)"),
]
IDLE_SCENARIOS = [
    ("idle-h1", "TLS connections left open after one HTTP/1.1 GET of 1 KiB each"),
    ("idle-h2", "TLS connections (ALPN h2) left open after one HTTP/2 GET of 1 KiB each"),
]
MIB = 1024.0

# (scenario, what, kind, limit): kind "ratio<=", "ratio>=" compare the median
# same-round ratio to nginx; "rss<" compares the agent's peak RSS in MiB.
TARGETS = [
    ("h1-1k", "cpu", "ratio<=", 1.0),
    ("h1-1k", "rps", "ratio>=", 1.0),
    ("h1-1k", "p99", "ratio<=", 1.25),
    ("h1-1k", "rss", "rss<", 30.0),
    ("h2-1k", "cpu", "ratio<=", 1.0),
    ("h2-1k", "p99", "ratio<=", 1.25),
    ("h2-1k", "rss", "rss<", 40.0),
    ("h2-100k", "rps", "ratio>=", 1.0),
    ("h2-100k", "p99", "ratio<=", 1.25),
    ("h2-100k", "rss", "rss<", 40.0),
    ("h1-1k-rate", "cpu", "ratio<=", 1.0),
    ("h1-1k-rate", "p99", "ratio<=", 1.25),
    ("h2-1k-rate", "cpu", "ratio<=", 1.0),
    ("h2-1k-rate", "p99", "ratio<=", 1.25),
    ("up-h1-1g", "cpu", "ratio<=", 1.0),
    ("up-h1-1g", "growth", "growth<", 16.0),
    ("down-h1-1g", "cpu", "ratio<=", 1.0),
    ("down-h1-1g", "growth", "growth<", 16.0),
    ("up-h2-1g", "cpu", "ratio<=", 1.0),
    ("up-h2-1g", "growth", "growth<", 16.0),
    ("down-h2-1g", "cpu", "ratio<=", 1.0),
    ("down-h2-1g", "growth", "growth<", 16.0),
    ("idle-h1", "per", "per<=", 16.0),
    ("idle-h2", "per", "per<=", 16.0),
]
LABELS = {
    "rps": "req/s",
    "p99": "p99 latency",
    "cpu": "CPU time per request",
    "rss": "peak RSS",
    "growth": "RSS growth during the transfer",
    "per": "memory per idle connection",
}
BODY_LABELS = {"cpu": "CPU time per GiB"}


def number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def rows(path):
    if path is None:
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def load(path):
    runs = {}
    for row in rows(path):
        key = (row["scenario"], row["proxy"], int(row["round"]))
        runs[key] = {
            "rps": number(row["rps"]),
            "p99": number(row["p99_ms"]),
            "cpu": number(row["cpu_us_per_req"]),
            "rss": number(row["rss_kib"]) / MIB,
            "unexpected": int(row["unexpected"] or 0),
            "offered": number(row.get("offered_rps") or "0"),
        }
    return runs


def load_bodies(path):
    runs = {}
    for row in rows(path):
        key = (row["scenario"], row["proxy"], int(row["round"]))
        before = number(row["rss_before_kib"]) / MIB
        peak = number(row["rss_peak_kib"]) / MIB
        runs[key] = {
            "bytes": int(row["bytes"]),
            "mibs": number(row["mib_per_s"]),
            "cpu": number(row["cpu_s_per_gib"]),
            "before": before,
            "peak": peak,
            "growth": peak - before,
            "unexpected": int(row["errors"] or 0),
        }
    return runs


def load_idle(path):
    runs = {}
    for row in rows(path):
        key = (row["scenario"], row["proxy"], int(row["round"]))
        runs[key] = {
            "connections": int(row["connections"]),
            "before": number(row["rss_before_kib"]) / MIB,
            "after": number(row["rss_after_kib"]) / MIB,
            "per": number(row["kib_per_connection"]),
            "unexpected": int(row["errors"] or 0),
        }
    return runs


def same_round_ratio(runs, scenario, proxy, what, rounds):
    values = [
        runs[(scenario, proxy, r)][what] / runs[(scenario, "nginx", r)][what]
        for r in rounds
        if (scenario, proxy, r) in runs
        and (scenario, "nginx", r) in runs
        and runs[(scenario, "nginx", r)][what] > 0
    ]
    return median(values)


def median(values):
    values = [v for v in values if not math.isnan(v)]
    return statistics.median(values) if values else math.nan


def fmt(value, digits=1):
    return "-" if value is None or math.isnan(value) else f"{value:.{digits}f}"


def rounds_of(runs):
    return sorted({r for (_, _, r) in runs})


def proxies_of(runs):
    return [p for p in ("agent", "nginx") if any(k[1] == p for k in runs)]


def summarise(runs, scenario, proxy, rounds, medians, maxima=(), ratios=()):
    """One proxy's figures for one scenario over the rounds: the median of each of `medians`,
    the largest of each of `maxima`, the summed errors and the same-round ratios to nginx of
    each of `ratios`. None when the proxy did not run it."""
    mine = [runs[(scenario, proxy, r)] for r in rounds if (scenario, proxy, r) in runs]
    if not mine:
        return None
    entry = {m: median([x[m] for x in mine]) for m in medians}
    entry.update({m: max(x[m] for x in mine) for m in maxima})
    entry["unexpected"] = sum(x["unexpected"] for x in mine)
    entry["ratios"] = {}
    if proxy != "nginx" and "nginx" in proxies_of(runs):
        entry["ratios"] = {m: same_round_ratio(runs, scenario, proxy, m, rounds) for m in ratios}
    return entry


def request_table(runs, summary):
    rounds, proxies = rounds_of(runs), proxies_of(runs)
    header = f"{'scenario':<10} {'proxy':<6} {'req/s':>10} {'p99 ms':>8} {'CPU us/req':>11} {'RSS MiB':>8}"
    header += f"   {'req/s x':>8} {'p99 x':>6} {'CPU x':>6}   errors"
    print(header)
    print("-" * len(header))
    for scenario, _ in SCENARIOS:
        for proxy in proxies:
            entry = summarise(runs, scenario, proxy, rounds, ("rps", "p99", "cpu", "offered"),
                              maxima=("rss",), ratios=("rps", "p99", "cpu"))
            if entry is None:
                continue
            summary[(scenario, proxy)] = entry
            ratios = entry["ratios"]
            line = f"{scenario:<10} {proxy:<6} {fmt(entry['rps'], 0):>10} {fmt(entry['p99'], 2):>8}"
            line += f" {fmt(entry['cpu'], 1):>11} {fmt(entry['rss'], 1):>8}"
            if ratios:
                line += f"   {fmt(ratios['rps'], 2):>8} {fmt(ratios['p99'], 2):>6} {fmt(ratios['cpu'], 2):>6}"
            else:
                line += " " * 26
            line += f"   {entry['unexpected']}"
            print(line)
    print()
    for scenario, title in SCENARIOS:
        if any(k[0] == scenario for k in runs):
            offered = summary.get((scenario, "nginx"), summary.get((scenario, "agent"), {})).get("offered", 0)
            extra = f"; offered {offered:.0f} req/s" if offered else ""
            print(f"  {scenario:<10} {title}{extra}")
    print("  x = agent/nginx, median over rounds of the same-round ratios; RSS = largest VmHWM;")
    print("  errors = answers with an unexpected status, unfinished, errored or timed-out requests, summed over rounds")


def body_table(runs, summary):
    rounds, proxies = rounds_of(runs), proxies_of(runs)
    size = max(x["bytes"] for x in runs.values())
    print()
    print(f"Large bodies: one transfer of {size / MIB / MIB:g} MiB at a time")
    header = f"{'scenario':<10} {'proxy':<6} {'MiB/s':>8} {'CPU s/GiB':>10} {'RSS MiB':>8} {'growth':>7}"
    header += f"   {'MiB/s x':>8} {'CPU x':>6}   errors"
    print(header)
    print("-" * len(header))
    for scenario, _ in BODY_SCENARIOS:
        for proxy in proxies:
            entry = summarise(runs, scenario, proxy, rounds, ("mibs", "cpu"),
                              maxima=("before", "growth"), ratios=("mibs", "cpu"))
            if entry is None:
                continue
            summary[(scenario, proxy)] = entry
            ratios = entry["ratios"]
            line = f"{scenario:<10} {proxy:<6} {fmt(entry['mibs'], 0):>8} {fmt(entry['cpu'], 2):>10}"
            line += f" {fmt(entry['before'], 1):>8} {fmt(entry['growth'], 1):>7}"
            if ratios:
                line += f"   {fmt(ratios['mibs'], 2):>8} {fmt(ratios['cpu'], 2):>6}"
            else:
                line += " " * 18
            line += f"   {entry['unexpected']}"
            print(line)
    print()
    for scenario, title in BODY_SCENARIOS:
        if any(k[0] == scenario for k in runs):
            print(f"  {scenario:<10} {title}")
    print("  CPU s/GiB = proxy CPU seconds per GiB moved; RSS = VmRSS before the transfer, growth = VmHWM")
    print("  during it minus that (largest over rounds); errors = failed transfers or wrong byte counts")


def idle_table(runs, summary):
    rounds, proxies = rounds_of(runs), proxies_of(runs)
    print()
    print("Idle client connections")
    header = f"{'scenario':<10} {'proxy':<6} {'conns':>6} {'RSS MiB':>8} {'held MiB':>9} {'KiB/conn':>9}   {'x':>6}   errors"
    print(header)
    print("-" * len(header))
    for scenario, _ in IDLE_SCENARIOS:
        for proxy in proxies:
            entry = summarise(runs, scenario, proxy, rounds, ("connections", "before", "after", "per"),
                              ratios=("per",))
            if entry is None:
                continue
            summary[(scenario, proxy)] = entry
            ratios = entry["ratios"]
            line = f"{scenario:<10} {proxy:<6} {fmt(entry['connections'], 0):>6} {fmt(entry['before'], 1):>8}"
            line += f" {fmt(entry['after'], 1):>9} {fmt(entry['per'], 1):>9}"
            line += f"   {fmt(ratios['per'], 2):>6}" if ratios else " " * 9
            line += f"   {entry['unexpected']}"
            print(line)
    print()
    for scenario, title in IDLE_SCENARIOS:
        if any(k[0] == scenario for k in runs):
            print(f"  {scenario:<10} {title}")
    print("  RSS = VmRSS before the connections open, held = while they are held open; KiB/conn = the")
    print("  difference per connection; errors = failed connections and connections the proxy closed")


def targets(summary, ran):
    print()
    print("Targets:")
    for scenario, what, kind, limit in TARGETS:
        if scenario not in ran:
            continue  # not selected in this run
        entry = summary.get((scenario, "agent"))
        if entry is None:
            print(f"  MISS  {scenario:<10} {LABELS[what]}: no figures for the agent (scenario skipped)")
            continue
        is_body = scenario in dict(BODY_SCENARIOS)
        label = BODY_LABELS[what] if is_body and what in BODY_LABELS else LABELS[what]
        if kind == "rss<":
            value = entry["rss"]
            ok = value < limit
            text = f"{label} {fmt(value)} MiB < {limit:g} MiB"
        elif kind == "growth<":
            value = entry["growth"]
            ok = value < limit
            text = f"{label} {fmt(value)} MiB < {limit:g} MiB"
        elif kind == "per<=":
            value = entry["per"]
            ok = value <= limit
            text = f"{label} {fmt(value)} KiB <= {limit:g} KiB"
        else:
            value = entry["ratios"].get(what, math.nan)
            ok = value <= limit if kind == "ratio<=" else value >= limit
            sign = "<=" if kind == "ratio<=" else ">="
            text = f"{label} ratio {fmt(value, 2)} {sign} {limit:g}"
        if entry["unexpected"]:
            ok = False
            text += f" (but {entry['unexpected']} errors)"
        print(f"  {'PASS' if ok else 'MISS'}  {scenario:<10} {text}")


def main():
    paths = sys.argv[1:] + [None, None]
    runs, bodies, idle = load(paths[0]), load_bodies(paths[1]), load_idle(paths[2])
    summary = {}
    print()
    if runs:
        request_table(runs, summary)
    if bodies:
        body_table(bodies, summary)
    if idle:
        idle_table(idle, summary)
    everything = {**runs, **bodies, **idle}
    if "agent" not in proxies_of(everything) or "nginx" not in proxies_of(everything):
        return
    targets(summary, {k[0] for k in everything})


if __name__ == "__main__":
    main()
