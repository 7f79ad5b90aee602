"""zpcxx: the C++ back end of the ZP API's IDL compiler, on the omniidl front end.

    omniidl -p tools/idlgen -bzpcxx -Wbout=<dir> [-Wbnarrow=<names>] file.idl

-Wbout=<dir>      where to write <stem>.hh, <stem>_proxy.hh and <stem>.cpp (default: .)
-Wbnarrow=<list>  colon-separated interfaces or modules whose interfaces get a _narrow
                  ("*" for all); the others are only reached through typed references.
"""

import sys

from .errors import BackendError

usage_string = __doc__


def run(tree, args):
    from . import driver

    outdir = "."
    narrow = []
    for a in args:
        if a.startswith("out="):
            outdir = a[4:]
        elif a.startswith("narrow="):
            narrow = [n for n in a[7:].split(":") if n]
        else:
            sys.stderr.write("zpcxx: unknown option -Wb%s\n" % a)
            sys.exit(2)
    try:
        files = driver.generate(tree, outdir, narrow)
    except BackendError as e:
        sys.stderr.write("zpcxx: %s\n" % e)
        sys.exit(1)
    driver.write(files, outdir)
