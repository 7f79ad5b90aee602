"""C++ names of IDL declarations.

Interfaces, types and modules keep their IDL names; modules become namespaces and types
declared inside an interface become nested in its class. Identifiers that are C++ keywords
get the OMG "_cxx_" prefix. Every named type also has a type-code object at namespace
scope (`_it_tco_<path>`), so that type codes of nested types can be referred to before the
interface class is complete.
"""

from omniidl import idlast

CXX_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq
""".split())


def cxx_id(name):
    return "_cxx_" + name if name in CXX_KEYWORDS else name


def split_scope(scoped_name):
    """(module path, path inside the innermost module) of a scoped name."""
    modules = []
    for i in range(1, len(scoped_name)):
        d = idlast.findDecl(scoped_name[:i])
        if isinstance(d, idlast.Module):
            modules.append(scoped_name[i - 1])
        else:
            break
    return modules, scoped_name[len(modules):]


def qualified(scoped_name):
    """Fully qualified C++ name: ::CosNaming::NamingContext::NotFound."""
    return "::" + "::".join(cxx_id(n) for n in scoped_name)


def tco_local(scoped_name):
    """Name of the type-code object inside its namespace."""
    _, inner = split_scope(scoped_name)
    return "_it_tco_" + "_".join(inner)


def tco_qualified(scoped_name):
    modules, _ = split_scope(scoped_name)
    prefix = "::" + "::".join(cxx_id(m) for m in modules) + "::" if modules else "::"
    return prefix + tco_local(scoped_name)


def tc_ptr(scoped_name):
    """Address of a named type's type code, usable in constant expressions."""
    return "&" + tco_qualified(scoped_name)


def related(scoped_name, suffix="", prefix=""):
    """A generated name beside a declaration: the _var of ZP_Root is ::ZP_Root_var,
    the marshalling class of ZP_Root::ObjectType is ::ZP_Root::IT_Gen_ObjectTypeStreamable."""
    head = scoped_name[:-1]
    last = prefix + scoped_name[-1] + suffix
    return qualified(list(head) + [last])


def guard_macro(scoped_name, what):
    return "ZP_IT_%s_%s" % (what, "_".join(scoped_name))
