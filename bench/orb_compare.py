#!/usr/bin/env python3
"""Runs the broker benchmarks and their omniORB counterparts side by side and prints the
time ratios (ours / omniORB; below 1 means ours is faster), of the wall time and of the
CPU time of the benchmark's thread (the latency cases' client; their server is omniORB's
for both).

Each round runs our program and then omniORB's, so that both see the same load; the
figures are the medians over all rounds and repetitions.

usage: orb_compare.py <bench build dir> [rounds]
"""
import json
import os
import statistics
import subprocess
import sys


def run(path):
    out = subprocess.run([path, "--benchmark_format=json", "--benchmark_repetitions=3"],
                         check=True, capture_output=True, text=True).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            res.setdefault(b["run_name"], []).append((b["real_time"], b["cpu_time"], b["time_unit"]))
    return res


def main():
    d = sys.argv[1] if len(sys.argv) > 1 else "."
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    pairs = [("marshal", "orb_marshal_ours", "orb_marshal_omni"),
             ("latency", "orb_latency_ours", "orb_latency_omni")]
    for label, ours, omni in pairs:
        a, b = {}, {}
        for _ in range(rounds):
            for name, times in run(os.path.join(d, ours)).items():
                a.setdefault(name, []).extend(times)
            for name, times in run(os.path.join(d, omni)).items():
                b.setdefault(name, []).extend(times)
        for name in sorted(a):
            if name not in b:
                continue
            unit = a[name][0][2]
            ta = statistics.median(t for t, _, _ in a[name])
            tb = statistics.median(t for t, _, _ in b[name])
            ca = statistics.median(c for _, c, _ in a[name])
            cb = statistics.median(c for _, c, _ in b[name])
            print(f"{label:8} {name:30} ours {ta:10.3f} {unit}  omniORB {tb:10.3f} {unit}  ratio {ta / tb:5.2f}"
                  f"  cpu ours {ca:10.3f}  omniORB {cb:10.3f}  ratio {ca / cb:5.2f}")


if __name__ == "__main__":
    main()
