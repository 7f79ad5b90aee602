"""Runs omniidl in this process, for the build.

    omniidl_run.py [--pycache <dir>] [--depfile <file> <target>] [--stage] [--each]
                   <omniidl> <omniidl arguments...>

- Drops the one line the front end writes on every run with -nc (on a build of hundreds of
  runs it buries the warnings that matter); every other line on stderr and the exit status
  pass through unchanged.
- --pycache keeps the back ends' bytecode in <dir> (the build tree), not next to their
  sources, where it would otherwise be written or, without it, compiled again on every run.
- --depfile writes, for the build tool, every IDL file the run reads: the files given and
  everything they include, found on the same include path as the preprocessor's. A
  conditional include counts as read, so the list errs only on the side of rebuilding.
- --each runs omniidl once per IDL file, still in this one process, with its Python modules
  and the back ends' loaded afresh for each file: for back ends that keep state from one
  file to the next (omniORB's C++ back end refuses a second file).
- --stage lets the back ends write into a fresh folder and moves over only the files whose
  text changed from the -C folder's, so that a rerun whose output is the same does not make
  everything compiled from it rebuild (for back ends that rewrite every file they make).
"""
import getopt
import os
import re
import runpy
import shutil
import sys
import tempfile

NOISE = "omniidl: Warning: -nc option means omniidl will silently accept invalid IDL.\n"
# omniidl's own option letters, to tell the IDL files from option values.
OMNIIDL_OPTS = "D:I:U:EY:NW:b:n:kKC:dVuhvqp:iTP"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)


class LineFilter:
    """stderr that writes whole lines at once, all but NOISE."""

    def __init__(self, stream):
        self._stream = stream
        self._pending = ""

    def write(self, text):
        self._pending += text
        *lines, self._pending = self._pending.split("\n")
        out = "".join(line + "\n" for line in lines if line + "\n" != NOISE)
        if out:
            self._stream.write(out)
            self._stream.flush()
        return len(text)

    def flush(self):
        if self._pending:
            self._stream.write(self._pending)
            self._pending = ""
        self._stream.flush()

    def __getattr__(self, name):
        return getattr(self._stream, name)


def files_read(files, include_dirs):
    """The given files and every file they include, transitively, as absolute paths."""
    seen = []
    todo = [os.path.abspath(f) for f in files]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.append(path)
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for quote, name in INCLUDE.findall(text):
            dirs = ([os.path.dirname(path)] if quote == '"' else []) + include_dirs
            for d in dirs:
                candidate = os.path.abspath(os.path.join(d, name))
                if os.path.isfile(candidate):
                    todo.append(candidate)
                    break
    return seen


def write_depfile(depfile, target, deps):
    esc = lambda p: p.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#")
    text = esc(target) + ":" + "".join(" \\\n  " + esc(d) for d in sorted(deps)) + "\n"
    tmp = depfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, depfile)


def move_changed(stage, outdir):
    for name in os.listdir(stage):
        src, dst = os.path.join(stage, name), os.path.join(outdir, name)
        try:
            with open(src, "rb") as a, open(dst, "rb") as b:
                if a.read() == b.read():
                    continue
        except OSError:
            pass
        os.replace(src, dst)


def main():
    args = sys.argv[1:]
    depfile = target = None
    stage = each = False
    sys.dont_write_bytecode = True
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--pycache" and args:
            sys.pycache_prefix = args.pop(0)
            sys.dont_write_bytecode = False
        elif opt == "--depfile" and len(args) >= 2:
            depfile, target = args.pop(0), args.pop(0)
        elif opt == "--stage":
            stage = True
        elif opt == "--each":
            each = True
        else:
            sys.stderr.write("omniidl_run.py: unknown or incomplete option %s\n" % opt)
            return 2
    if not args:
        sys.stderr.write(__doc__)
        return 2
    omniidl, idl_args = args[0], args[1:]
    try:
        opts, files = getopt.getopt(idl_args, OMNIIDL_OPTS)
    except getopt.error as e:
        sys.stderr.write("omniidl_run.py: %s\n" % e)
        return 2
    include_dirs = [v for o, v in opts if o == "-I"]
    outdir = next((v for o, v in reversed(opts) if o == "-C"), None)

    staging = None
    if stage:
        if outdir is None:
            sys.stderr.write("omniidl_run.py: --stage needs omniidl's -C <folder>\n")
            return 2
        os.makedirs(outdir, exist_ok=True)
        staging = tempfile.mkdtemp(prefix=".stage-", dir=outdir)
        # omniidl takes its options before the files, and the last -C wins.
        idl_args = idl_args[:len(idl_args) - len(files)] + ["-C", staging] + files

    real_stderr = sys.stderr
    sys.stderr = LineFilter(real_stderr)
    options = idl_args[:len(idl_args) - len(files)]
    runs = [options + [f] for f in files] if each and files else [idl_args]
    path, preloaded = list(sys.path), set(sys.modules)
    status = 0
    try:
        for run_args in runs:
            sys.argv = [omniidl] + run_args
            try:
                runpy.run_path(omniidl, run_name="__main__")
            except SystemExit as e:
                status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
            if status:
                break
            # What the run loaded (the front end's Python side and the back ends) starts
            # afresh; the front end's compiled module cannot, and it clears itself.
            for name in set(sys.modules) - preloaded:
                if name != "_omniidl":
                    del sys.modules[name]
            sys.path[:] = path
    finally:
        sys.stderr.flush()
        sys.stderr = real_stderr
    if staging:
        if status == 0:
            move_changed(staging, outdir)
        shutil.rmtree(staging, ignore_errors=True)
    if status == 0 and depfile:
        write_depfile(depfile, target, files_read(files, include_dirs))
    return status


if __name__ == "__main__":
    sys.exit(main())
