"""Type codes: constant tables, one `constinit` TypeCode object per named type, so that
no code runs at start-up for them. Anonymous sequences and arrays get internal objects
(types.AnonymousTypeCodes)."""

from . import names
from .template import fill

_DECL = """extern const CORBA::TypeCode $obj$;
"""

_PTR = """inline constexpr CORBA::TypeCode_ptr _tc_$name$ = &$obj$;
"""

_NESTED_PTR = """static constexpr CORBA::TypeCode_ptr _tc_$name$ = &$obj$;
"""


def declare(em, decl, nested):
    """The extern declaration of a named type's type code and its `_tc_` pointer. For a type
    nested in an interface the object is declared before the class (em.pre_class) and the
    pointer inside it."""
    sn = decl.scopedName()
    obj = names.tco_local(sn)
    name = names.cxx_id(sn[-1])
    if nested:
        em.pre_class.append(fill(_DECL, obj=obj))
        return fill(_NESTED_PTR, name=name, obj=obj)
    return fill(_DECL, obj=obj) + fill(_PTR, name=name, obj=obj)


def _cstr(s):
    return '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"')


def members_table(em, decl, entries):
    """entries: (name, tc expression or None, label). Returns the table's name."""
    table = names.tco_local(decl.scopedName()) + "_m"
    rows = ",\n".join("    {%s, %s, %d}" % (_cstr(n), tc or "nullptr", label) for n, tc, label in entries)
    em.cpp.append("static constexpr CORBA::TypeCodeMember %s[] = {\n%s\n};\n" % (table, rows))
    return table


def define(em, decl, kind, *args):
    """The type-code object itself: CORBA::TypeCode's constexpr constructor for `kind` with
    the repository id and name first."""
    sn = decl.scopedName()
    obj = names.tco_local(sn)
    parts = ["CORBA::%s" % kind, _cstr(decl.repoId()), _cstr(sn[-1])] + [str(a) for a in args]
    em.cpp.append("constinit const CORBA::TypeCode %s{%s};\n" % (obj, ", ".join(parts)))


def define_objref(em, decl):
    define(em, decl, "tk_objref")
