"""IDL structs and exceptions: plain C++ structs whose members are value-initialised, their
type codes, and one IT_Cxx_Marshal specialisation each (the members in declaration order
through one shared fold)."""

from omniidl import idltype

from . import names, typecode, types
from .template import fill

_STRUCT = """struct $name$ {
$members$
};
$holders$$tc$typedef CORBA::IT_Cxx_ValueStreamable<$name$, &$obj$> IT_Gen_$name$Streamable;

"""

_VAR_HOLDERS = """typedef CORBA::IT_Cxx_T_var<$name$> $name$_var;
typedef CORBA::IT_Cxx_T_out<$name$> $name$_out;
"""

_FIX_HOLDERS = """typedef CORBA::IT_Cxx_T_var<$name$> $name$_var;
typedef $name$& $name$_out;
"""

_MARSHAL = """namespace CORBA {
template <> struct IT_Cxx_Marshal<$q$> : IT_Cxx_StructRun<$q$, $types$> {
  static constexpr ULong min_wire = IT_Cxx_min_wire_of<$types$>;
  static void read(IT_InStream& in, $q$& v) { IT_Cxx_read_members(in$reads$); }
  static void write(IT_OutStream& out, const $q$& v) { IT_Cxx_write_members(out$writes$); }
};
}  // namespace CORBA

"""

_EXCEPTION = """class $name$ : public CORBA::UserException {
 public:
$members$
  static constexpr const char* _it_rep_id = "$repo$";
  $name$() = default;$ctor$
  const char* _name() const override { return "$idlname$"; }
  const char* _rep_id() const override { return _it_rep_id; }
  [[noreturn]] void _raise() const override { throw *this; }
  CORBA::Exception* _clone() const override { return new $name$(*this); }
  void _it_write(CORBA::IT_OutStream& out) const override { $write$ }
  void _it_read(CORBA::IT_InStream& in) override { $read$ }
  static CORBA::UserException* _it_create() { return new $name$; }
  static const $name$* _downcast(const CORBA::Exception* e) { return dynamic_cast<const $name$*>(e); }
};
$tc$
"""


def member_list(em, decl):
    """[(name, C++ type, array dims, tc)] in declaration order."""
    out = []
    for m in decl.members():
        for d in m.declarators():
            if d.sizes():
                elem, dims, tc = types.array_member(m.memberType(), d.sizes(), em.anon)
                out.append((d.identifier(), elem, dims, tc))
            else:
                ti = em.info(m.memberType(), m)
                out.append((d.identifier(), ti.member, "", ti.tc))
    return out


def _member_decls(members, indent="  "):
    return "\n".join("%s%s %s%s{};" % (indent, t, names.cxx_id(n), dims) for n, t, dims, _ in members)


def _marshal(q, members):
    types_ = ", ".join(t + dims for _, t, dims, _ in members)
    acc = "".join(", v.%s" % names.cxx_id(n) for n, _, _, _ in members)
    return fill(_MARSHAL, q=q, types=types_, reads=acc, writes=acc)


def emit_struct(em, decl, nested):
    sn = decl.scopedName()
    name = names.cxx_id(decl.identifier())
    members = member_list(em, decl)
    holders = fill(_VAR_HOLDERS if types.is_variable_struct(decl) else _FIX_HOLDERS, name=name)
    em.hdr.append(fill(_STRUCT, name=name, members=_member_decls(members), holders=holders,
                       tc=typecode.declare(em, decl, nested), obj=names.tco_local(sn)))
    em.trailer.append(_marshal(names.qualified(sn), members))
    table = typecode.members_table(em, decl, [(n, tc, 0) for n, _, _, tc in members])
    typecode.define(em, decl, "tk_struct", table, len(members))


def emit_exception(em, decl, nested):
    sn = decl.scopedName()
    name = names.cxx_id(decl.identifier())
    members = member_list(em, decl)
    acc = "".join(", %s" % names.cxx_id(n) for n, _, _, _ in members)
    ctor = ""
    if members and not any(dims for _, _, dims, _ in members):
        params = ", ".join(("const char* _it_%s" if t == "CORBA::IT_Cxx_String_mgr" else "const %s& _it_%%s" % t)
                           % names.cxx_id(n) for n, t, _, _ in members)
        inits = ", ".join("%s(_it_%s)" % (names.cxx_id(n), names.cxx_id(n)) for n, _, _, _ in members)
        ctor = "\n  %s(%s) : %s {}" % (name, params, inits)
    em.hdr.append(fill(_EXCEPTION, name=name, members=_member_decls(members), repo=decl.repoId(),
                       ctor=ctor, idlname=decl.identifier(),
                       write="CORBA::IT_Cxx_write_members(out%s);" % acc if members else "(void)out;",
                       read="CORBA::IT_Cxx_read_members(in%s);" % acc if members else "(void)in;",
                       tc=typecode.declare(em, decl, nested)))
    table = typecode.members_table(em, decl, [(n, tc, 0) for n, _, _, tc in members])
    typecode.define(em, decl, "tk_except", table, len(members))
