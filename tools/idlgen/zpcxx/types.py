"""What each IDL type becomes in C++: its name, whether it is of variable length, its type
code, the marshalling class a proxy builds for it, how it sits in a struct, and how it is
passed in each parameter mode.

Every other module asks this one; no other module looks at idltype kinds.
"""

from omniidl import idlast, idltype

from . import names
from .errors import BackendError

BASIC = {
    idltype.tk_short: ("CORBA::Short", "short", "Short"),
    idltype.tk_long: ("CORBA::Long", "long", "Long"),
    idltype.tk_ushort: ("CORBA::UShort", "ushort", "UShort"),
    idltype.tk_ulong: ("CORBA::ULong", "ulong", "ULong"),
    idltype.tk_float: ("CORBA::Float", "float", "Float"),
    idltype.tk_double: ("CORBA::Double", "double", "Double"),
    idltype.tk_boolean: ("CORBA::Boolean", "boolean", "Boolean"),
    idltype.tk_char: ("CORBA::Char", "char", "Char"),
    idltype.tk_octet: ("CORBA::Octet", "octet", "Octet"),
    idltype.tk_longlong: ("CORBA::LongLong", "longlong", "LongLong"),
    idltype.tk_ulonglong: ("CORBA::ULongLong", "ulonglong", "ULongLong"),
}

# kinds
K_BASIC, K_ENUM, K_STRING, K_STRUCT, K_UNION, K_SEQ, K_ARRAY, K_OBJREF, K_ANY, K_EXCEPT = (
    "basic", "enum", "string", "struct", "union", "sequence", "array", "objref", "any", "except")


class TypeInfo:
    """One IDL type as generated code uses it.

    cxx      the C++ type (arrays: the array type)
    member   the C++ type of a struct member, branch or element of this type
    var      variable length (passed by pointer when out or returned)
    tc       C++ constant expression for its TypeCode_ptr
    stream   marshalling class for a parameter or result of this type
    slice    arrays: the slice type
    """

    def __init__(self, kind, cxx, member, var, tc, stream, slice=None, out=None, ptr=None, var_holder=None):
        self.kind = kind
        self.cxx = cxx
        self.member = member
        self.var = var
        self.tc = tc
        self.stream = stream
        self.slice = slice
        self.out = out
        self.ptr = ptr
        self.var_holder = var_holder


class AnonymousTypeCodes:
    """Type codes of anonymous sequences and arrays, emitted with internal linkage into the
    unit that needs them."""

    def __init__(self, unit=""):
        self.defs = []
        self._by_key = {}
        # The unit's name keeps these distinct when several generated units are compiled as one.
        self._prefix = "_it_tca_%s_" % unit if unit else "_it_tca_"

    def get(self, kind, length, content_tc):
        key = (kind, length, content_tc)
        if key not in self._by_key:
            name = "%s%d" % (self._prefix, len(self.defs))
            self.defs.append("static constexpr CORBA::TypeCode %s{CORBA::%s, %d, %s};" % (name, kind, length, content_tc))
            self._by_key[key] = "&" + name
        return self._by_key[key]


def _declared_info(decl, anon):
    sn = decl.scopedName()
    q = names.qualified(sn)
    tcp = names.tc_ptr(sn)
    stream = names.related(sn, prefix="IT_Gen_", suffix="Streamable")
    if isinstance(decl, (idlast.Interface, idlast.Forward)):
        return TypeInfo(K_OBJREF, q, names.related(sn, "_mgr"), True, tcp, stream,
                        out=names.related(sn, "_out"), ptr=names.related(sn, "_ptr"),
                        var_holder=names.related(sn, "_var"))
    if isinstance(decl, idlast.Enum):
        return TypeInfo(K_ENUM, q, q, False, tcp, stream)
    if isinstance(decl, idlast.Struct):
        return TypeInfo(K_STRUCT, q, q, is_variable_struct(decl), tcp, stream,
                        out=names.related(sn, "_out"), var_holder=names.related(sn, "_var"))
    if isinstance(decl, idlast.Union):
        return TypeInfo(K_UNION, q, q, is_variable_union(decl), tcp, stream,
                        out=names.related(sn, "_out"), var_holder=names.related(sn, "_var"))
    if isinstance(decl, idlast.Exception):
        return TypeInfo(K_EXCEPT, q, q, True, tcp, None)
    if isinstance(decl, idlast.Declarator):
        return _typedef_info(decl, anon)
    if isinstance(decl, (idlast.StructForward, idlast.UnionForward)):
        raise BackendError(decl, "forward-declared struct or union '%s' is not supported" % decl.identifier())
    raise BackendError(decl, "type '%s' is not supported" % "::".join(sn))


