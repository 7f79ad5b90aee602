"""Walks one IDL file's tree and writes three files into the output directory:

  <stem>.hh        types, interface classes, holders, type-code declarations
  <stem>_proxy.hh  client proxy classes (only generated code includes it)
  <stem>.cpp       type codes, operation descriptors and proxy methods

One .cpp per IDL file, and one IDL file per interface, is what lets the API build in
parallel; the build compiles the units in batches, so a name with internal linkage carries
the unit's name. Every header carries a version guard against the static-invocation layer."""

import os
import re

from omniidl import idlast

from . import enums, interfaces, names, structs, typedefs, types, unions
from .errors import BackendError
from .output import write_changed as write
from .template import fill

# Must equal ZP_IT_CXX_STATIC_VERSION in orb/include/corba/static/static.h.
STATIC_LAYER_VERSION = 1

_HEADER = """// Generated from $idl$ by the zpcxx back end. Do not edit.
#pragma once

#include <CORBA.h>

#if !defined(ZP_IT_CXX_STATIC_VERSION) || ZP_IT_CXX_STATIC_VERSION != $version$
#error "$stem$.hh was generated for another version of the static-invocation layer; regenerate it"
#endif

$includes$
$body$
$trailer$"""

_PROXY_HEADER = """// Generated from $idl$ by the zpcxx back end. Do not edit.
// Client proxies; included by generated code only.
#pragma once

#include "$stem$.hh"
$includes$
$body$"""

_SOURCE = """// Generated from $idl$ by the zpcxx back end. Do not edit.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_ADDRESS__)
// GCC reports out-of-bounds access in constructors of classes with virtual bases when the
// address sanitizer instruments them; the sanitizer itself checks those accesses.
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
#include "$stem$_proxy.hh"

namespace {
$pre$}  // namespace

$body$"""


class Emitter:
    """Output of one IDL file, section by section."""

    def __init__(self, narrow, unit=""):
        self.hdr = []        # header body, in declaration order
        self.pre_class = []  # declarations needed ahead of the interface class being emitted
        self.trailer = []    # global-scope specialisations, after every type is complete
        self.phdr = []       # proxy header body
        self.cpp = []        # source body
        self.anon = types.AnonymousTypeCodes(unit)
        self._unit = unit
        self._modes = {}
        self._narrow = narrow
        self.proxy_includes = []

    def info(self, t, where):
        try:
            return types.info(t, self.anon)
        except BackendError as e:
            if where is not None and str(e).startswith("<idl>"):
                raise BackendError(where, str(e)[len("<idl>: "):])
            raise

    def modes(self, modes):
        """Name of a constant array of parameter modes (1 in, 2 out, 3 inout), shared by every
        operation of the unit with the same pattern."""
        if not modes:
            return "nullptr"
        wire = [m + 1 for m in modes]
        key = tuple(wire)
        if key not in self._modes:
            self._modes[key] = "_it_modes_%s%s" % (self._unit + "_" if self._unit else "",
                                                  "".join(str(m) for m in wire))
        return self._modes[key]

    def mode_arrays(self):
        return "".join("constexpr CORBA::ULong %s[] = {%s};\n" % (n, ", ".join(str(m) for m in k))
                       for k, n in self._modes.items())

    def wants_narrow(self, scoped_name):
        full = "::".join(scoped_name)
        for entry in self._narrow:
            if entry == "*" or entry == full or full.startswith(entry + "::"):
                return True
        return False


def _module_open(em, decl):
    line = "namespace %s {\n\n" % names.cxx_id(decl.identifier())
    em.hdr.append(line)
    em.phdr.append(line)
    em.cpp.append(line)


def _module_close(em, decl):
    line = "}  // namespace %s\n\n" % names.cxx_id(decl.identifier())
    em.hdr.append(line)
    em.phdr.append(line)
    em.cpp.append(line)


