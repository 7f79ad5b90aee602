# -*- python -*-
"""omniidl back end: the wire suite, both halves from one IDL file.

For the main IDL file this writes into -Wbout=<dir>:

  <stem>_wt.hh      value traits of the file's types (struct members, union branches and
                    labels, enum sizes, interface ids), written once and compiled by both
                    halves against their own stubs
  <stem>_mirror.hh  class <Name>_mirror per interface, deriving from omniORB's skeleton and
                    from the mirrors of its bases
  <stem>_mirror.cc  the mirror operations: check every in and inout value against the
                    value scheme, answer inouts, outs and the result from it; registration
  <stem>_drive.cc   the client driver: one call per operation through our proxies, with
                    the scheme's values, checking what comes back; registration

Both .cc files also register the edge values of every enum and union of the file (an enum
in an any, enumerators outside their enum, discriminators of no branch), one template per
kind on each side (wire/driver/zw_driver.h, wire/mirror/zw_mirror.h).

Which value a parameter carries is decided at run time by wire/common/zw_values.h from
(interface, operation, position, direction), so generated code names types and members
only; everything else is one template per kind.

Usage: omniidl -p tools/idlmirror -bzpwire -Wbout=<dir> file.idl
"""
import os
import sys

from omniidl import idlast, idltype

import zpdefaults as zd
from zpdefaults import write_changed as write

IN, OUT, INOUT = 0, 1, 2


# ---- type classification ----------------------------------------------------------------

class Kind:
    """What generated code needs to know about a parameter or result type."""

    def __init__(self, kind, cxx, var=False, iface=None):
        self.kind = kind    # basic enum string any objref struct union seq array
        self.cxx = cxx      # C++ name without leading ::, or the basic type
        self.var = var      # variable length
        self.iface = iface  # objref: interface name (global scope)


def classify(t):
    t = zd.named(t)
    k = t.kind()
    if k in zd.BASIC:
        return Kind("basic", zd.BASIC[k])
    if k == idltype.tk_string:
        return Kind("string", "char*", True)
    if k == idltype.tk_any:
        return Kind("any", "CORBA::Any", True)
    if k == idltype.tk_objref:
        if t.decl() is None or t.scopedName() == ["CORBA", "Object"]:
            raise Unsupported("CORBA::Object")
        return Kind("objref", zd.scoped(t.decl()), True, zd.scoped(t.decl()))
    name = zd.scoped(t.decl())
    if k == idltype.tk_enum:
        return Kind("enum", name)
    if k == idltype.tk_alias and zd.is_array_alias(t):
        return Kind("array", name, zd.is_variable(t))
    if k == idltype.tk_struct:
        return Kind("struct", name, zd.is_variable(t))
    if k == idltype.tk_union:
        return Kind("union", name, zd.is_variable(t))
    if k == idltype.tk_alias:
        return Kind("seq", name, True)
    raise Unsupported("type kind %d" % k)


class Unsupported(Exception):
    pass


def interfaces_in(t, seen, found):
    """Every interface a value of type t may hold, through members, branches, elements
    and aliases."""
    if t.kind() == idltype.tk_objref:
        if t.decl() is not None and t.scopedName() != ["CORBA", "Object"]:
            found.add(zd.scoped(t.decl()))
        return
    if isinstance(t, idltype.Sequence):
        interfaces_in(t.seqType(), seen, found)
        return
    if not isinstance(t, idltype.Declared):
        return
    d = t.decl()
    key = tuple(d.scopedName())
    if key in seen:
        return
    seen.add(key)
    if isinstance(d, idlast.Struct):
        for m in d.members():
            interfaces_in(m.memberType(), seen, found)
    elif isinstance(d, idlast.Union):
        for c in d.cases():
            interfaces_in(c.caseType(), seen, found)
    elif isinstance(d, idlast.Declarator):
        interfaces_in(d.alias().aliasType(), seen, found)


# ---- walking the file -------------------------------------------------------------------

