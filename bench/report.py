#!/usr/bin/python3
"""Prints the proxy benchmark's table from the per-run results that bench/run
writes (tab-separated: scenario, proxy, round, rps, p99_ms, cpu_us_per_req,
rss_kib, requests, unexpected).

Each ratio is agent/nginx within one round (the machine's speed drifts between
rounds), and the table shows the median of those same-round ratios. Absolute
figures are medians over rounds; peak RSS is the largest over rounds.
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
]
LABELS = {"rps": "req/s", "p99": "p99 latency", "cpu": "CPU time per request", "rss": "peak RSS"}


def number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def load(path):
    runs = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            key = (row["scenario"], row["proxy"], int(row["round"]))
            runs[key] = {
                "rps": number(row["rps"]),
                "p99": number(row["p99_ms"]),
                "cpu": number(row["cpu_us_per_req"]),
                "rss": number(row["rss_kib"]) / MIB,
                "unexpected": int(row["unexpected"] or 0),
            }
    return runs


def median(values):
    values = [v for v in values if not math.isnan(v)]
    return statistics.median(values) if values else math.nan


def fmt(value, digits=1):
    return "-" if value is None or math.isnan(value) else f"{value:.{digits}f}"


def main():
    runs = load(sys.argv[1])
    rounds = sorted({r for (_, _, r) in runs})
    proxies = [p for p in ("agent", "nginx") if any(k[1] == p for k in runs)]
    summary = {}
    print()
    header = f"{'scenario':<9} {'proxy':<6} {'req/s':>10} {'p99 ms':>8} {'CPU us/req':>11} {'RSS MiB':>8}"
    header += f"   {'req/s x':>8} {'p99 x':>6} {'CPU x':>6}   errors"
    print(header)
    print("-" * len(header))
    for scenario, _ in SCENARIOS:
        for proxy in proxies:
            mine = [runs[(scenario, proxy, r)] for r in rounds if (scenario, proxy, r) in runs]
            if not mine:
                continue
            entry = {m: median([x[m] for x in mine]) for m in ("rps", "p99", "cpu")}
            entry["rss"] = max(x["rss"] for x in mine)
            entry["unexpected"] = sum(x["unexpected"] for x in mine)
            ratios = {}
            if proxy != "nginx" and "nginx" in proxies:
                for m in ("rps", "p99", "cpu"):
                    same_round = [
                        runs[(scenario, proxy, r)][m] / runs[(scenario, "nginx", r)][m]
                        for r in rounds
                        if (scenario, proxy, r) in runs
                        and (scenario, "nginx", r) in runs
                        and runs[(scenario, "nginx", r)][m] > 0
                    ]
                    ratios[m] = median(same_round)
            entry["ratios"] = ratios
            summary[(scenario, proxy)] = entry
            line = f"{scenario:<9} {proxy:<6} {fmt(entry['rps'], 0):>10} {fmt(entry['p99'], 2):>8}"
            line += f" {fmt(entry['cpu'], 1):>11} {fmt(entry['rss'], 1):>8}"
            if ratios:
                line += f"   {fmt(ratios['rps'], 2):>8} {fmt(ratios['p99'], 2):>6} {fmt(ratios['cpu'], 2):>6}"
            else:
                line += " " * 26
            line += f"   {entry['unexpected']}"
            print(line)
    print()
    for scenario, title in SCENARIOS:
        print(f"  {scenario:<9} {title}")
    print("  x = agent/nginx, median over rounds of the same-round ratios; RSS = largest VmHWM;")
    print("  errors = answers with an unexpected status, unfinished, errored or timed-out requests, summed over rounds")
    if "agent" not in proxies or "nginx" not in proxies:
        return
    print()
    print("Targets:")
    for scenario, what, kind, limit in TARGETS:
        entry = summary.get((scenario, "agent"))
        if entry is None:
            print(f"  MISS  {scenario:<9} {LABELS[what]}: no figures for the agent (scenario skipped)")
            continue
        if kind == "rss<":
            value = entry["rss"]
            ok = value < limit
            text = f"{LABELS[what]} {fmt(value)} MiB < {limit:g} MiB"
        else:
            value = entry["ratios"][what]
            ok = value <= limit if kind == "ratio<=" else value >= limit
            sign = "<=" if kind == "ratio<=" else ">="
            text = f"{LABELS[what]} ratio {fmt(value, 2)} {sign} {limit:g}"
        if entry["unexpected"]:
            ok = False
            text += f" (but {entry['unexpected']} unexpected answers)"
        print(f"  {'PASS' if ok else 'MISS'}  {scenario:<9} {text}")


if __name__ == "__main__":
    main()
