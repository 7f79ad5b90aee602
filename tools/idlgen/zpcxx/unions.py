"""IDL unions: a class over CORBA::IT_Cxx_Union (discriminator plus at most one active
branch), its type code with one entry per label, and per-branch accessors.

A never-set union takes a discriminator that selects no branch when the discriminator type
has such a value; otherwise the lowest value of a boolean or enum discriminator (FALSE, the
first enumerator) or, for other kinds, the first branch's label. The selected branch's
value-initialised value is then what gets written. Either way the bytes on the wire are well
formed."""

from omniidl import idlast, idltype

from . import names, typecode, types
from .errors import BackendError
from .template import fill

_UNION = """class $name$ : public CORBA::IT_Cxx_Union<$name$, $disc$$alts$> {
 public:
  $name$() = default;
  static int _it_branch($disc$ d) {
    switch (static_cast<CORBA::LongLong>(d)) {
$cases$
    }
  }
  static $disc$ _it_default_disc() { return static_cast<$disc$>($default$); }

$accessors$
};
$holders$$tc$typedef CORBA::IT_Cxx_ValueStreamable<$name$, &$obj$> IT_Gen_$name$Streamable;

"""

_VAR_HOLDERS = """typedef CORBA::IT_Cxx_T_var<$name$> $name$_var;
typedef CORBA::IT_Cxx_T_out<$name$> $name$_out;
"""

_FIX_HOLDERS = """typedef CORBA::IT_Cxx_T_var<$name$> $name$_var;
typedef $name$& $name$_out;
"""

_ACC_VALUE = """  $t$ $b$() const { return _it_get<$i$>(); }
  void $b$($t$ v) { _it_set<$i$>(v, static_cast<$disc$>($label$)); }
"""

_ACC_STRING = """  const char* $b$() const { return _it_get<$i$>().in(); }
  void $b$(const char* v) { _it_set<$i$>(CORBA::IT_Cxx_String_mgr(v), static_cast<$disc$>($label$)); }
  void $b$(char* v) {
    CORBA::IT_Cxx_String_mgr m;
    m = v;
    _it_set<$i$>(std::move(m), static_cast<$disc$>($label$));
  }
  void $b$(const CORBA::String_var& v) { $b$(v.in()); }
"""

_ACC_OBJREF = """  $ptr$ $b$() const { return _it_get<$i$>().in(); }
  void $b$($ptr$ v) {
    $mgr$ m(v);
    _it_set<$i$>(m, static_cast<$disc$>($label$));
    m._retn();
  }
"""

_ACC_REF = """  const $t$& $b$() const { return _it_get<$i$>(); }
  $t$& $b$() { return _it_get<$i$>(); }
  void $b$(const $t$& v) { _it_set<$i$>(v, static_cast<$disc$>($label$)); }
"""


def _label_value(label, disc_kind):
    v = label.value()
    if isinstance(v, idlast.Enumerator):
        return v.value()
    if isinstance(v, bool):
        return 1 if v else 0
    if isinstance(v, str):
        return ord(v)
    return int(v)


def _domain(decl, disc):
    """Legal discriminator values to pick a never-set value from (None: too many to list)."""
    st = decl.switchType()
    k = st.unalias().kind() if hasattr(st, "unalias") else st.kind()
    if k == idltype.tk_boolean:
        return [0, 1]
    if disc.kind == types.K_ENUM:
        d = st.unalias().decl() if hasattr(st, "unalias") else st.decl()
        return list(range(len(d.enumerators())))
    return None


def emit(em, decl, nested):
    sn = decl.scopedName()
    name = names.cxx_id(decl.identifier())
    disc = em.info(decl.switchType(), decl)
    if disc.kind not in (types.K_BASIC, types.K_ENUM) or disc.cxx in ("CORBA::Float", "CORBA::Double", "CORBA::Octet"):
        raise BackendError(decl, "union %s: discriminator type %s is not supported" % (decl.identifier(), disc.cxx))

    branches = []  # (name, TypeInfo, [labels], is_default)
    for c in decl.cases():
        d = c.declarator()
        if d.sizes():
            raise BackendError(decl, "union %s: array branch '%s' is not supported" % (decl.identifier(), d.identifier()))
        ti = em.info(c.caseType(), c)
        labels = [_label_value(l, disc.kind) for l in c.labels() if not l.default()]
        is_default = any(l.default() for l in c.labels())
        branches.append((d.identifier(), ti, labels, is_default))

    all_labels = [l for _, _, ls, _ in branches for l in ls]
    domain = _domain(decl, disc)
    free = None
    if domain is not None:
        free = next((v for v in domain if v not in all_labels), None)
    else:
        free = next(v for v in range(len(all_labels) + 1) if v not in all_labels)
    has_default = any(b[3] for b in branches)
    if free is not None and not has_default:
        never_set = free
    elif domain is not None and not has_default:
        # Every value is a label: the lowest one (FALSE, the first enumerator), as a plain
        # zero-initialised discriminator would be, whatever the order of the branches.
        never_set = domain[0]
    else:
        first = branches[0]
        never_set = first[2][0] if first[2] else (free if free is not None else 0)

    cases = []
    default_index = -1
    for i, (_, _, labels, is_default) in enumerate(branches):
        for l in labels:
            cases.append("      case %d:" % l)
        if labels:
            cases.append("        return %d;" % i)
        if is_default:
            default_index = i
    cases.append("      default:\n        return %d;" % default_index)

    accessors = []
    for i, (bname, ti, labels, is_default) in enumerate(branches):
        label = labels[0] if labels else (free if free is not None else 0)
        b = names.cxx_id(bname)
        if ti.kind in (types.K_BASIC, types.K_ENUM):
            accessors.append(fill(_ACC_VALUE, t=ti.cxx, b=b, i=i, disc=disc.cxx, label=label))
        elif ti.kind == types.K_STRING:
            accessors.append(fill(_ACC_STRING, b=b, i=i, disc=disc.cxx, label=label))
        elif ti.kind == types.K_OBJREF:
            accessors.append(fill(_ACC_OBJREF, ptr=ti.ptr, mgr=ti.member, b=b, i=i, disc=disc.cxx, label=label))
        else:
            accessors.append(fill(_ACC_REF, t=ti.cxx, b=b, i=i, disc=disc.cxx, label=label))

    holders = fill(_VAR_HOLDERS if types.is_variable_union(decl) else _FIX_HOLDERS, name=name)
    em.hdr.append(fill(_UNION, name=name, disc=disc.cxx, alts="".join(", " + ti.member for _, ti, _, _ in branches),
                       cases="\n".join(cases), default=never_set, accessors="".join(accessors),
                       holders=holders, tc=typecode.declare(em, decl, nested), obj=names.tco_local(sn)))

    # Type code: one entry per label; the default label (if any) is one more entry.
    entries = []
    tc_default = -1
    for bname, ti, labels, is_default in branches:
        for l in labels:
            entries.append((bname, ti.tc, l))
        if is_default:
            tc_default = len(entries)
            entries.append((bname, ti.tc, 0))
    table = typecode.members_table(em, decl, entries)
    typecode.define(em, decl, "tk_union", disc.tc, tc_default, table, len(entries))
