#!/usr/bin/env python3
"""A large model file selected in the server panel, beside an omniORB client.

Starts the loopback site (standin/site.py: naming service, FTP, stand-in) in a private
folder, and beside it a stand-in server of its own holding one project "Big" with a model
file "Huge" of PARTS parts and ASSEMBLIES assemblies in bins of 1,000 items. Both clients
connect to that stand-in and, round after round, list the model file:

- ours (rows_first_ours): CNetworkSide and CServerPanel under a Qt event loop (offscreen),
  the server job the window runs for a selected model file; times from the submission to
  the first and to the last row applied on the owner's thread;
- omniORB (rows_first_omni): the same remote calls in the same order, one at a time;
  times its first and last item.

Two cases: "active" (the model file is already active: the listing alone) and "activate"
(another model file is made active before each round, untimed, so the selection runs the
activation's commands and list reads first, as a first selection does).

  bench/rows_first.py BUILD_DIR [--rounds N] [--runs N] [--parts N] [--assemblies N]
                      [--case active|activate ...]

Prints each case's medians in ms and the ratios ours/omniORB, and the first-row figure
against its target: at most 1.5 x omniORB's first item + 20 ms.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(os.path.dirname(HERE), "standin", "site.py")
# The site's FTP server runs on the system's Python, where scripts/install-deps puts its module.
SITE_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def large_model(parts, assemblies):
    lines = ["project Big", "  modelfile Huge /vx/big/huge.mf"]
    for kind, prefix, count in (("part", "Part", parts), ("assembly", "Asm", assemblies)):
        for i in range(count):
            if i % 1000 == 0:
                lines.append(f"    bin B{i // 1000:03d}")
            lines.append(f"      {kind} {prefix}{i} N-{i} A")
    lines += ["  modelfile Small /vx/big/small.mf", "    bin Main", "      part Tiny T-1 A",
              "active Big Small"]
    return "\n".join(lines) + "\n"


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                env[key] = value
    return env


def start_standin(binary, corbaloc, name, folder, model):
    model_path = os.path.join(folder, "model")
    with open(model_path, "w") as f:
        f.write(model)
    ready = os.path.join(folder, "ready")
    log = open(os.path.join(folder, "standin.log"), "ab")
    proc = subprocess.Popen([binary, "-ORBInitRef", f"NameService={corbaloc}",
                             "-ORBendPoint", "giop:tcp:127.0.0.1:", "--name", name,
                             "--ready-file", ready, "--model", model_path],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    log.close()
    deadline = time.monotonic() + 30
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise SystemExit("the large stand-in did not start; see " + folder)
        time.sleep(0.05)
    return proc


def run_side(program, corbaloc, name, rounds, activate):
    command = [program, "-ORBInitRef", f"NameService={corbaloc}", "--server", name, "--rounds", str(rounds)]
    if activate:
        command.append("--activate")
    out = subprocess.run(command, capture_output=True, text=True, timeout=1800,
                         env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    if out.returncode != 0:
        raise SystemExit(f"{os.path.basename(program)} failed: {out.stderr.strip()[-1500:]}")
    rows = []
    for line in out.stdout.splitlines():
        first, last, count = line.split()
        rows.append((float(first), float(last), int(count)))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds per process")
    parser.add_argument("--runs", type=int, default=3, help="processes per side, taken in turn")
    parser.add_argument("--parts", type=int, default=10000)
    parser.add_argument("--assemblies", type=int, default=10000)
    parser.add_argument("--case", nargs="+", choices=["active", "activate"], default=["active", "activate"])
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    ours = os.path.join(build, "bench", "rows_first_ours")
    omni = os.path.join(build, "bench", "rows_first_omni")
    standin = os.path.join(build, "standin", "varnex-standin")
    for path in (ours, omni, standin):
        if not os.path.exists(path):
            raise SystemExit(f"{path} is not built")

    folder = tempfile.mkdtemp(prefix="rowsbench")
    site = os.path.join(folder, "site")
    big = None
    try:
        subprocess.run([SITE_PYTHON, SITE, "start", "--dir", site, "--server", standin], check=True,
                       stdout=subprocess.DEVNULL)
        env = read_env(os.path.join(site, "site.env"))
        corbaloc = env["ZP_SITE_NAMING_CORBALOC"]
        name = f"RowsBench{os.getpid()}"
        big = start_standin(standin, corbaloc, name, folder, large_model(args.parts, args.assemblies))
        total = args.parts + args.assemblies
        print(f"{total:,} items ({args.parts:,} parts, {args.assemblies:,} assemblies) in bins of 1,000; "
              f"{args.runs} processes x {args.rounds} rounds per side; times in ms from the selection")
        for case in args.case:
            activate = case == "activate"
            results = {"ours": [], "omni": []}
            for _ in range(args.runs):
                for side, program in (("ours", ours), ("omni", omni)):
                    rows = run_side(program, corbaloc, name, args.rounds, activate)
                    for first, last, count in rows:
                        if count != total:
                            raise SystemExit(f"{side} listed {count} items, not {total}")
                    results[side] += rows
            med = {side: (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows))
                   for side, rows in results.items()}
            (of, ol), (mf, ml) = med["ours"], med["omni"]
            target = 1.5 * mf + 20
            print(f"{case:9s} first row: ours {of:8.1f}  omniORB {mf:8.1f}  ratio {of / mf:5.2f}  "
                  f"target <= {target:.1f}: {'met' if of <= target else 'NOT met'}")
            print(f"{'':9s} all rows:  ours {ol:8.1f}  omniORB {ml:8.1f}  ratio {ol / ml:5.2f}")
    finally:
        if big is not None:
            big.terminate()
            try:
                big.wait(10)
            except subprocess.TimeoutExpired:
                big.kill()
        subprocess.run([SITE_PYTHON, SITE, "stop", "--dir", site], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
