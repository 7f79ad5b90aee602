"""omniidl back end used only by the descriptor test: writes, straight from the IDL, the
operations every generated proxy must describe (name, parameter modes, oneway), as a C++
table the test compares with the generated descriptors. Kept deliberately independent of
zpcxx so that the two cannot share a mistake.

    omniidl -p zpclient/tests -bexpected_ops -Wbout=<file.inc> files...
"""

import atexit
import os

from omniidl import idlast, idltype

_rows = []
_headers = []


def _walk(decls, scope):
    for d in decls:
        if not d.mainFile():
            continue
        if isinstance(d, idlast.Module):
            _walk(d.definitions(), scope + [d.identifier()])
        elif isinstance(d, idlast.Interface):
            ops = []
            for c in d.contents():
                if isinstance(c, idlast.Operation):
                    modes = [{0: 1, 1: 2, 2: 3}[p.direction()] for p in c.parameters()]
                    ops.append((c.identifier(), modes, c.oneway()))
                elif isinstance(c, idlast.Attribute):
                    for a in c.declarators():
                        ops.append(("_get_" + a.identifier(), [], False))
                        if not c.readonly():
                            ops.append(("_set_" + a.identifier(), [1], False))
            header = os.path.splitext(os.path.basename(d.file()))[0] + "_proxy.hh"
            if header not in _headers:
                _headers.append(header)
            proxy = "::".join(scope + ["IT_Gen_DynamicProxy_" + d.identifier()])
            _rows.append((proxy, "::".join(scope + [d.identifier()]), ops))


_pending = []


def run(tree, args):
    for a in args:
        if a.startswith("out=") and not _pending:
            # omniidl calls run once per file: the table is written once, after the last.
            _pending.append(a[4:])
            atexit.register(_write, a[4:])
    _walk(tree.declarations(), [])


def _write(out):
    # Included twice by the test: once for the proxy headers, once for the table.
    lines = ["#ifdef ZP_EXPECTED_OPS_INCLUDES\n"]
    lines += ['#include "%s"\n' % h for h in _headers]
    lines.append("#else\n")
    for proxy, iface, ops in _rows:
        body = ", ".join('{"%s", {%s}, %s}' % (n, ", ".join(str(m) for m in modes), "true" if ow else "false")
                         for n, modes, ow in ops)
        ops_expr = "%s::_it_ops" % proxy if ops else "nullptr"
        lines.append('ZP_EXPECT_OPS("%s", %s, %d, {%s})\n' % (iface, ops_expr, len(ops), body))
    lines.append("#endif\n")
    text = "".join(lines)
    # Left alone when unchanged, so that touching one IDL file does not rebuild the test.
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(text)
