"""IDL interfaces: the abstract interface class, the client proxy
IT_Gen_DynamicProxy_<name>, one constant operation descriptor per operation, the
reference marshalling class, the reference holders and the object-reference type code.

A proxy method is the same few lines for every operation: one marshalling object per
parameter over the caller's storage, one over a local result holder, and one call of
_it_invoke_helper. Results live in holders until the call returns, so a call that fails
halfway leaks nothing."""

from omniidl import idlast, idltype

from . import names, typecode, types
from .errors import BackendError
from .template import fill

_FORWARD = """#ifndef $guard$
#define $guard$
class $name$;
typedef $name$* $name$_ptr;
typedef CORBA::IT_Cxx_ObjRef_var<$name$> $name$_var;
typedef CORBA::IT_Cxx_ObjRef_out<$name$> $name$_out;
typedef CORBA::IT_Cxx_ObjRef_var<$name$> $name$_mgr;
extern const CORBA::TypeCode $obj$;
inline constexpr CORBA::TypeCode_ptr _tc_$name$ = &$obj$;
CORBA::Object_ptr _it_objref_to_object($name$_ptr p);
$name$_ptr _it_objref_from_object($name$*, CORBA::Object_ptr obj);
typedef CORBA::IT_Cxx_ObjRefStreamable<$name$, &$obj$> IT_Gen_$name$Streamable;
#endif

"""

_CLASS = """$pre$class $name$ : $bases$ {
 public:
$nested$  static constexpr CORBA::IT_FWString _it_fw_type_id{"$repo$"};
  static $name$_ptr _duplicate($name$_ptr p) {
    if (p) p->_add_ref();
    return p;
  }
  static $name$_ptr _nil() { return nullptr; }
$narrow$
$ops$
  ~$name$() override = default;

 protected:
  $name$() = default;
};

"""

_PROXY = """class IT_Gen_DynamicProxy_$name$ : $bases$ {
 public:
  explicit IT_Gen_DynamicProxy_$name$(CORBA::Object_ptr obj) : CORBA::IT_Cxx_DPBase(obj) {}
$table$
$ops$
 protected:
  IT_Gen_DynamicProxy_$name$() = default;
};

"""

_HELPERS = """constinit const CORBA::TypeCode $obj${CORBA::tk_objref, "$repo$", "$idlname$"};

CORBA::Object_ptr _it_objref_to_object($name$_ptr p) { return p; }

$name$_ptr _it_objref_from_object($name$*, CORBA::Object_ptr obj) {
  return CORBA::IT_Cxx_objref_from_object<$name$, IT_Gen_DynamicProxy_$name$>(obj);
}
$narrow$
"""

_NARROW_DEF = """
$name$_ptr $name$::_narrow(CORBA::Object_ptr obj) {
  return CORBA::IT_Cxx_narrow<$name$, IT_Gen_DynamicProxy_$name$>(obj);
}
"""

_METHOD = """$ret$ IT_Gen_DynamicProxy_$iface$::$method$($params$) {
$body$}

"""


class Operation:
    """An operation or attribute accessor as the proxy sees it."""

    def __init__(self, wire_name, cxx_name, params, result_type, oneway, raises, where):
        self.wire_name = wire_name
        self.cxx_name = cxx_name
        self.params = params          # [(mode 0/1/2, idl type, name)]
        self.result_type = result_type  # idl type or None for void
        self.oneway = oneway
        self.raises = raises          # [Exception decl]
        self.where = where


def operations(decl):
    """The interface's own operations in declaration order (attributes as _get_/_set_)."""
    ops = []
    for c in decl.contents():
        if isinstance(c, idlast.Operation):
            rt = c.returnType()
            rt = None if rt.kind() == idltype.tk_void else rt
            if c.oneway() and (rt is not None or any(p.direction() != 0 for p in c.parameters())):
                raise BackendError(c, "oneway operation %s must return void and take only in parameters" % c.identifier())
            ops.append(Operation(c.identifier(), names.cxx_id(c.identifier()),
                                 [(p.direction(), p.paramType(), names.cxx_id(p.identifier())) for p in c.parameters()],
                                 rt, c.oneway(), c.raises(), c))
        elif isinstance(c, idlast.Attribute):
            for d in c.declarators():
                ops.append(Operation("_get_" + d.identifier(), names.cxx_id(d.identifier()), [], c.attrType(),
                                     False, [], c))
                if not c.readonly():
                    ops.append(Operation("_set_" + d.identifier(), names.cxx_id(d.identifier()),
                                         [(0, c.attrType(), "value")], None, False, [], c))
    return ops


def emit_forward(em, decl):
    sn = decl.scopedName()
    em.hdr.append(fill(_FORWARD, guard=names.guard_macro(sn, "FWD"), name=names.cxx_id(sn[-1]),
                       obj=names.tco_local(sn)))


