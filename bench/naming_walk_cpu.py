#!/usr/bin/env python3
"""The CPU a steady naming walk costs: the window's own poller, and the same walk code
without the window, beside an omniORB client making the same walk, all against one real
naming service (omniNames) on loopback in which nothing changes between walks.

Everything runs in a network namespace of its own (the script re-runs itself under
`unshare -n`, so it needs root), so no packet leaves the machine. Each binding names an
object of its own, served by one of four omniORB echo servers (a site's servers are
processes of their own, and no two bindings hold the same reference), and every walker asks
each of them whether it is a server.

Placements: `scheduler` leaves every process where the system puts it; `apart` gives the
naming service a core of its own, each echo server one, and the walker being measured the
last core, as at a site, where the peers are other machines and never take the walker's
processor (it needs 6 cores). Both are shown by default, each with the load it ran at: on
a shared virtual machine a naming service that the system moves between processors served
a steady walk of 200 contexts about half as fast (185 ms against 100), and the walkers'
CPU moved with it, each walker by its own amount.

Cases: 5,000 server bindings in one context, in 200 contexts of 25 (the shape the walk's CPU
target is set for) and in 500 contexts of 10. Each walker walks
once to open its connections and then WALKS times; that is done ROUNDS times, the walkers
taking turns, and the median round is shown. Figures are per walk: the process's CPU
(every thread, user + system), the walking thread's (the window's naming thread; the
client's calling thread), the window's GUI thread, and the wall time.

  bench/naming_walk_cpu.py BUILD_DIR [--walks N] [--rounds N] [--case one|target|many ...]
                           [--placement scheduler|apart ...] [--against OTHER_BUILD_DIR]

BUILD_DIR needs the targets naming_walk_cpu, naming_walk_omni and orb_omni_echo_server.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from loopback import free_port, wait_accepts

CASES = {
    "one": ("5,000 bindings in one context", 1),
    "target": ("5,000 bindings in 200 contexts of 25", 200),
    "many": ("5,000 bindings in 500 contexts of 10", 500),
}
BINDINGS = 5000
FIELDS = ["process", "user", "sys", "thread", "gui", "contexts", "servers", "wall"]


def lines(path, count, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        with open(path) as f:
            got = [line.strip() for line in f if line.endswith("\n")]
        if len(got) >= count:
            return got[:count]
        time.sleep(0.05)
    raise SystemExit("an echo server gave too few references")


def run(command, timeout, tries=1):
    for attempt in range(tries):
        out = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        if out.returncode == 0:
            return out.stdout.split()
        shown = command[3:] if command[0] == "taskset" else command
        failure = f"{os.path.basename(shown[0])} {shown[1]} failed: {out.stderr.strip()[-500:]}"
        if attempt + 1 < tries:
            # A loaded machine now and then fails a walk (a peer's time-out); the figures
            # are of walks that ended.
            print(f"({failure}; once more)", file=sys.stderr, flush=True)
    raise SystemExit(failure)


def on_cores(cores, command):
    """command confined to cores (a list of processor numbers), or as it is for None."""
    if cores is None:
        return command
    return ["taskset", "-c", ",".join(map(str, cores))] + command


class Placement:
    """Which processors the naming service, each echo server and the walkers run on."""

    def __init__(self, name):
        self.naming = None
        self.servers = [None] * 4
        self.walkers = None
        if name == "apart":
            cores = sorted(os.sched_getaffinity(0))
            if len(cores) < 6:
                raise SystemExit(f"placement apart needs 6 processors; this process may use {len(cores)}")
            self.naming = [cores[0]]
            self.servers = [[core] for core in cores[1:5]]
            self.walkers = cores[-1:]

    def describe(self):
        if self.naming is None:
            return "wherever the system puts them"
        servers = ", ".join(str(s[0]) for s in self.servers)
        return (f"naming service on core {self.naming[0]}, echo servers on {servers}, "
                f"walkers on {self.walkers[0]}")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class NamingService:
    def __init__(self, cores=None):
        self.dir = tempfile.mkdtemp(prefix="walkcpu")
        self.port = free_port()
        self.process = subprocess.Popen(
            on_cores(cores, ["omniNames", "-start", str(self.port), "-always", "-datadir", self.dir,
                             "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_accepts("127.0.0.1", self.port):
            raise SystemExit("omniNames did not start")
        self.corbaloc = f"corbaloc::127.0.0.1:{self.port}/NameService"

    def stop(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--walks", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--case", choices=sorted(CASES), nargs="*", default=["one", "target", "many"])
    parser.add_argument("--placement", choices=["scheduler", "apart"], nargs="+",
                        default=["scheduler", "apart"])
    parser.add_argument("--against", metavar="BUILD_DIR",
                        help="also walk with that build's naming_walk_cpu (another commit's), for figures "
                             "before and after a change")
    args = parser.parse_args()

    if os.environ.get("ZP_WALK_BENCH_NS") != "1":
        os.environ["ZP_WALK_BENCH_NS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    ours = os.path.join(args.build, "bench", "naming_walk_cpu")
    omni = os.path.join(args.build, "bench", "naming_walk_omni")
    echo = os.path.join(args.build, "orb", "tests", "orb_omni_echo_server")
    walkers = [("omniORB client", [omni, "cpu"]), ("window", [ours, "window"]), ("walk, no window", [ours, "bare"])]
    if args.against:
        other = os.path.join(os.path.abspath(args.against), "bench", "naming_walk_cpu")
        walkers += [("window, other", [other, "window"]), ("no window, other", [other, "bare"])]

    print(f"ms of CPU per walk (median of {args.rounds} rounds of {args.walks} walks)")
    # They end on their own after two minutes unless told otherwise; this run stops them.
    os.environ["ZP_ECHO_SERVER_SECONDS"] = "7200"
    for where in args.placement:
        placement = Placement(where)
        print(f"\nplacement {where}: {placement.describe()}; load {load()} at the start", flush=True)
        print(f"{'case':<38} {'walker':<17} {'process':>8} {'user':>7} {'sys':>7} {'thread':>7} {'gui':>6} "
              f"{'wall':>7} {'servers':>7}")
        measure(args, placement, [(name, on_cores(placement.walkers, command)) for name, command in walkers],
                omni, echo)
        print(f"load {load()} at the end", flush=True)


def measure(args, placement, walkers, omni, echo):
    # Each server's output goes to a file: a pipe nobody reads would fill and stop it.
    outputs = tempfile.mkdtemp(prefix="walkcpu-echo")
    each = BINDINGS // 4
    servers = []
    for i in range(4):
        with open(os.path.join(outputs, str(i)), "w") as out:
            servers.append(subprocess.Popen(on_cores(placement.servers[i], [echo]), stdout=out,
                                            env=dict(os.environ, ZP_ECHO_SERVER_OBJECTS=str(each))))
    try:
        # Bound in turn, so that neighbouring bindings are on different servers.
        per_server = [lines(os.path.join(outputs, str(i)), each) for i in range(4)]
        references = os.path.join(outputs, "references")
        with open(references, "w") as f:
            for k in range(each):
                for i in range(4):
                    f.write(per_server[i][k] + "\n")
        iors = ["@" + references]
        for key in args.case:
            title, contexts = CASES[key]
            service = NamingService(placement.naming)
            try:
                run([omni, "fill", service.corbaloc, str(contexts), str(BINDINGS)] + iors, 600)
                rounds = {name: [] for name, _ in walkers}
                for r in range(args.rounds):
                    order = walkers[r % len(walkers):] + walkers[:r % len(walkers)]
                    for name, command in order:
                        fields = run(command + [service.corbaloc, str(args.walks)], 900, tries=2)
                        rounds[name].append(dict(zip(FIELDS, map(float, fields))))
                median = {}
                for name, _ in walkers:
                    # The round whose process CPU is the median, whole, so its figures agree.
                    ordered = sorted(rounds[name], key=lambda f: f["process"])
                    median[name] = ordered[len(ordered) // 2]
                    f = median[name]
                    print(f"{title:<38} {name:<17} {f['process']:>8.1f} {f['user']:>7.1f} {f['sys']:>7.1f} "
                          f"{f['thread']:>7.1f} {f['gui']:>6.1f} {f['wall']:>7.1f} "
                          f"{int(f['servers']) if f['servers'] else '':>7}", flush=True)
                base = median["omniORB client"]
                for name in [name for name, _ in walkers[1:]]:
                    f = median[name]
                    print(f"{title:<38} {name + '/omniORB':<26} process {f['process'] / base['process']:.2f}x, "
                          f"walking thread {f['thread'] / base['thread']:.2f}x", flush=True)
            finally:
                service.stop()
    finally:
        for server in servers:
            server.kill()
            server.wait()
        shutil.rmtree(outputs, ignore_errors=True)


if __name__ == "__main__":
    main()
