# -*- python -*-
"""omniidl back end: default servants for omniORB-built peers.

For every interface defined in the main IDL file this writes a class
`<Scoped_Name>_default` deriving from omniORB's skeleton, whose every operation raises
CORBA::NO_IMPLEMENT. The stand-in server and the test peers derive from these and
override only what they serve, so a peer stays compilable as the API grows.

Usage: omniidl -p tools/idlmirror -bzpdefaults -Wbh=<out.hh> -Wbinc=<stub.hh> file.idl
       omniidl -p tools/idlmirror -bzpdefaults -Wbout=<dir> files.idl...
-Wbout writes <stem>_defaults.hh into <dir> for each file, including omniORB's <stem>.hh.
"""
import os
import sys

from omniidl import idlast, idltype

# Our back ends share one way of writing their output.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idlgen"))
from zpcxx.output import write_changed  # noqa: E402

BASIC = {
    idltype.tk_short: "CORBA::Short", idltype.tk_long: "CORBA::Long",
    idltype.tk_ushort: "CORBA::UShort", idltype.tk_ulong: "CORBA::ULong",
    idltype.tk_float: "CORBA::Float", idltype.tk_double: "CORBA::Double",
    idltype.tk_boolean: "CORBA::Boolean", idltype.tk_char: "CORBA::Char",
    idltype.tk_octet: "CORBA::Octet", idltype.tk_longlong: "CORBA::LongLong",
    idltype.tk_ulonglong: "CORBA::ULongLong", idltype.tk_wchar: "CORBA::WChar",
}

CXX_KEYWORDS = {
    "and", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch", "char",
    "class", "compl", "const", "continue", "default", "delete", "do", "double", "else",
    "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "not", "operator", "or",
    "private", "protected", "public", "register", "return", "short", "signed", "sizeof",
    "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef",
    "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "while", "xor",
}


def ident(name):
    return "_cxx_" + name if name in CXX_KEYWORDS else name


def scoped(decl):
    return "::".join(ident(n) for n in decl.scopedName())


def flat(decl):
    return "_".join(decl.scopedName())


def is_variable(t):
    """Whether a type is variable-length in the C++ mapping."""
    t = t.unalias()
    k = t.kind()
    if k in BASIC or k == idltype.tk_enum:
        return False
    if k in (idltype.tk_string, idltype.tk_any, idltype.tk_objref, idltype.tk_sequence,
             idltype.tk_TypeCode, idltype.tk_wstring):
        return True
    if k == idltype.tk_struct:
        return any(is_variable(m.memberType()) for m in t.decl().members())
    if k == idltype.tk_union:
        return any(is_variable(c.caseType()) for c in t.decl().cases())
    if k == idltype.tk_array:
        return False
    return True


def named(t):
    """The C++ name that stands for a declared type: aliases of declared types are
    followed to the declaration, aliases of anonymous sequences and arrays keep their
    own name (that is where the class is generated)."""
    while t.kind() == idltype.tk_alias:
        if t.decl().sizes():
            break
        target = t.decl().alias().aliasType()
        if isinstance(target, idltype.Declared) or target.kind() in BASIC \
                or target.kind() in (idltype.tk_string, idltype.tk_any):
            t = target
            continue
        break
    return t


def is_array_alias(t):
    if t.kind() != idltype.tk_alias:
        return False
    return bool(t.decl().sizes())


