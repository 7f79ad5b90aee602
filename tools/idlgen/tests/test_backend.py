"""The zpcxx back end, run by the real omniidl front end on small inline IDL."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
IDLGEN = os.path.dirname(HERE)
REPO = os.path.dirname(os.path.dirname(IDLGEN))
OMNIIDL = shutil.which("omniidl") or "/usr/bin/omniidl"


class Run:
    def __init__(self, rc, out, err, files):
        self.rc, self.out, self.err, self.files = rc, out, err, files


def generate(idl, *options, name="Test.idl", extra=None):
    """Runs omniidl -bzpcxx on `idl` (plus other files in `extra`) and returns the outputs."""
    tmp = tempfile.mkdtemp(prefix="zpcxx-test-")
    try:
        for fname, text in dict(extra or {}, **{name: idl}).items():
            with open(os.path.join(tmp, fname), "w") as f:
                f.write(text)
        out = os.path.join(tmp, "out")
        cmd = [OMNIIDL, "-p", IDLGEN, "-bzpcxx", "-Wbout=" + out, "-I" + tmp] + list(options) + [os.path.join(tmp, name)]
        p = subprocess.run(cmd, capture_output=True, text=True)
        files = {}
        if os.path.isdir(out):
            for fn in os.listdir(out):
                with open(os.path.join(out, fn)) as f:
                    files[fn] = f.read()
        return Run(p.returncode, p.stdout, p.stderr, files)
    finally:
        shutil.rmtree(tmp)


def squash(text):
    return re.sub(r"\s+", " ", text)


class OutputFiles(unittest.TestCase):
    def test_three_files_per_idl_file_with_version_guard(self):
        r = generate("struct S { long a; };", name="ZP_Sample.idl")
        self.assertEqual(r.rc, 0, r.err)
        self.assertEqual(sorted(r.files), ["ZP_Sample.cpp", "ZP_Sample.hh", "ZP_Sample_proxy.hh"])
        with open(os.path.join(REPO, "orb", "include", "corba", "static", "static.h")) as f:
            version = re.search(r"#define ZP_IT_CXX_STATIC_VERSION (\d+)", f.read()).group(1)
        self.assertIn("ZP_IT_CXX_STATIC_VERSION != %s" % version, r.files["ZP_Sample.hh"])
        self.assertIn('#include "ZP_Sample_proxy.hh"', r.files["ZP_Sample.cpp"])

    def test_included_files_become_includes(self):
        r = generate('#include "Base.idl"\nstruct T { B bb; };', extra={"Base.idl": "struct B { long x; };"})
        self.assertEqual(r.rc, 0, r.err)
        self.assertIn('#include "Base.hh"', r.files["Test.hh"])
        self.assertNotIn("struct B ", r.files["Test.hh"])

    def test_unchanged_output_is_not_rewritten(self):
        tmp = tempfile.mkdtemp(prefix="zpcxx-test-")
        try:
            idl = os.path.join(tmp, "A.idl")
            with open(idl, "w") as f:
                f.write("struct A { long n; };")
            cmd = [OMNIIDL, "-p", IDLGEN, "-bzpcxx", "-Wbout=" + tmp, idl]
            subprocess.run(cmd, check=True)
            hh = os.path.join(tmp, "A.hh")
            os.utime(hh, (1000, 1000))
            subprocess.run(cmd, check=True)
            self.assertEqual(os.stat(hh).st_mtime, 1000)
        finally:
            shutil.rmtree(tmp)


class Interfaces(unittest.TestCase):
    IDL = """
    interface B { long Get(out long status); };
    interface I : B {
      struct Info { long a; };
      oneway void Tell(in string what);
      void Mixed(in long a, out string b, inout double c);
      Info Fetch();
      void register(in long x);
    };
    """

    def setUp(self):
        self.r = generate(self.IDL)
        self.assertEqual(self.r.rc, 0, self.r.err)
        self.hh, self.cpp = self.r.files["Test.hh"], self.r.files["Test.cpp"]
        self.proxy = self.r.files["Test_proxy.hh"]

    def test_descriptors_name_modes_and_oneway_in_declaration_order(self):
        rows = re.findall(r'\{"(\w+)", (\w+), (\d+), (true|false)\}', self.cpp)
        self.assertEqual(rows, [
            ("Get", "_it_modes_Test_2", "1", "false"),
            ("Tell", "_it_modes_Test_1", "1", "true"),
            ("Mixed", "_it_modes_Test_123", "3", "false"),
            ("Fetch", "nullptr", "0", "false"),
            ("register", "_it_modes_Test_1", "1", "false"),
        ])
        self.assertIn("constexpr CORBA::ULong _it_modes_Test_123[] = {1, 2, 3};", self.cpp)
        self.assertEqual(self.cpp.count("_it_modes_Test_1[] ="), 1)  # shared by both operations

    def test_descriptor_tables_are_constant_initialised(self):
        self.assertIn("constinit const CORBA::IT_Cxx_DPBase::_OpDescriptor IT_Gen_DynamicProxy_I::_it_ops[4]", self.cpp)
        self.assertIn('constinit const CORBA::TypeCode _it_tco_I{CORBA::tk_objref, "IDL:I:1.0", "I"};', self.cpp)

    def test_classes_and_proxies_derive_virtually(self):
        self.assertIn("class I : public virtual ::B {", self.hh)
        self.assertIn("class B : public virtual CORBA::Object {", self.hh)
        self.assertIn("class IT_Gen_DynamicProxy_I : public virtual I, public virtual ::IT_Gen_DynamicProxy_B {", self.proxy)
        self.assertIn("class IT_Gen_DynamicProxy_B : public virtual B, public virtual CORBA::IT_Cxx_DPBase {", self.proxy)

    def test_nested_types_nest_their_marshalling_class(self):
        self.assertIn("extern const CORBA::TypeCode _it_tco_I_Info;", self.hh)
        self.assertIn("static constexpr CORBA::TypeCode_ptr _tc_Info = &_it_tco_I_Info;", self.hh)
        self.assertIn("typedef CORBA::IT_Cxx_ValueStreamable<Info, &_it_tco_I_Info> IT_Gen_InfoStreamable;", self.hh)
        self.assertIn('"IDL:I/Info:1.0", "Info"', self.cpp)

    def test_parameter_passing(self):
        self.assertIn("virtual void Mixed(CORBA::Long a, char*& b, CORBA::Double& c) = 0;", self.hh)
        self.assertIn("virtual ::I::Info Fetch() = 0;", self.hh)
        body = squash(self.cpp[self.cpp.index("IT_Gen_DynamicProxy_I::Mixed("):])
        self.assertIn("b = nullptr;", body[:400])  # out string cleared before the call
        self.assertIn("_it_invoke_helper(_it_ops[1], _it_args, _it_args + 3, nullptr, nullptr);", body)
        fetch = squash(self.cpp[self.cpp.index("IT_Gen_DynamicProxy_I::Fetch("):])
        self.assertIn("_it_invoke_helper(_it_ops[2], nullptr, nullptr, &_it_rs, nullptr);", fetch)

    def test_cxx_keywords_are_escaped_but_travel_as_spelled(self):
        self.assertIn("virtual void _cxx_register(CORBA::Long x) = 0;", self.hh)
        self.assertIn('{"register", _it_modes_Test_1, 1, false}', self.cpp)

    def test_narrow_only_where_asked(self):
        self.assertNotIn("_narrow", self.hh)
        r = generate(self.IDL, "-Wbnarrow=I")
        self.assertIn("static I_ptr _narrow(CORBA::Object_ptr obj);", r.files["Test.hh"])
        self.assertNotIn("static B_ptr _narrow", r.files["Test.hh"])

    def test_escaped_idl_identifier_keeps_its_wire_name(self):
        r = generate("interface X { void _Import(in long a); };")
        self.assertEqual(r.rc, 0, r.err)
        self.assertIn('{"Import", _it_modes_Test_1, 1, false}', r.files["Test.cpp"])


class Types(unittest.TestCase):
    def test_enum_has_32_bit_underlying_type(self):
        r = generate("enum E { A, B };")
        self.assertIn("enum E : CORBA::ULong {", r.files["Test.hh"])
        self.assertIn('{"A", nullptr, 0}', r.files["Test.cpp"])

    def test_enum_goes_into_an_any_under_its_own_type_code(self):
        # File scope: free functions beside the enum; in an interface: hidden friends, which
        # argument-dependent lookup finds through the enum's class. Defined once, in the source.
        r = generate("enum E { A, B }; interface X { enum N { C }; };")
        self.assertEqual(r.rc, 0, r.err)
        hh, cpp = squash(r.files["Test.hh"]), squash(r.files["Test.cpp"])
        self.assertIn("void operator<<=(CORBA::Any& _it_a, E _it_v);", hh)
        self.assertIn("CORBA::Boolean operator>>=(const CORBA::Any& _it_a, E& _it_v);", hh)
        self.assertIn("friend void operator<<=(CORBA::Any& _it_a, N _it_v);", hh)
        self.assertIn("friend CORBA::Boolean operator>>=(const CORBA::Any& _it_a, N& _it_v);", hh)
        self.assertIn("void operator<<=(CORBA::Any& _it_a, ::E _it_v) { "
                      "CORBA::IT_Cxx_insert_enum<::IT_Gen_EStreamable>(_it_a, _it_v); }", cpp)
        self.assertIn("CORBA::Boolean operator>>=(const CORBA::Any& _it_a, ::X::N& _it_v) { "
                      "return CORBA::IT_Cxx_extract_enum<::X::IT_Gen_NStreamable>(_it_a, _it_v); }", cpp)

    def test_sequence_typedef_has_anonymous_and_alias_type_codes(self):
        r = generate("typedef sequence<double, 4> D4;")
        self.assertIn("class D4 : public CORBA::IT_Cxx_Seq<CORBA::Double, 4>", r.files["Test.hh"])
        cpp = r.files["Test.cpp"]
        self.assertIn("static constexpr CORBA::TypeCode _it_tca_Test_0{CORBA::tk_sequence, 4, CORBA::_tc_double};", cpp)
        self.assertIn('_it_tco_D4{CORBA::tk_alias, "IDL:D4:1.0", "D4", &_it_tca_Test_0}', cpp)

    def test_two_dimensional_array_is_array_of_arrays(self):
        r = generate("typedef double M[4][3];")
        cpp = r.files["Test.cpp"]
        self.assertIn("_it_tca_Test_0{CORBA::tk_array, 3, CORBA::_tc_double}", cpp)
        self.assertIn("_it_tca_Test_1{CORBA::tk_array, 4, &_it_tca_Test_0}", cpp)
        self.assertIn("typedef CORBA::Double M_slice[3];", r.files["Test.hh"])

    def test_alias_of_basic_type_travels_as_it(self):
        r = generate("typedef long Code; interface X { Code Get(in Code c); };")
        self.assertIn("CORBA::IT_Cxx_LongStreamable _it_a0(&c);", r.files["Test.cpp"])
        self.assertIn('_it_tco_Code{CORBA::tk_alias, "IDL:Code:1.0", "Code", CORBA::_tc_long}', r.files["Test.cpp"])

    def test_union_type_code_has_one_entry_per_label(self):
        r = generate("enum K { K1, K2, K3 }; union U switch (K) { case K1: case K3: long a; case K2: string b; };")
        cpp = r.files["Test.cpp"]
        self.assertIn('{"a", CORBA::_tc_long, 0},\n    {"a", CORBA::_tc_long, 2},\n    {"b", CORBA::_tc_string, 1}', cpp)
        self.assertIn("CORBA::tk_union, \"IDL:U:1.0\", \"U\", &::_it_tco_K, -1, _it_tco_U_m, 3", cpp)

    def test_never_set_union_takes_a_discriminator_that_selects_nothing(self):
        r = generate("union U switch (long) { case 0: long a; case 1: string b; };")
        self.assertIn("return static_cast<CORBA::Long>(2);", r.files["Test.hh"])

    def test_module_types_live_in_a_namespace_with_prefixed_ids(self):
        r = generate('#pragma prefix "omg.org"\nmodule M { exception E { string why; }; };')
        self.assertEqual(r.rc, 0, r.err)
        self.assertIn("namespace M {", r.files["Test.hh"])
        self.assertIn('static constexpr const char* _it_rep_id = "IDL:omg.org/M/E:1.0";', r.files["Test.hh"])


class BadInput(unittest.TestCase):
    def assertFails(self, idl, message, *options):
        r = generate(idl, *options)
        self.assertNotEqual(r.rc, 0)
        self.assertIn(message, r.err)
        return r

    def test_syntax_error_is_reported_by_the_front_end(self):
        self.assertFails("struct { long a; };", "Test.idl")

    def test_unknown_option(self):
        self.assertFails("struct S { long a; };", "unknown option -Wbfrobnicate", "-Wbfrobnicate")

    def test_unsupported_constructs_name_the_place(self):
        cases = [
            ("valuetype V { public long a; };", "Test.idl:1: this kind of declaration is not supported"),
            ("union U switch (long) { case 1: long a[2]; };", "array branch 'a' is not supported"),
            ("interface X { void F(in wstring w); };", "not supported"),
            ("interface X { void F(in sequence<long> s); };", "Test.idl:1: Syntax error"),
        ]
        for idl, message in cases:
            with self.subTest(idl=idl):
                r = generate(idl)
                self.assertNotEqual(r.rc, 0)
                self.assertIn(message, r.err + r.out)
                self.assertEqual(r.files, {})


if __name__ == "__main__":
    unittest.main()