def _emit_decl(em, d, nested):
    if isinstance(d, idlast.Module):
        _module_open(em, d)
        for c in d.definitions():
            _emit_decl(em, c, False)
        _module_close(em, d)
    elif isinstance(d, idlast.Interface):
        if nested:
            raise BackendError(d, "interface inside an interface")
        if d.abstract() or d.local():
            raise BackendError(d, "abstract and local interfaces are not supported")
        interfaces.emit(em, d, lambda em_, c: _emit_decl(em_, c, True))
    elif isinstance(d, idlast.Forward):
        interfaces.emit_forward(em, d)
    elif isinstance(d, idlast.Enum):
        enums.emit(em, d, nested)
    elif isinstance(d, idlast.Struct):
        structs.emit_struct(em, d, nested)
    elif isinstance(d, idlast.Exception):
        structs.emit_exception(em, d, nested)
    elif isinstance(d, idlast.Union):
        unions.emit(em, d, nested)
    elif isinstance(d, idlast.Typedef):
        typedefs.emit(em, d, nested)
    elif isinstance(d, idlast.Const):
        _emit_const(em, d, nested)
    elif isinstance(d, (idlast.StructForward, idlast.UnionForward)):
        raise BackendError(d, "forward-declared struct or union '%s' is not supported" % d.identifier())
    else:
        raise BackendError(d, "this kind of declaration is not supported (%s)" % type(d).__name__)


def _emit_const(em, d, nested):
    ti = em.info(d.constType(), d)
    v = d.value()
    if ti.kind == types.K_STRING:
        cxx, value = "const char*", '"%s"' % v.replace("\\", "\\\\").replace('"', '\\"')
    elif ti.kind == types.K_ENUM:
        cxx, value = ti.cxx, names.qualified(v.scopedName())
    elif ti.kind == types.K_BASIC:
        cxx = ti.cxx
        if isinstance(v, bool):
            value = "true" if v else "false"
        elif isinstance(v, str):
            value = "static_cast<CORBA::Char>(%d)" % ord(v)
        else:
            value = repr(v)
    else:
        raise BackendError(d, "constant %s: type not supported" % d.identifier())
    em.hdr.append("%s constexpr %s %s = %s;\n\n" % ("static" if nested else "inline", cxx,
                                                   names.cxx_id(d.identifier()), value))


def _stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def _unit_name(stem):
    """The file's stem as a C++ identifier fragment, for names with internal linkage."""
    return re.sub(r"[^A-Za-z0-9_]", "_", stem)


def generate(tree, outdir, narrow):
    """Returns {filename: text} for the tree's main file."""
    main = tree.file()
    em = Emitter(narrow, _unit_name(_stem(main)))
    includes = []
    for d in tree.declarations():
        if d.mainFile():
            _emit_decl(em, d, False)
        elif _stem(d.file()) not in includes:
            includes.append(_stem(d.file()))

    stem = _stem(main)
    idl = os.path.basename(main)
    proxy_includes = []
    for d in _interfaces(tree):
        for b in d.inherits():
            f = _stem(b.file())
            if f != stem and f not in proxy_includes:
                proxy_includes.append(f)
    hdr = fill(_HEADER, idl=idl, stem=stem, version=STATIC_LAYER_VERSION,
               includes="".join('#include "%s.hh"\n' % i for i in includes),
               body="".join(em.hdr), trailer="".join(em.trailer))
    phdr = fill(_PROXY_HEADER, idl=idl, stem=stem,
                includes="".join('#include "%s_proxy.hh"\n' % i for i in proxy_includes),
                body="".join(em.phdr))
    src = fill(_SOURCE, idl=idl, stem=stem, pre="".join(d + "\n" for d in em.anon.defs) + em.mode_arrays(),
               body="".join(em.cpp))
    return {stem + ".hh": hdr, stem + "_proxy.hh": phdr, stem + ".cpp": src}


def _interfaces(tree):
    def walk(ds):
        for d in ds:
            if not d.mainFile():
                continue
            if isinstance(d, idlast.Module):
                yield from walk(d.definitions())
            elif isinstance(d, idlast.Interface):
                yield d
    return list(walk(tree.declarations()))


