#!/usr/bin/env python3
"""The diagnostic naming walk against a naming service behind a delay, beside an omniORB
client that makes the same walk one request at a time.

Everything runs in a network namespace of its own (the script re-runs itself under
`unshare -n`), so no packet leaves the machine. omniNames listens on 127.0.0.2 and
publishes 127.0.0.1, where a relay in this script holds every byte for half the round trip
in each direction before passing it on (this kernel has no netem). Every reference the
service hands out then leads through the relay too.

Cases: a site of 1,000 server bindings in 40 contexts (kor, kor/varnex4 and 38 host
contexts; --hosts and --bindings change them) at 0, 10 and 100 ms round trip, every binding naming an object of the naming
service itself (so that the server checks cross the relay too); 5,000 bindings in the same
40 contexts on loopback without the relay, naming the objects of four omniORB echo servers
(a site's servers are processes of their own). Each is walked by our walk with its default bound on the calls
in flight, by our walk one call at a time (window 1) and by the omniORB client.

  bench/naming_walk_delay.py BUILD_DIR [--rtt MS ...] [--skip-slow] [--hosts N] [--bindings N]
                             [--no-loopback]

  e.g. 5,000 bindings in 200 contexts at 100 ms: --rtt 100 --hosts 198 --bindings 5000 --skip-slow --no-loopback

`--rtt` with no value runs the loopback case alone.
BUILD_DIR needs the targets naming_walk_ours, naming_walk_omni and orb_omni_echo_server.

--skip-slow leaves out the one-at-a-time walks at 100 ms (about 3.5 minutes each).
"""
import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, wait_accepts

HOSTS = 38


class Relay:
    """Passes TCP from listen to target, each chunk held `delay` seconds, order kept."""

    def __init__(self, listen, target, delay):
        self.listen, self.target, self.delay = listen, target, delay
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        self.ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._serve())

    async def _serve(self):
        server = await asyncio.start_server(self._client, *self.listen)
        self.ready.set()
        async with server:
            await server.serve_forever()

    async def _pipe(self, reader, writer):
        queue = asyncio.Queue()

        async def send():
            while True:
                due, data = await queue.get()
                if data is None:
                    break
                wait = due - self.loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
            writer.close()

        sender = asyncio.ensure_future(send())
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                queue.put_nowait((self.loop.time() + self.delay, data))
        except OSError:
            pass
        queue.put_nowait((0, None))
        await sender

    async def _client(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(*self.target)
        except OSError:
            writer.close()
            return
        await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer),
                             return_exceptions=True)


class NamingService:
    def __init__(self, listen_host, publish_host):
        self.dir = tempfile.mkdtemp(prefix="walkbench")
        self.port = free_port()
        self.process = subprocess.Popen(
            ["omniNames", "-start", str(self.port), "-always", "-datadir", self.dir,
             "-ORBendPoint", f"giop:tcp:{listen_host}:{self.port}",
             "-ORBendPointPublish", f"giop:tcp:{publish_host}:{self.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_accepts(listen_host, self.port):
            raise SystemExit("omniNames did not start")
        self.direct = f"corbaloc::{listen_host}:{self.port}/NameService"
        self.published = f"corbaloc::{publish_host}:{self.port}/NameService"

    def stop(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run(command, timeout):
    out = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise SystemExit(f"{command[0]} failed: {out.stderr.strip()[-500:]}")
    return out.stdout.split()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rtt", type=float, nargs="*", default=[0, 10, 100])
    parser.add_argument("--skip-slow", action="store_true")
    parser.add_argument("--hosts", type=int, default=HOSTS)
    parser.add_argument("--bindings", type=int, default=1000)
    parser.add_argument("--no-loopback", action="store_true")
    args = parser.parse_args()

    if os.environ.get("ZP_WALK_BENCH_NS") != "1":
        os.environ["ZP_WALK_BENCH_NS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    ours = os.path.join(args.build, "bench", "naming_walk_ours")
    omni = os.path.join(args.build, "bench", "naming_walk_omni")
    # A call may wait behind the window's other calls on one connection.
    os.environ.setdefault("ZP_NSTIMEOUT", "10")

    print(f"{'case':<34} {'walker':<22} {'contexts':>8} {'servers':>8} {'seconds':>8}")

    def walks(case, corbaloc, slow):
        rows = [("ours, default window", [ours, corbaloc, "default"])]
        if not slow:
            rows += [("ours, one at a time", [ours, corbaloc, "1"]),
                     ("omniORB, one at a time", [omni, "walk", corbaloc])]
        seconds = {}
        for name, command in rows:
            fields = run(command, 900)
            seconds[name] = float(fields[2])
            print(f"{case:<34} {name:<22} {fields[0]:>8} {fields[1]:>8} {fields[2]:>8}", flush=True)
        if "omniORB, one at a time" in seconds:
            ratio = seconds["ours, default window"] / seconds["omniORB, one at a time"]
            print(f"{case:<34} {'ours/omniORB':<22} {'':>8} {'':>8} {ratio:>8.2f}", flush=True)

    site = NamingService("127.0.0.2", "127.0.0.1") if args.rtt else None
    try:
        # The contexts the service hands out lead through the relay even while it is filled.
        if site:
            relay = Relay(("127.0.0.1", site.port), ("127.0.0.2", site.port), 0.0)
            run([omni, "fill", site.direct, str(args.hosts), str(args.bindings)], 600)
        for rtt in args.rtt:
            relay.delay = rtt / 2000.0  # each way; each walker makes connections of its own
            walks(f"{args.bindings:,} in {args.hosts + 2} contexts, {rtt:g} ms RTT", site.published,
                  args.skip_slow and rtt >= 100)
    finally:
        if site:
            site.stop()
    if args.no_loopback:
        return

    echo = os.path.join(args.build, "orb", "tests", "orb_omni_echo_server")
    servers = [subprocess.Popen([echo], stdout=subprocess.PIPE, text=True) for _ in range(4)]
    large = NamingService("127.0.0.1", "127.0.0.1")
    try:
        iors = [server.stdout.readline().strip() for server in servers]
        run([omni, "fill", large.direct, str(HOSTS), "5000"] + iors, 600)
        walks("5,000 bindings, loopback", large.direct, False)
    finally:
        large.stop()
        for server in servers:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
