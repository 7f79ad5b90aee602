"""IDL enums: a C++ enum with a 32-bit underlying type (so unknown values from a peer are
kept as they came), its type code and its marshalling class."""

from . import names, typecode
from .template import fill

_ENUM = """enum $name$ : CORBA::ULong {
$enumerators$
};
typedef $name$& $name$_out;
$tc$typedef CORBA::IT_Cxx_ValueStreamable<$name$, &$obj$> IT_Gen_$name$Streamable;

"""


def emit(em, decl, nested):
    sn = decl.scopedName()
    name = names.cxx_id(decl.identifier())
    enumerators = ",\n".join("  %s" % names.cxx_id(e.identifier()) for e in decl.enumerators())
    em.hdr.append(fill(_ENUM, name=name, enumerators=enumerators, tc=typecode.declare(em, decl, nested),
                       obj=names.tco_local(sn)))
    table = typecode.members_table(em, decl, [(e.identifier(), None, 0) for e in decl.enumerators()])
    typecode.define(em, decl, "tk_enum", table, len(decl.enumerators()))