class File:
    def __init__(self, tree):
        self.tree = tree
        self.main = os.path.basename(tree.file())
        self.stem = os.path.splitext(self.main)[0]
        self.structs, self.unions, self.enums, self.interfaces = [], [], [], []
        self.forwards = []
        self.includes = []
        for d in tree.declarations():
            if d.mainFile():
                self.walk(d)
            else:
                s = os.path.splitext(os.path.basename(d.file()))[0]
                if s not in self.includes:
                    self.includes.append(s)

    def walk(self, d):
        if isinstance(d, idlast.Module):
            for c in d.definitions():
                self.walk(c)
        elif isinstance(d, idlast.Interface):
            self.interfaces.append(d)
            for c in d.contents():
                self.walk(c)
        elif isinstance(d, idlast.Struct):
            self.structs.append(d)
        elif isinstance(d, idlast.Union):
            self.unions.append(d)
        elif isinstance(d, idlast.Enum):
            self.enums.append(d)
        elif isinstance(d, idlast.Forward):
            self.forwards.append(d)


def own_operations(itf):
    if any(isinstance(c, idlast.Attribute) for c in itf.contents()):
        # The API declares none; refuse rather than leave them out of the suite unseen.
        raise Unsupported("attributes (in %s)" % zd.scoped(itf))
    return [c for c in itf.contents() if isinstance(c, idlast.Operation)]


def label_expr(v, switch_type):
    if isinstance(v, idlast.Enumerator):
        return "::" + "::".join(zd.ident(n) for n in v.scopedName())
    if isinstance(v, bool):
        return "true" if v else "false"
    if switch_type.kind() == idltype.tk_char:
        return "static_cast<CORBA::Char>(%d)" % ord(v)
    return "static_cast<%s>(%s)" % (classify(switch_type).cxx, v)


# ---- edge values ------------------------------------------------------------------------

def union_edges(u):
    """(a discriminator value of no branch or None, the enum's count for an enum
    discriminator else 0) for the wire suite's edge cases of union u."""
    st = u.switchType()
    st = st.unalias() if hasattr(st, "unalias") else st
    labels, has_default = set(), False
    for c in u.cases():
        for lab in c.labels():
            if lab.default():
                has_default = True
                continue
            v = lab.value()
            if isinstance(v, idlast.Enumerator):
                v = v.value()
            elif isinstance(v, bool):
                v = 1 if v else 0
            elif isinstance(v, str):
                v = ord(v)
            labels.add(int(v))
    enumerators = 0
    if st.kind() == idltype.tk_enum:
        enumerators = len(st.decl().enumerators())
        domain = range(enumerators)
    elif st.kind() == idltype.tk_boolean:
        domain = range(2)
    else:
        domain = range(len(labels) + 1)
    none = None if has_default else next((v for v in domain if v not in labels), None)
    return none, enumerators


def edge_registrations(f, streamables):
    """One registration per enum and union of the file, on either side; with streamables
    (the driver) a union's registration names our mapping's marshalling class too. Each
    registration is named after its type, so that units compiled together do not clash."""
    out = []
    for e in f.enums:
        out.append('static zw::EnumEdges<::%s> zw_edge_e_%s("%s");' % (zd.scoped(e), zd.flat(e), e.repoId()))
    for u in f.unions:
        none, enumerators = union_edges(u)
        args = "%s, %s, %d" % ("true" if none is not None else "false", none if none is not None else 0, enumerators)
        types = "::" + zd.scoped(u)
        if streamables:
            sn = u.scopedName()
            types += ", ::" + "::".join([zd.ident(n) for n in sn[:-1]] + ["IT_Gen_%sStreamable" % sn[-1]])
        out.append('static zw::UnionEdges<%s> zw_edge_u_%s("%s", %s);' % (types, zd.flat(u), u.repoId(), args))
    return out


# ---- value traits (<stem>_wt.hh) --------------------------------------------------------

def traits_header(f):
    guard = "ZP_WIRE_" + "".join(c if c.isalnum() else "_" for c in f.stem).upper() + "_WT_HH"
    out = ["// Generated from %s by tools/idlmirror/zpwire.py. Do not edit." % f.main,
           "#ifndef " + guard, "#define " + guard,
           '#include "zw_values.h"', '#include "%s.hh"' % f.stem]
    out += ['#include "%s_wt.hh"' % i for i in f.includes]
    out += ["", "namespace zw {", ""]
    for e in f.enums:
        out.append("template <> inline constexpr unsigned enum_count<::%s> = %d;"
                   % (zd.scoped(e), len(e.enumerators())))
    for itf in f.interfaces:
        n = zd.scoped(itf)
        out.append("template <> struct Iface<::%s_ptr> {" % n)
        out.append('  static constexpr const char* id = "%s";' % itf.repoId())
        out.append("  using Var = ::%s_var;" % n)
        out.append("  using Class = ::%s;" % n)
        out.append("};")
    for s in f.structs:
        n = zd.scoped(s)
        calls = []
        for m in s.members():
            for dcl in m.declarators():
                calls.append('f("%s", x.%s);' % (dcl.identifier(), zd.ident(dcl.identifier())))
        out.append("template <> struct Struct<::%s> : std::true_type {" % n)
        out.append("  template <class X, class F> static void each(X& x, F&& f) { %s }"
                   % " ".join(calls))
        out.append("};")
    for u in f.unions:
        out += union_traits(u)
    out += ["", "}  // namespace zw", "", "#endif", ""]
    return "\n".join(out)


