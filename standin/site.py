#!/usr/bin/python3
"""Starts and stops the loopback test site.

The site is a naming service (omniNames), an FTP server and, where it has been built, the
stand-in Varnex server, all on 127.0.0.1 with ports chosen free at start, and all state in
one private directory. `start` writes the endpoints to <dir>/site.env (KEY=VALUE lines), each
object reference also to a file of its own (<dir>/naming.ior, <dir>/standin.ior), and the
process ids to <dir>/pids; `describe` prints the endpoints, a reference as its file's path;
`stop` ends exactly those processes. Every child runs in a session of its own with its
output in a log file, so a caller that waits for our output (ctest, a shell pipeline) never
waits on the daemons.

`start` on a folder whose site is running refuses (exit status 3) and leaves that site
alone; a folder whose processes have all ended is cleared and used anew. With
--tied-to-parent the site belongs to the process that runs the command (ctest's fixture):
once that process has ended, a later start stops what it left behind. A folder that holds
anything but a site is never cleared.
"""
import argparse
import fcntl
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
# The stand-in as scripts/run and the default build put it.
BUILT_SERVER = os.path.join(os.path.dirname(HERE), "build", "standin", "varnex-standin")
# Written first into every site folder: what may be cleared as a site's.
MARKER = ".zp-site"
EXIT_RUNNING = 3


class SiteError(Exception):
    pass


class SiteRunning(SiteError):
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