def param_type(t, direction):
    """C++ parameter type for mode 'in', 'out', 'inout' or 'ret'."""
    t = named(t)
    k = t.kind()
    if k in BASIC:
        base = BASIC[k]
        return {"in": base, "out": base + "_out", "inout": base + "&", "ret": base}[direction]
    if k == idltype.tk_string:
        return {"in": "const char*", "out": "CORBA::String_out", "inout": "char*&",
                "ret": "char*"}[direction]
    if k == idltype.tk_any:
        return {"in": "const CORBA::Any&", "out": "CORBA::Any_out", "inout": "CORBA::Any&",
                "ret": "CORBA::Any*"}[direction]
    if k == idltype.tk_void:
        return "void"
    if k == idltype.tk_objref:
        if t.decl() is None or t.scopedName() == ["CORBA", "Object"]:
            name = "CORBA::Object"
        else:
            name = scoped(t.decl())
        return {"in": name + "_ptr", "out": name + "_out", "inout": name + "_ptr&",
                "ret": name + "_ptr"}[direction]
    name = scoped(t.decl())
    if k == idltype.tk_enum:
        return {"in": name, "out": name + "_out", "inout": name + "&", "ret": name}[direction]
    if k == idltype.tk_alias and is_array_alias(t):
        return {"in": "const " + name, "out": name + "_out", "inout": name,
                "ret": name + "_slice*"}[direction]
    # struct, union, sequence alias
    var = is_variable(t)
    return {"in": "const " + name + "&", "out": name + "_out", "inout": name + "&",
            "ret": name + ("*" if var or k == idltype.tk_alias else "")}[direction]


def operations(interface):
    """(name, return C++, [param C++]) for the operations and attributes it declares."""
    out = []
    for c in interface.callables():
        if isinstance(c, idlast.Operation):
            params = []
            for p in c.parameters():
                mode = {0: "in", 1: "out", 2: "inout"}[p.direction()]
                params.append(param_type(p.paramType(), mode) + " " + ident(p.identifier()))
            out.append((ident(c.identifier()), param_type(c.returnType(), "ret"), params))
        elif isinstance(c, idlast.Attribute):
            for name in c.identifiers():
                out.append((ident(name), param_type(c.attrType(), "ret"), []))
                if not c.readonly():
                    out.append((ident(name), "void", [param_type(c.attrType(), "in") + " v"]))
    return out


class Collector:
    def __init__(self):
        self.interfaces = []

    def walk(self, decls):
        for d in decls:
            if isinstance(d, idlast.Module):
                self.walk(d.definitions())
            elif isinstance(d, idlast.Interface) and d.mainFile() and not d.local() \
                    and not d.abstract():
                self.interfaces.append(d)


def skeleton(decl):
    names = decl.scopedName()
    if len(names) == 1:
        return "POA_" + ident(names[0])
    return "POA_" + "::".join(ident(n) for n in names)


def run(tree, args):
    opts = dict(a.split("=", 1) if "=" in a else (a, "") for a in args)
    base = os.path.splitext(os.path.basename(tree.file()))[0]
    if "out" in opts:
        out_path = os.path.join(opts["out"], base + "_defaults.hh")
        stub = base + ".hh"
    else:
        out_path = opts.get("h")
        stub = opts.get("inc")
    if not out_path or not stub:
        sys.stderr.write("zpdefaults: -Wbout=<dir>, or -Wbh=<output header> and -Wbinc=<stub header>, "
                         "are required\n")
        sys.exit(1)
    collector = Collector()
    collector.walk(tree.declarations())
    guard = "ZP_DEFAULTS_" + "".join(c if c.isalnum() else "_" for c in base).upper() + "_HH"
    lines = ["// Generated by tools/idlmirror/zpdefaults.py from " + os.path.basename(tree.file()),
             "#ifndef " + guard, "#define " + guard, '#include "' + stub + '"']
    # Base interfaces declared in other files bring their own default classes.
    main = os.path.basename(tree.file())
    deps = set()
    for itf in collector.interfaces:
        for b in itf.inherits():
            f = os.path.basename(b.fullDecl().file())
            if f != main:
                deps.add(os.path.splitext(f)[0] + "_defaults.hh")
    for inc in sorted(deps):
        lines.append('#include "' + inc + '"')
    lines.append("")
    for itf in collector.interfaces:
        bases = ["public virtual " + skeleton(itf)]
        bases += ["public virtual " + flat(b.fullDecl()) + "_default" for b in itf.inherits()]
        lines.append("class " + flat(itf) + "_default : " + ", ".join(bases) + " {")
        lines.append(" public:")
        for name, ret, params in operations(itf):
            lines.append("  %s %s(%s) override { throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO); }"
                         % (ret, name, ", ".join(params)))
        lines.append("};")
        lines.append("")
    lines.append("#endif")
    write_changed({os.path.basename(out_path): "\n".join(lines) + "\n"},
                  os.path.dirname(os.path.abspath(out_path)))