def _typedef_info(decl, anon):
    """A typedef declarator: a sequence class, an array, or an alias of another type."""
    sn = decl.scopedName()
    q = names.qualified(sn)
    tcp = names.tc_ptr(sn)
    stream = names.related(sn, prefix="IT_Gen_", suffix="Streamable")
    target = decl.alias().aliasType()
    if decl.sizes():
        elem = info(target, anon)
        var = elem.var
        return TypeInfo(K_ARRAY, q, q, var, tcp, stream, slice=names.related(sn, "_slice"),
                        var_holder=names.related(sn, "_var"))
    if isinstance(target, idltype.Sequence):
        return TypeInfo(K_SEQ, q, q, True, tcp, stream, out=names.related(sn, "_out"),
                        var_holder=names.related(sn, "_var"))
    base = info(target, anon)
    if base.kind in (K_BASIC, K_STRING):
        # An alias of a basic type travels as the basic type.
        return TypeInfo(base.kind, q, base.member if base.kind == K_STRING else q, base.var,
                        tcp, base.stream)
    if base.kind == K_ARRAY:
        return TypeInfo(K_ARRAY, q, q, base.var, tcp, stream, slice=names.related(sn, "_slice"),
                        var_holder=names.related(sn, "_var"))
    if base.kind == K_OBJREF:
        return TypeInfo(K_OBJREF, base.cxx, base.member, True, tcp, stream, out=base.out, ptr=base.ptr,
                        var_holder=base.var_holder)
    if base.kind == K_ANY:
        return TypeInfo(K_ANY, q, q, True, tcp, stream, out=names.related(sn, "_out"),
                        var_holder=names.related(sn, "_var"))
    return TypeInfo(base.kind, q, q, base.var, tcp, stream, out=names.related(sn, "_out"),
                    var_holder=names.related(sn, "_var"))


def info(t, anon):
    k = t.kind()
    if k in BASIC:
        cxx, _, cls = BASIC[k]
        return TypeInfo(K_BASIC, cxx, cxx, False, "CORBA::_tc_%s" % BASIC[k][1],
                        "CORBA::IT_Cxx_%sStreamable" % cls)
    if k == idltype.tk_string:
        if t.bound():
            raise BackendError(None, "bounded strings are not supported")
        return TypeInfo(K_STRING, "char*", "CORBA::IT_Cxx_String_mgr", True, "CORBA::_tc_string",
                        "CORBA::IT_Cxx_StringStreamable")
    if k == idltype.tk_any:
        return TypeInfo(K_ANY, "CORBA::Any", "CORBA::Any", True, "CORBA::_tc_any", "CORBA::IT_Cxx_AnyStreamable",
                        out="CORBA::IT_Cxx_T_out<CORBA::Any>", var_holder="CORBA::IT_Cxx_T_var<CORBA::Any>")
    if k == idltype.tk_objref and not isinstance(t, idltype.Declared):
        pass
    if isinstance(t, idltype.Sequence):
        elem = info(t.seqType(), anon)
        cxx = "CORBA::IT_Cxx_Seq<%s, %d>" % (elem.member, t.bound())
        tc = anon.get("tk_sequence", t.bound(), elem.tc)
        return TypeInfo(K_SEQ, cxx, cxx, True, tc,
                        "CORBA::IT_Cxx_ValueStreamable<%s, %s>" % (cxx, tc))
    if isinstance(t, idltype.Declared):
        d = t.decl()
        if isinstance(d, (idlast.Interface, idlast.Forward)) and d.scopedName() == ["CORBA", "Object"]:
            return _object_info()
        if k == idltype.tk_objref and d.scopedName() == ["CORBA", "Object"]:
            return _object_info()
        return _declared_info(d, anon)
    if k == idltype.tk_objref:
        return _object_info()
    raise BackendError(None, "IDL type kind %d is not supported" % k)


def _object_info():
    return TypeInfo(K_OBJREF, "CORBA::Object", "CORBA::IT_Cxx_ObjRef_var<CORBA::Object>", True,
                    "CORBA::_tc_Object", "CORBA::IT_Cxx_ObjRefStreamable<CORBA::Object, &CORBA::IT_tc_Object_v>",
                    out="CORBA::IT_Cxx_ObjRef_out<CORBA::Object>", ptr="CORBA::Object_ptr",
                    var_holder="CORBA::IT_Cxx_ObjRef_var<CORBA::Object>")


def array_member(t, sizes, anon):
    """A struct member or typedef declared with array sizes: (C++ element type, dims, tc)."""
    elem = info(t, anon)
    tc = elem.tc
    for n in reversed(sizes):
        tc = anon.get("tk_array", n, tc)
    return elem.member, "".join("[%d]" % n for n in sizes), tc


def is_variable_struct(decl):
    for m in decl.members():
        if _member_is_variable(m.memberType()):
            return True
    return False


def is_variable_union(decl):
    for c in decl.cases():
        if _member_is_variable(c.caseType()):
            return True
    return False