def union_traits(u):
    n = zd.scoped(u)
    st = u.switchType()
    cases = []  # (branch name, label expr, first label of its branch)
    for c in u.cases():
        name = zd.ident(c.declarator().identifier())
        first = True
        for lab in c.labels():
            if lab.default():
                continue
            cases.append((name, label_expr(lab.value(), st.unalias() if hasattr(st, "unalias") else st), first))
            first = False
    fill, check = [], []
    for i, (b, lab, first) in enumerate(cases):
        setd = "" if first else " x._d(%s);" % lab
        fill.append("      case %d: { Temp<decltype(std::as_const(x).%s())> t; zw::fill(t.v, b); x.%s(t.get());%s break; }"
                    % (i, b, b, setd))
        check.append('      case %d: if (c.discriminator(x._d() == %s, "%s", static_cast<long long>(x._d()))) '
                     'c.member("%s", x.%s(), b); break;' % (i, lab, b, b, b))
    return ["template <> struct Union<::%s> : std::true_type {" % n,
            "  template <class X> static void fill(X& x, Seed s) {",
            "    Seed b = mix(s, 1);",
            "    switch (pick(s, %d)) {" % len(cases)] + fill + [
            "    }", "  }",
            "  template <class X> static void check(Checker& c, const X& x, Seed s) {",
            "    Seed b = mix(s, 1);",
            "    switch (pick(s, %d)) {" % len(cases)] + check + [
            "    }", "  }", "};"]


# ---- closure of what a unit's operations touch ------------------------------------------

def unit_includes(f):
    """wt headers a unit needs: its own, and those of every interface its values may
    hold (so that references are complete types on both sides)."""
    found = set()
    seen = set()
    for itf in f.interfaces:
        for op in own_operations(itf):
            interfaces_in(op.returnType(), seen, found)
            for p in op.parameters():
                interfaces_in(p.paramType(), seen, found)
        for b in itf.inherits():
            found.add(zd.scoped(b.fullDecl()))
        found.add(zd.scoped(itf))
    incs = [f.stem]
    for name in sorted(found):
        if name != f.stem and name not in incs:
            incs.append(name)
    return incs


# ---- the omniORB mirror -----------------------------------------------------------------

def mirror_header(f):
    guard = "ZP_WIRE_" + "".join(c if c.isalnum() else "_" for c in f.stem).upper() + "_MIRROR_HH"
    out = ["// Generated from %s by tools/idlmirror/zpwire.py. Do not edit." % f.main,
           "#ifndef " + guard, "#define " + guard, '#include "%s.hh"' % f.stem]
    deps = set()
    for itf in f.interfaces:
        for b in itf.inherits():
            fn = os.path.splitext(os.path.basename(b.fullDecl().file()))[0]
            if fn != f.stem:
                deps.add(fn)
    out += ['#include "%s_mirror.hh"' % d for d in sorted(deps)]
    out.append("")
    for itf in f.interfaces:
        bases = ["public virtual " + zd.skeleton(itf)]
        bases += ["public virtual " + zd.flat(b.fullDecl()) + "_mirror" for b in itf.inherits()]
        out.append("class %s_mirror : %s {" % (zd.flat(itf), ", ".join(bases)))
        out.append(" public:")
        for op in own_operations(itf):
            ret, params = signature(op)
            out.append("  %s %s(%s) override;" % (ret, zd.ident(op.identifier()), ", ".join(params)))
        out.append("};")
        out.append("")
    out += ["#endif", ""]
    return "\n".join(out)