def emit(em, decl, emit_nested):
    sn = decl.scopedName()
    name = names.cxx_id(decl.identifier())
    emit_forward(em, decl)

    # Nested types first, into a buffer of their own: their type-code objects are declared
    # ahead of the class (em.pre_class), their definitions inside it.
    outer_hdr, outer_pre = em.hdr, em.pre_class
    em.hdr, em.pre_class = [], []
    for c in decl.contents():
        if not isinstance(c, (idlast.Operation, idlast.Attribute)):
            emit_nested(em, c)
    nested = "".join(em.hdr)
    pre = "".join(em.pre_class)
    em.hdr, em.pre_class = outer_hdr, outer_pre
    nested = "".join("  " + line if line.strip() else line for line in nested.splitlines(True))

    bases = decl.inherits()
    if bases:
        class_bases = ", ".join("public virtual %s" % names.qualified(b.fullDecl().scopedName()) for b in bases)
        proxy_bases = ", ".join(["public virtual %s" % name] +
                                ["public virtual %s" % names.related(b.fullDecl().scopedName(), prefix="IT_Gen_DynamicProxy_")
                                 for b in bases])
    else:
        class_bases = "public virtual CORBA::Object"
        proxy_bases = "public virtual %s, public virtual CORBA::IT_Cxx_DPBase" % name

    ops = operations(decl)
    narrow = em.wants_narrow(sn)
    sigs = [_signature(em, op) for op in ops]
    em.hdr.append(fill(_CLASS, pre=pre, name=name, bases=class_bases, nested=nested, repo=decl.repoId(),
                       narrow="  static %s_ptr _narrow(CORBA::Object_ptr obj);\n" % name if narrow else "",
                       ops="".join("  virtual %s %s(%s) = 0;\n" % (r.ret, op.cxx_name, ", ".join(p.decl for p in ps))
                                   for op, (ps, r) in zip(ops, sigs))))
    table = "  static const CORBA::IT_Cxx_DPBase::_OpDescriptor _it_ops[%d];\n" % len(ops) if ops else ""
    em.phdr.append(fill(_PROXY, name=name, bases=proxy_bases, table=table,
                        ops="".join("  %s %s(%s) override;\n" % (r.ret, op.cxx_name, ", ".join(p.decl for p in ps))
                                    for op, (ps, r) in zip(ops, sigs))))

    em.cpp.append(fill(_HELPERS, obj=names.tco_local(sn), repo=decl.repoId(), idlname=decl.identifier(),
                       name=name, narrow=fill(_NARROW_DEF, name=name) if narrow else ""))
    if ops:
        rows = ",\n".join('    {"%s", %s, %d, %s}' % (op.wire_name, em.modes([p[0] for p in op.params]),
                                                        len(op.params), "true" if op.oneway else "false")
                          for op in ops)
        em.cpp.append("constinit const CORBA::IT_Cxx_DPBase::_OpDescriptor IT_Gen_DynamicProxy_%s::_it_ops[%d] = {\n%s\n};\n\n"
                      % (name, len(ops), rows))
    for i, (op, (ps, r)) in enumerate(zip(ops, sigs)):
        em.cpp.append(_method(name, i, op, ps, r))


def _signature(em, op):
    ps = []
    for j, (mode, t, pname) in enumerate(op.params):
        ti = em.info(t, op.where)
        if ti.kind == types.K_SEQ and not isinstance(t, idltype.Declared):
            raise BackendError(op.where, "%s: parameter '%s' has an anonymous sequence type; name it with a typedef"
                               % (op.wire_name, pname))
        ps.append(types.param(ti, mode, pname, "_it_a%d" % j, op.where))
    rti = em.info(op.result_type, op.where) if op.result_type is not None else None
    return ps, types.result(rti, op.where)


def _method(iface, index, op, ps, r):
    lines = []
    if op.raises:
        lines.append("CORBA::IT_Cxx_user_exceptions<%s>();" % ", ".join(names.qualified(e.scopedName()) for e in op.raises))
    lines += [p.pre for p in ps if p.pre]
    if r.local:
        lines.append(r.local)
    lines += [p.stream for p in ps]
    if r.stream:
        lines.append(r.stream)
    res = "&_it_rs" if r.stream else "nullptr"
    if ps:
        lines.append("CORBA::IT_Streamable* _it_args[] = {%s};" % ", ".join("&_it_a%d" % j for j in range(len(ps))))
        lines.append("_it_invoke_helper(_it_ops[%d], _it_args, _it_args + %d, %s, nullptr);" % (index, len(ps), res))
    else:
        lines.append("_it_invoke_helper(_it_ops[%d], nullptr, nullptr, %s, nullptr);" % (index, res))
    if r.value:
        lines.append("return %s;" % r.value)
    body = "".join("  %s\n" % l for l in lines)
    return fill(_METHOD, ret=r.ret, iface=iface, method=op.cxx_name,
                params=", ".join(p.decl for p in ps), body=body)
