#!/usr/bin/env python3
"""Runs the broker benchmarks and their omniORB counterparts side by side in one run and
prints the time ratios (ours / omniORB; below 1 means ours is faster).

usage: orb_compare.py <bench build dir>
"""
import json
import os
import subprocess
import sys


def run(path):
    out = subprocess.run([path, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            res[b["run_name"]] = (b["real_time"], b["time_unit"])
    return res


def main():
    d = sys.argv[1] if len(sys.argv) > 1 else "."
    pairs = [("marshal", "orb_marshal_ours", "orb_marshal_omni"),
             ("latency", "orb_latency_ours", "orb_latency_omni")]
    for label, ours, omni in pairs:
        a = run(os.path.join(d, ours))
        b = run(os.path.join(d, omni))
        for name in sorted(a):
            peer = name.replace("Bulk", "")  # our bulk path against omniORB's generated code
            if peer not in b:
                continue
            (ta, unit), (tb, _) = a[name], b[peer]
            print(f"{label:8} {name:24} ours {ta:10.3f} {unit}  omniORB {tb:10.3f} {unit}  ratio {ta / tb:5.2f}")


if __name__ == "__main__":
    main()