def _member_is_variable(t):
    k = t.kind()
    if k in BASIC:
        return False
    if k in (idltype.tk_string, idltype.tk_any, idltype.tk_objref, idltype.tk_sequence):
        return True
    if isinstance(t, idltype.Declared):
        d = t.decl()
        if isinstance(d, idlast.Enum):
            return False
        if isinstance(d, idlast.Struct):
            return is_variable_struct(d)
        if isinstance(d, idlast.Union):
            return is_variable_union(d)
        if isinstance(d, idlast.Declarator):
            return _member_is_variable(d.alias().aliasType())
        if isinstance(d, (idlast.Interface, idlast.Forward)):
            return True
    return True


# ---- parameter passing -----------------------------------------------------------------

class Param:
    """How one parameter is declared and marshalled in a proxy method."""

    def __init__(self, decl, pre, stream):
        self.decl = decl      # C++ parameter declaration
        self.pre = pre        # statement run before the call (or "")
        self.stream = stream  # statement that builds the marshalling object


def param(ti, mode, name, var_name, where):
    """mode: 0 in, 1 out, 2 inout (omniidl's numbering)."""
    k = ti.kind
    s = ti.stream
    if s is None:
        raise BackendError(where, "a %s cannot be passed as a parameter" % k)
    if k in (K_BASIC, K_ENUM):
        d = "%s %s" % (ti.cxx, name) if mode == 0 else "%s& %s" % (ti.cxx, name)
        return Param(d, "", "%s %s(&%s);" % (s, var_name, name))
    if k == K_STRING:
        if mode == 0:
            return Param("const char* %s" % name, "", "%s %s(&%s);" % (s, var_name, name))
        pre = "%s = nullptr;" % name if mode == 1 else ""
        return Param("char*& %s" % name, pre, "%s %s(&%s);" % (s, var_name, name))
    if k == K_OBJREF:
        if mode == 0:
            return Param("%s %s" % (ti.ptr, name), "", "%s %s(&%s);" % (s, var_name, name))
        if mode == 1:
            return Param("%s %s" % (ti.out, name), "", "%s %s(&%s.ptr());" % (s, var_name, name))
        return Param("%s& %s" % (ti.ptr, name), "", "%s %s(&%s);" % (s, var_name, name))
    if k == K_ARRAY:
        if mode == 0:
            return Param("const %s %s" % (ti.cxx, name), "", "%s %s(%s);" % (s, var_name, name))
        if mode == 1 and ti.var:
            return Param("%s*& %s" % (ti.slice, name), "%s = nullptr;" % name, "%s %s(&%s);" % (s, var_name, name))
        return Param("%s %s" % (ti.cxx, name), "", "%s %s(%s);" % (s, var_name, name))
    # struct, union, sequence, any
    if mode == 0:
        return Param("const %s& %s" % (ti.cxx, name), "", "%s %s(&%s);" % (s, var_name, name))
    if mode == 1 and ti.var:
        return Param("%s %s" % (ti.out, name), "", "%s %s(&%s.ptr());" % (s, var_name, name))
    return Param("%s& %s" % (ti.cxx, name), "", "%s %s(&%s);" % (s, var_name, name))


class Result:
    def __init__(self, ret, local, stream, value):
        self.ret = ret        # C++ return type
        self.local = local    # declaration of the local result holder
        self.stream = stream  # marshalling object over it
        self.value = value    # expression returned


def result(ti, where):
    if ti is None:
        return Result("void", "", "", "")
    k = ti.kind
    s = ti.stream
    if s is None:
        raise BackendError(where, "a %s cannot be a result" % k)
    if k in (K_BASIC, K_ENUM):
        return Result(ti.cxx, "%s _it_r{};" % ti.cxx, "%s _it_rs(&_it_r);" % s, "_it_r")
    if k == K_STRING:
        return Result("char*", "CORBA::String_var _it_r;", "%s _it_rs(&_it_r.out());" % s, "_it_r._retn()")
    if k == K_OBJREF:
        return Result(ti.ptr, "%s _it_r;" % ti.var_holder, "%s _it_rs(&_it_r.out());" % s, "_it_r._retn()")
    if k == K_ARRAY:
        return Result("%s*" % ti.slice, "CORBA::IT_Cxx_Array_var<%s> _it_r;" % ti.cxx,
                      "%s _it_rs(&_it_r.out());" % s, "_it_r._retn()")
    if not ti.var:
        return Result(ti.cxx, "%s _it_r{};" % ti.cxx, "%s _it_rs(&_it_r);" % s, "_it_r")
    return Result("%s*" % ti.cxx, "CORBA::IT_Cxx_T_var<%s> _it_r;" % ti.cxx,
                  "%s _it_rs(&_it_r.out());" % s, "_it_r._retn()")