def proc_state(pid):
    """(state letter, start time in clock ticks after boot as text) of the process, or None
    when it is gone. The start time is recorded beside each pid, so that a pid the system
    has since given to another process is neither taken for the site's nor signalled."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses; the fields after it are plain.
    fields = stat[stat.rindex(")") + 2:].split()
    if len(fields) < 20:
        return None
    return fields[0], fields[19]


def start_time(pid):
    state = proc_state(pid)
    return state[1] if state else None


def record_pid(site_dir, name, pid):
    with open(os.path.join(site_dir, "pids"), "a") as f:
        f.write(f"{name} {pid} {start_time(pid) or '-'}\n")


def read_pids(site_dir):
    """(name, pid, start time or None) of each process the site started."""
    path = os.path.join(site_dir, "pids")
    if not os.path.exists(path):
        return []
    entries = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or not fields[1].isdigit():
                continue
            started = fields[2] if len(fields) > 2 and fields[2] != "-" else None
            entries.append((fields[0], int(fields[1]), started))
    return entries


def alive(pid, started=None):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    state = proc_state(pid)
    if state is None:
        return True
    if state[0] in ("Z", "X"):
        # A zombie of ours is reaped; one of another parent is as good as gone.
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        return False
    return started is None or state[1] == started


def terminate(pids, grace):
    """SIGTERM to each process group, SIGKILL to what is still alive after the grace time."""
    pids = [p for p in pids if alive(p[1], p[2])]
    for _, pid, _ in pids:
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        except PermissionError:
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(alive(pid, started) for _, pid, started in pids):
        time.sleep(0.05)
    for _, pid, started in pids:
        if alive(pid, started):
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


def wait_for_naming_ior(log_path, proc):
    # omniNames may listen before it has logged its root context's reference: on a busy
    # machine the port answered while the log did not hold it yet.
    deadline = time.monotonic() + READY_TIMEOUT
    while True:
        ior = naming_ior(log_path)
        if ior:
            return ior
        if proc.poll() is not None:
            raise SiteError(f"omniNames exited early with status {proc.returncode}")
        if time.monotonic() >= deadline:
            raise SiteError(f"omniNames did not log its root context's reference within {READY_TIMEOUT:.0f} s")
        time.sleep(0.05)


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
    env["ZP_SITE_NAMING_IOR"] = wait_for_naming_ior(log, proc)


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


def ior_file(site_dir, key):
    """The file a reference of site.env is kept in as well, or None for another value:
    ZP_SITE_NAMING_IOR is in naming.ior."""
    prefix, suffix = "ZP_SITE_", "_IOR"
    if not (key.startswith(prefix) and key.endswith(suffix)) or len(key) <= len(prefix + suffix):
        return None
    return os.path.join(site_dir, key[len(prefix):-len(suffix)].lower() + ".ior")


def write_env(site_dir, env):
    # References run to hundreds of characters: a person copies one from its own file.
    for key, value in env.items():
        path = ior_file(site_dir, key)
        if path and value:
            with open(path, "w") as f:
                f.write(value + "\n")
    path = os.path.join(site_dir, "site.env")
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        for key in sorted(env):
            f.write(f"{key}={env[key]}\n")
    os.replace(path + ".tmp", path)
    return path


class FolderLock:
    """Holds the site folder's parent directory locked, so that two launchers never start,
    stop or clear one folder at the same time."""

    def __init__(self, site_dir):
        parent = os.path.dirname(site_dir)
        os.makedirs(parent, exist_ok=True)
        self.fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)

    def __enter__(self):
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def read_owner(site_dir):
    """(pid, start time) of the process the site belongs to, or None."""
    try:
        with open(os.path.join(site_dir, "owner")) as f:
            fields = f.read().split()
        return int(fields[0]), (fields[1] if len(fields) > 1 and fields[1] != "-" else None)
    except (OSError, ValueError, IndexError):
        return None


def site_env(site_dir):
    env = {}
    try:
        with open(os.path.join(site_dir, "site.env")) as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    env[key] = value
    except OSError:
        pass
    return env


def running_text(site_dir, live):
    naming = [pid for name, pid, _ in live if name == "naming"]
    port = site_env(site_dir).get("ZP_SITE_NAMING_PORT")
    if naming:
        what = f"naming service pid {naming[0]}" + (f" on port {port}" if port else "")
    else:
        what = ", ".join(f"{name} pid {pid}" for name, pid, _ in live)
    return (f"a site is already running in {site_dir} ({what}); "
            f"stop it with {sys.argv[0]} stop --dir {site_dir}")


def is_site_folder(site_dir):
    # Folders of launchers before the marker have these.
    return any(os.path.exists(os.path.join(site_dir, name))
               for name in (MARKER, "pids", "site.env", "naming.log"))


def owned_by_parent(site_dir):
    """Whether a running site in `site_dir` belongs to the process that runs this command."""
    live = [p for p in read_pids(site_dir) if alive(p[1], p[2])]
    owner = read_owner(site_dir)
    parent = os.getppid()
    return bool(live) and owner is not None and owner == (parent, start_time(parent)) and alive(*owner)


def clear_folder(site_dir):
    """Makes way for a new site in `site_dir`, or raises: a running site is left alone."""
    live = [p for p in read_pids(site_dir) if alive(p[1], p[2])]
    if live:
        owner = read_owner(site_dir)
        if owner is None or alive(*owner):
            raise SiteRunning(running_text(site_dir, live))
        print(f"site: stopping the site that an ended run left in {site_dir}", file=sys.stderr)
        stop(site_dir)
    if os.listdir(site_dir) and not is_site_folder(site_dir):
        raise SiteError(f"{site_dir} holds something other than a site; "
                        "give a new or empty folder")
    shutil.rmtree(site_dir)


def start(site_dir, server_binary, tied_to_parent=False):
    with FolderLock(site_dir):
        if tied_to_parent and os.path.isdir(site_dir) and owned_by_parent(site_dir):
            # The same run asks again (ctest repeating its fixture): its site serves on.
            return os.path.join(site_dir, "site.env")
        if os.path.isdir(site_dir):
            clear_folder(site_dir)
        elif os.path.lexists(site_dir):
            raise SiteError(f"{site_dir} is not a folder")
        os.makedirs(site_dir, mode=0o700)
        open(os.path.join(site_dir, MARKER), "w").close()
        if tied_to_parent:
            parent = os.getppid()
            with open(os.path.join(site_dir, "owner"), "w") as f:
                f.write(f"{parent} {start_time(parent) or '-'}\n")
        return start_services(site_dir, server_binary)


def start_services(site_dir, server_binary):
    env = {"ZP_SITE_DIR": site_dir}
    try:
        start_naming(site_dir, env)
        start_ftp(site_dir, env)
        start_standin(site_dir, env, server_binary)
    except Exception:
        stop(site_dir)
        raise
    return write_env(site_dir, env)


def describe(site_dir):
    """The endpoints, one KEY=VALUE line each, for a person to read: not the FTP password,
    and a reference as the path of its file."""
    with open(os.path.join(site_dir, "site.env")) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if not sep or key == "ZP_SITE_FTP_PASSWORD":
                continue
            path = ior_file(site_dir, key)
            if path and value and os.path.exists(path):
                print(f"{key} in {path}")
            else:
                print(f"{key}={value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["start", "stop", "describe"])
    parser.add_argument("--dir", required=True, help="private state directory of the site")
    parser.add_argument("--server", help="stand-in Varnex server binary (default: "
                        f"{os.path.relpath(BUILT_SERVER)} when it has been built; "
                        "empty: none)")
    parser.add_argument("--tied-to-parent", action="store_true",
                        help="the site belongs to the calling process; once that has ended, a "
                        "later start may stop what it left")
    args = parser.parse_args()
    site_dir = os.path.abspath(args.dir)
    server = args.server
    if server is None and os.access(BUILT_SERVER, os.X_OK):
        server = BUILT_SERVER
    try:
        if args.action == "start":
            path = start(site_dir, server, args.tied_to_parent)
            print(f"site: running; endpoints in {path}")
        elif args.action == "stop":
            with FolderLock(site_dir):
                stop(site_dir)
            print("site: stopped")
        else:
            describe(site_dir)
    except SiteRunning as e:
        print(f"site: {e}", file=sys.stderr)
        return EXIT_RUNNING
    except SiteError as e:
        print(f"site: {e}", file=sys.stderr)
        return 1
    except FileNotFoundError as e:
        print(f"site: {e.strerror}: {e.filename}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
