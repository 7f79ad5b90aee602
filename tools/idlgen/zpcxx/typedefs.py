"""IDL typedefs: a sequence class for a named sequence (over CORBA::IT_Cxx_Seq), an array
type with its slice and helpers, or a C++ alias of another type. Each named typedef has an
alias type code; sequences and arrays also have the anonymous type code it names."""

from omniidl import idltype

from . import names, typecode, types
from .template import fill

_SEQUENCE = """class $name$ : public CORBA::IT_Cxx_Seq<$elem$, $bound$> {
 public:
  using IT_Cxx_Seq::IT_Cxx_Seq;
};
typedef CORBA::IT_Cxx_T_var<$name$> $name$_var;
typedef CORBA::IT_Cxx_T_out<$name$> $name$_out;
$tc$typedef CORBA::IT_Cxx_ValueStreamable<$name$, &$obj$> IT_Gen_$name$Streamable;

"""

_ARRAY = """typedef $elem$ $name$$dims$;
typedef $elem$ $name$_slice$slicedims$;
typedef CORBA::IT_Cxx_Array_var<$name$> $name$_var;
$static$inline $name$_slice* $name$_alloc() { return CORBA::IT_Cxx_array_alloc<$name$>(); }
$static$inline void $name$_free($name$_slice* p) { CORBA::IT_Cxx_array_free<$name$>(p); }
$static$inline $name$_slice* $name$_dup(const $name$_slice* p) { return CORBA::IT_Cxx_array_dup<$name$>(p); }
$static$inline void $name$_copy($name$_slice* to, const $name$_slice* from) { CORBA::IT_Cxx_array_copy<$name$>(to, from); }
$tc$typedef CORBA::IT_Cxx_ArrayStreamable<$name$, &$obj$> IT_Gen_$name$Streamable;

"""


def emit(em, typedef, nested):
    target = typedef.aliasType()
    for d in typedef.declarators():
        _emit_one(em, d, target, nested)


def _emit_one(em, d, target, nested):
    sn = d.scopedName()
    name = names.cxx_id(d.identifier())
    obj = names.tco_local(sn)
    tc = typecode.declare(em, d, nested)
    static = "static " if nested else ""
    if d.sizes():
        elem, dims, content = types.array_member(target, d.sizes(), em.anon)
        slicedims = "".join("[%d]" % n for n in d.sizes()[1:])
        em.hdr.append(fill(_ARRAY, elem=elem, name=name, dims=dims, slicedims=slicedims, static=static, tc=tc, obj=obj))
        typecode.define(em, d, "tk_alias", content)
        return
    if isinstance(target, idltype.Sequence):
        elem = em.info(target.seqType(), d)
        seq_tc = em.anon.get("tk_sequence", target.bound(), elem.tc)
        em.hdr.append(fill(_SEQUENCE, name=name, elem=elem.member, bound=target.bound(), tc=tc, obj=obj))
        typecode.define(em, d, "tk_alias", seq_tc)
        return
    base = em.info(target, d)
    em.hdr.append(_alias(name, base, tc, obj, static))
    typecode.define(em, d, "tk_alias", base.tc)


def _alias(name, base, tc, obj, static):
    k = base.kind
    if k == types.K_BASIC:
        return "typedef %s %s;\ntypedef %s& %s_out;\n%s\n" % (base.cxx, name, name, name, tc)
    if k == types.K_STRING:
        return "typedef char* %s;\ntypedef CORBA::String_var %s_var;\n%s\n" % (name, name, tc)
    if k == types.K_OBJREF:
        cls = base.cxx
        return ("typedef %s %s;\ntypedef %s %s_ptr;\ntypedef %s %s_var;\ntypedef %s %s_out;\ntypedef %s %s_mgr;\n%s"
                "typedef CORBA::IT_Cxx_ObjRefStreamable<%s, &%s> IT_Gen_%sStreamable;\n\n"
                % (cls, name, base.ptr, name, base.var_holder, name, base.out, name, base.member, name, tc,
                   cls, obj, name))
    if k == types.K_ARRAY:
        return ("typedef %s %s;\ntypedef %s %s_slice;\ntypedef %s %s_var;\n%s"
                "typedef CORBA::IT_Cxx_ArrayStreamable<%s, &%s> IT_Gen_%sStreamable;\n\n"
                % (base.cxx, name, base.slice, name, base.var_holder, name, tc, name, obj, name))
    if k == types.K_ENUM:
        return ("typedef %s %s;\ntypedef %s& %s_out;\n%stypedef CORBA::IT_Cxx_ValueStreamable<%s, &%s> IT_Gen_%sStreamable;\n\n"
                % (base.cxx, name, name, name, tc, name, obj, name))
    out = "typedef %s %s;\ntypedef %s %s_var;\n" % (base.cxx, name, base.var_holder, name)
    if base.var:
        out += "typedef %s %s_out;\n" % (base.out, name)
    else:
        out += "typedef %s& %s_out;\n" % (name, name)
    return out + "%stypedef CORBA::IT_Cxx_ValueStreamable<%s, &%s> IT_Gen_%sStreamable;\n\n" % (tc, name, obj, name)
