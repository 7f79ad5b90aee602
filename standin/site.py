#!/usr/bin/python3
"""Starts and stops the loopback test site.

The site is a naming service (omniNames), an FTP server and, where it has been built, the
stand-in Varnex server, all on 127.0.0.1 with ports chosen free at start, and all state in
one private directory. `start` writes the endpoints to <dir>/site.env (KEY=VALUE lines) and
the process ids to <dir>/pids; `stop` ends exactly those processes. Every child runs in a
session of its own with its output in a log file, so a caller that waits for our output
(ctest, a shell pipeline) never waits on the daemons.
"""
import argparse
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
READY_TIMEOUT = 15.0
HERE = os.path.dirname(os.path.abspath(__file__))


class SiteError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SiteError(f"{what} exited early with status {proc.returncode}")
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SiteError(f"{what} did not listen on {HOST}:{port} within {READY_TIMEOUT:.0f} s")


def spawn(args, log_path, env=None):
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=env, start_new_session=True, close_fds=True)
    finally:
        log.close()


def record_pid(site_dir, name, pid):
    with open(os.path.join(site_dir, "pids"), "a") as f:
        f.write(f"{name} {pid}\n")


def read_pids(site_dir):
    path = os.path.join(site_dir, "pids")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(name, int(pid)) for name, pid in (line.split() for line in f if line.strip())]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie of ours counts as gone once reaped.
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0
    except ChildProcessError:
        return True


def terminate(pids, grace):
    """SIGTERM to each process group, SIGKILL to what is still alive after the grace time."""
    for _, pid in pids:
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        except PermissionError:
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(alive(pid) for _, pid in pids):
        time.sleep(0.05)
    for _, pid in pids:
        if alive(pid):
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def stop(site_dir):
    pids = read_pids(site_dir)
    # The stand-in first: stopping, it takes its binding out of the naming service, which
    # must still be there to hear it.
    terminate([p for p in pids if p[0] == "standin"], 5.0)
    terminate([p for p in pids if p[0] != "standin"], 5.0)
    pid_file = os.path.join(site_dir, "pids")
    if os.path.exists(pid_file):
        os.remove(pid_file)


def naming_ior(log_path):
    with open(log_path, errors="replace") as f:
        for line in f:
            marker = "Root context is "
            if marker in line:
                return line.split(marker, 1)[1].strip()
    return ""


def start_naming(site_dir, env):
    port = free_port()
    data = os.path.join(site_dir, "naming")
    os.makedirs(data)
    log = os.path.join(site_dir, "naming.log")
    proc = spawn(["omniNames", "-start", str(port), "-always", "-datadir", data,
                  "-ORBendPoint", f"giop:tcp:{HOST}:{port}"], log)
    record_pid(site_dir, "naming", proc.pid)
    wait_for_port(port, proc, "omniNames")
    env["ZP_SITE_NAMING_PORT"] = str(port)
    env["ZP_SITE_NAMING_CORBALOC"] = f"corbaloc::{HOST}:{port}/NameService"
    env["ZP_SITE_NAMING_IOR"] = naming_ior(log)


def start_ftp(site_dir, env):
    port = free_port()
    root = os.path.join(site_dir, "ftp")
    scratch = os.path.join(root, "scratch")
    os.makedirs(scratch)
    user = "site" + secrets.token_hex(3)
    password = secrets.token_urlsafe(12)
    child_env = dict(os.environ, ZP_FTPD_PASSWORD=password)
    proc = spawn([sys.executable, os.path.join(HERE, "ftpd.py"), "--port", str(port),
                  "--root", root, "--user", user,
                  "--log", os.path.join(site_dir, "ftp-commands.log")],
                 os.path.join(site_dir, "ftp.log"), env=child_env)
    record_pid(site_dir, "ftp", proc.pid)
    wait_for_port(port, proc, "FTP server")
    env.update(ZP_SITE_FTP_PORT=str(port), ZP_SITE_FTP_USER=user,
               ZP_SITE_FTP_PASSWORD=password, ZP_SITE_FTP_ROOT=root,
               ZP_SITE_SCRATCH=scratch, ZP_SITE_FTP_SCRATCH="/scratch/")


def start_standin(site_dir, env, server_binary):
    """The stand-in Varnex server, when it has been built."""
    if not server_binary or not os.path.exists(server_binary):
        return
    log = os.path.join(site_dir, "standin.log")
    ready = os.path.join(site_dir, "standin.ready")
    # The server names its scratch directory as its FTP server shows it: the FTP root is
    # the site's ftp/ folder, so the scratch folder is "/scratch/" to an FTP client.
    args = [server_binary, "-ORBInitRef", f"NameService={env['ZP_SITE_NAMING_CORBALOC']}",
            "-ORBendPoint", f"giop:tcp:{HOST}:", "--scratch", env["ZP_SITE_FTP_SCRATCH"],
            "--ready-file", ready, "--record", os.path.join(site_dir, "standin-commands.log")]
    proc = spawn(args, log)
    record_pid(site_dir, "standin", proc.pid)
    deadline = time.monotonic() + READY_TIMEOUT
    while not os.path.exists(ready):
        if proc.poll() is not None:
            raise SiteError(f"stand-in server exited early with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise SiteError("stand-in server did not become ready")
        time.sleep(0.05)
    with open(ready) as f:
        for line in f:
            if "=" in line:
                key, value = line.strip().split("=", 1)
                env[key] = value


def write_env(site_dir, env):
    path = os.path.join(site_dir, "site.env")
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        for key in sorted(env):
            f.write(f"{key}={env[key]}\n")
    os.replace(path + ".tmp", path)
    return path


def start(site_dir, server_binary):
    if os.path.isdir(site_dir):
        stop(site_dir)
        shutil.rmtree(site_dir)
    os.makedirs(site_dir, mode=0o700)
    env = {"ZP_SITE_DIR": site_dir}
    try:
        start_naming(site_dir, env)
        start_ftp(site_dir, env)
        start_standin(site_dir, env, server_binary)
    except Exception:
        stop(site_dir)
        raise
    return write_env(site_dir, env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["start", "stop", "describe"])
    parser.add_argument("--dir", required=True, help="private state directory of the site")
    parser.add_argument("--server", help="stand-in Varnex server binary, if built")
    args = parser.parse_args()
    site_dir = os.path.abspath(args.dir)
    try:
        if args.action == "start":
            path = start(site_dir, args.server)
            print(f"site: running; endpoints in {path}")
        elif args.action == "stop":
            stop(site_dir)
            print("site: stopped")
        else:
            with open(os.path.join(site_dir, "site.env")) as f:
                for line in f:
                    if not line.startswith("ZP_SITE_FTP_PASSWORD="):
                        print(line, end="")
    except SiteError as e:
        print(f"site: {e}", file=sys.stderr)
        return 1
    except FileNotFoundError as e:
        print(f"site: {e.strerror}: {e.filename}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