def signature(op):
    params = []
    for p in op.parameters():
        mode = {IN: "in", OUT: "out", INOUT: "inout"}[p.direction()]
        params.append(zd.param_type(p.paramType(), mode) + " " + zd.ident(p.identifier()))
    return zd.param_type(op.returnType(), "ret"), params


def mirror_param(k, p):
    """Statement checking or answering parameter k on the mirror side."""
    kd = classify(p.paramType())
    name = zd.ident(p.identifier())
    label = p.identifier()
    d = p.direction()
    if kd.kind == "array":
        ref = "*reinterpret_cast<%s::%s*>(%s)" % ("const " if d == IN else "", kd.cxx, name)
        if d == OUT and kd.var:
            raise Unsupported("out parameter of a variable-length array")
    else:
        ref = name
    if d == IN:
        return 's.in("%s", %d, %s);' % (label, k, ref)
    if d == INOUT:
        return 's.inout("%s", %d, %s);' % (label, k, ref)
    if kd.kind == "string":
        return "%s = s.make_string(%d);" % (name, k)
    if kd.kind == "objref":
        return "%s = s.make_ref<::%s_ptr>(%d);" % (name, kd.cxx, k)
    if kd.var and kd.kind != "array":
        return "%s = s.make<::%s>(%d);" % (name, kd.cxx, k)
    return "s.out(%d, %s);" % (k, ref)


def mirror_result(k, t):
    if t.kind() == idltype.tk_void:
        return []
    kd = classify(t)
    if kd.kind == "string":
        return ["return s.make_string(%d);" % k]
    if kd.kind == "objref":
        return ["return s.make_ref<::%s_ptr>(%d);" % (kd.cxx, k)]
    if kd.kind == "array":
        return ["::%s_slice* r = ::%s_alloc();" % (kd.cxx, kd.cxx),
                "s.out(%d, *reinterpret_cast<::%s*>(r));" % (k, kd.cxx), "return r;"]
    if kd.var:
        return ["return s.make<::%s>(%d);" % (kd.cxx, k)]
    if kd.kind == "basic":
        return ["return s.value<%s>(%d);" % (kd.cxx, k)]
    return ["return s.value<::%s>(%d);" % (kd.cxx, k)]


def mirror_source(f, incs):
    out = ["// Generated from %s by tools/idlmirror/zpwire.py. Do not edit." % f.main]
    edges = edge_registrations(f, False)
    if not f.interfaces and not edges:
        return "\n".join(out) + "\n"
    out += ['#include "zw_mirror.h"', '#include "%s_mirror.hh"' % f.stem]
    out += ['#include "%s_wt.hh"' % i for i in incs]
    out.append("")
    out += edges
    for itf in f.interfaces:
        cls = zd.flat(itf) + "_mirror"
        iname = "::".join(itf.scopedName())
        for op in own_operations(itf):
            ret, params = signature(op)
            body = ['zw::Served s("%s", "%s");' % (iname, op.identifier())]
            ps = op.parameters()
            body += [mirror_param(k, p) for k, p in enumerate(ps)]
            body += mirror_result(len(ps), op.returnType())
            out.append("%s %s::%s(%s) {" % (ret, cls, zd.ident(op.identifier()), ", ".join(params)))
            out += ["  " + b for b in body]
            out.append("}")
            out.append("")
    for itf in f.interfaces:
        out.append("static zw::MirrorRegistration zw_reg_%s(\"%s\", [] { return static_cast<PortableServer::ServantBase*>(new %s_mirror); });"
                   % (zd.flat(itf), itf.repoId(), zd.flat(itf)))
    out.append("")
    return "\n".join(out)


# ---- the client driver (our proxies) ----------------------------------------------------

def driver_holder(kd, d):
    """(declaration type, how it is passed) for a parameter holder in the driver."""
    if kd.kind in ("basic", "enum"):
        t = kd.cxx if kd.kind == "basic" else "::" + kd.cxx
        return t, "%s"
    if kd.kind == "string":
        return "CORBA::String_var", {IN: "%s.in()", OUT: "%s.out()", INOUT: "%s.inout()"}[d]
    if kd.kind == "objref":
        return "::%s_var" % kd.cxx, {IN: "%s.in()", OUT: "%s.out()", INOUT: "%s.inout()"}[d]
    if kd.kind == "array" and d == OUT and kd.var:
        raise Unsupported("out parameter of a variable-length array")
    t = "::" + kd.cxx
    if d == OUT and kd.var and kd.kind != "array":
        return "CORBA::IT_Cxx_T_var<%s>" % t, "%s.out()"
    return t, "%s"


