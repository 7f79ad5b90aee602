"""IDL enums: a C++ enum with a 32-bit underlying type (so unknown values from a peer are
kept as they came), its type code, its marshalling class, and its Any insertion and
extraction (without them an enum would convert to an unsigned long and go into an Any
under the wrong type code). The two operators are declared beside the enum and defined
once, in the IDL file's own source, so that a unit including the header compiles nothing
for them."""

from . import names, typecode
from .template import fill

_ENUM = """enum $name$ : CORBA::ULong {
$enumerators$
};
typedef $name$& $name$_out;
$tc$typedef CORBA::IT_Cxx_ValueStreamable<$name$, &$obj$> IT_Gen_$name$Streamable;
$scope$void operator<<=(CORBA::Any& _it_a, $name$ _it_v);
$scope$CORBA::Boolean operator>>=(const CORBA::Any& _it_a, $name$& _it_v);

"""

_ANY_OPERATORS = """void operator<<=(CORBA::Any& _it_a, $q$ _it_v) {
  CORBA::IT_Cxx_insert_enum<$s$>(_it_a, _it_v);
}
CORBA::Boolean operator>>=(const CORBA::Any& _it_a, $q$& _it_v) {
  return CORBA::IT_Cxx_extract_enum<$s$>(_it_a, _it_v);
}

"""


def emit(em, decl, nested):
    sn = decl.scopedName()
    name = names.cxx_id(decl.identifier())
    enumerators = ",\n".join("  %s" % names.cxx_id(e.identifier()) for e in decl.enumerators())
    # Inside an interface class the operators are hidden friends, found by argument-dependent
    # lookup through the enum's class like free functions beside a file-scope enum.
    em.hdr.append(fill(_ENUM, name=name, enumerators=enumerators, tc=typecode.declare(em, decl, nested),
                       obj=names.tco_local(sn), scope="friend " if nested else ""))
    table = typecode.members_table(em, decl, [(e.identifier(), None, 0) for e in decl.enumerators()])
    typecode.define(em, decl, "tk_enum", table, len(decl.enumerators()))
    em.cpp.append(fill(_ANY_OPERATORS, q=names.qualified(sn),
                       s=names.related(sn, suffix="Streamable", prefix="IT_Gen_")))