def driver_op(iname, op):
    ps = op.parameters()
    lines = ['d.call("%s", [&]([[maybe_unused]] zw::Call& c) {' % op.identifier()]
    args, after = [], []
    for k, p in enumerate(ps):
        kd = classify(p.paramType())
        t, pas = driver_holder(kd, p.direction())
        v = "a%d" % k
        lines.append("  %s %s{};" % (t, v))
        if p.direction() != OUT:
            lines.append("  c.fill(%s, %d);" % (v, k))
        args.append(pas % v)
        if p.direction() != IN:
            if p.direction() == OUT and kd.var and kd.kind not in ("array", "string", "objref"):
                after.append('  c.check_ptr("%s", %s.ptr(), %d);' % (p.identifier(), v, k))
            else:
                after.append('  c.check("%s", %s, %d);' % (p.identifier(), v, k))
    call = "o->%s(%s)" % (zd.ident(op.identifier()), ", ".join(args))
    rt = op.returnType()
    n = len(ps)
    if rt.kind() == idltype.tk_void:
        lines.append("  %s;" % call)
    else:
        kd = classify(rt)
        if kd.kind == "string":
            lines.append("  CORBA::String_var r = %s;" % call)
            after.append('  c.check("result", r, %d);' % n)
        elif kd.kind == "objref":
            lines.append("  ::%s_var r = %s;" % (kd.cxx, call))
            after.append('  c.check("result", r, %d);' % n)
        elif kd.kind == "array":
            lines.append("  CORBA::IT_Cxx_Array_var<::%s> r(%s);" % (kd.cxx, call))
            after.append('  c.check_ptr("result", reinterpret_cast<::%s*>(r.ptr()), %d);' % (kd.cxx, n))
        elif kd.var:
            lines.append("  CORBA::IT_Cxx_T_var<::%s> r(%s);" % (kd.cxx, call))
            after.append('  c.check_ptr("result", r.ptr(), %d);' % n)
        else:
            t = kd.cxx if kd.kind == "basic" else "::" + kd.cxx
            lines.append("  %s r = %s;" % (t, call))
            after.append('  c.check("result", r, %d);' % n)
    lines += after
    lines.append("}, %s);" % ("true" if op.oneway() else "false"))
    return lines


def driver_source(f, incs):
    out = ["// Generated from %s by tools/idlmirror/zpwire.py. Do not edit." % f.main]
    targets = [i for i in f.interfaces if own_operations(i)]
    edges = edge_registrations(f, True)
    if not targets and not edges:
        return "\n".join(out) + "\n"
    out += ['#include "zw_driver.h"']
    out += ['#include "%s_wt.hh"' % i for i in incs]
    out.append("")
    out += edges
    for itf in targets:
        iname = "::".join(itf.scopedName())
        out.append("static void zw_drive_%s(zw::Driver& d) {" % zd.flat(itf))
        out.append("  ::%s_var o = d.target<::%s>();" % (zd.scoped(itf), zd.scoped(itf)))
        for op in own_operations(itf):
            out += ["  " + l for l in driver_op(iname, op)]
        out.append("}")
        out.append("")
        out.append('static zw::DriverRegistration zw_reg_%s("%s", %d, &zw_drive_%s);'
                   % (zd.flat(itf), iname, len(own_operations(itf)), zd.flat(itf)))
    out.append("")
    return "\n".join(out)


# ---- entry ------------------------------------------------------------------------------

def generate(tree):
    f = File(tree)
    incs = unit_includes(f)
    return {
        f.stem + "_wt.hh": traits_header(f),
        f.stem + "_mirror.hh": mirror_header(f),
        f.stem + "_mirror.cc": mirror_source(f, incs),
        f.stem + "_drive.cc": driver_source(f, incs),
    }


def run(tree, args):
    opts = dict(a.split("=", 1) if "=" in a else (a, "") for a in args)
    outdir = opts.get("out")
    if not outdir:
        sys.stderr.write("zpwire: -Wbout=<output directory> is required\n")
        sys.exit(1)
    try:
        files = generate(tree)
    except Unsupported as e:
        sys.stderr.write("zpwire: %s: not supported by the wire suite: %s\n" % (tree.file(), e))
        sys.exit(1)
    write(files, outdir)
