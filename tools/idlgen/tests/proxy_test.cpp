// Generated proxies against an in-process object that stands in for the broker's remote
// reference: it records the request body the proxy wrote and answers with a reply body,
// so each parameter mode, result kind, oneway, user exceptions, narrowing and the
// ownership rules can be checked octet by octet without a network.
#include "GenFixture_proxy.hh"
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using zptest::hex;
using zptest::Octets;
using zptest::to_hex;

namespace {

// Takes the place of the transport: a generated proxy calls _it_invoke, its body object writes the
// request, the handler turns the operation name and request into reply octets, and the same body
// reads them back. The last_ members describe only the most recent call, so a test must check them
// before it makes the next one.
class Loopback : public CORBA::Object {
 public:
  using Handler = std::function<Octets(const std::string& op, CORBA::IT_InStream& request)>;

  explicit Loopback(Handler h) : handler_(std::move(h)) {}

  // Answers from ids and counts each question, so a test can prove whether a narrow asked the
  // object or not.
  CORBA::Boolean _is_a(const char* id) override {
    ++is_a_calls;
    for (const std::string& known : ids)
      if (known == id) return true;
    return false;
  }
  CORBA::ORB_ptr _it_get_orb_nc() override { return zptest::orb(); }
  void _it_invoke(const char* op, bool response_expected, CORBA::IT_InvokeBody& body) override {
    CORBA::IT_OutStream req(zptest::orb());
    body.write_request(req);
    // The call is recorded before the handler runs, so the record stands even if the handler
    // throws.
    last_op = op;
    last_request.assign(req.data(), req.data() + req.size());
    last_response_expected = response_expected;
    CORBA::IT_InStream rin(last_request.data(), last_request.size(), true, zptest::orb());
    // An exception from the handler passes straight through to the proxy's caller, which is how a
    // test raises a user exception.
    Octets reply = handler_(op, rin);
    // For a oneway the handler still runs, but its octets are dropped and the body never reads a
    // reply.
    if (!response_expected) return;
    CORBA::IT_InStream in(reply.data(), reply.size(), true, zptest::orb());
    in.completion(CORBA::COMPLETED_MAYBE);
    body.read_reply(in);
  }

  // The interfaces this object claims to support. A test adds an id here to let a narrow to
  // another interface succeed.
  std::vector<std::string> ids = {"IDL:FX_Thing:1.0", "IDL:FX_Base:1.0"};
  std::string last_op;
  Octets last_request;
  bool last_response_expected = true;
  int is_a_calls = 0;

 private:
  Handler handler_;
};

// Marshals values into a reply body, in order.
class Reply {
 public:
  Reply() : out_(zptest::orb()) {}
  // The argument's exact C++ type picks the encoding, so callers write CORBA::Double(8), since a
  // bare 8 would be an int. Values go into one stream, so padding between them follows from their
  // place in the whole body.
  template <class T> Reply& add(const T& v) {
    CORBA::IT_Cxx_Marshal<T>::write(out_, v);
    return *this;
  }
  Reply& str(const char* s) {
    out_.write_string(s);
    return *this;
  }
  // A nil reference has no object to marshal itself, so it is written by the stream instead.
  Reply& obj(CORBA::Object_ptr o) {
    if (o)
      o->_it_marshal(out_);
    else
      out_.write_Object(nullptr);
    return *this;
  }
  Octets octets() const { return Octets(out_.data(), out_.data() + out_.size()); }

 private:
  CORBA::IT_OutStream out_;
};

// Pairs a Loopback with an FX_Thing proxy over it. The raw target pointer owns the reference from
// new, so tests can inspect the recorded call for as long as the fixture lives.
struct Fixture {
  Loopback* target;
  FX_Thing_var thing;
  explicit Fixture(Loopback::Handler h) : target(new Loopback(std::move(h))) {
    // The null pointer serves only through its type, which names the interface wanted. The proxy
    // is built without an _is_a question.
    thing = _it_objref_from_object(static_cast<FX_Thing*>(nullptr), target);
  }
  ~Fixture() {
    // The proxy goes first, giving up its reference to the target; then the fixture gives up its
    // own.
    thing = nullptr;
    target->_remove_ref();
  }
};

// A reference the broker made (no connection is opened until it is invoked).
CORBA::Object_ptr remote_object(const char* key) {
  std::string url = std::string("corbaloc::127.0.0.1:9/") + key;
  // The caller owns the returned reference and should hold it in a _var.
  return zptest::orb()->string_to_object(url.c_str());
}

TEST(GeneratedProxy, BasicKindsInOutInoutAndResult) {
  Fixture f([](const std::string& op, CORBA::IT_InStream&) {
    EXPECT_EQ(op, "Basic");
    // A reply body carries the result first, then the out and inout values in parameter order.
    return Reply().add(CORBA::Double(2.5)).add(CORBA::Long(-7)).add(CORBA::Double(8)).octets();
  });
  // An out value is not sent, so this 99 must not appear in the request.
  CORBA::Long o = 99;
  CORBA::Double io = 4;
  CORBA::Double r = f.thing->Basic(3, 0x01020304, true, o, io);
  // short, pad, ulong, boolean, pad to 8, double (the inout's value sent)
  EXPECT_EQ(to_hex(f.target->last_request), to_hex(hex("0300 0000 04030201 01000000 00000000 0000000000001040")));
  EXPECT_EQ(r, 2.5);
  EXPECT_EQ(o, -7);
  EXPECT_EQ(io, 8);
}

TEST(GeneratedProxy, StringsAreOwnedByTheCaller) {
  Fixture f([](const std::string&, CORBA::IT_InStream& req) {
    // Reads must follow the order of writing: the in string, then the inout. The out string is
    // absent.
    CORBA::String_var in = req.read_string();
    CORBA::String_var inout = req.read_string();
    EXPECT_STREQ(in, "in");
    EXPECT_STREQ(inout, "old");
    return Reply().str("result").str("out").str("new").octets();
  });
  char* o = nullptr;
  char* io = CORBA::string_dup("old");
  CORBA::String_var r = f.thing->Strings("in", o, io);
  EXPECT_STREQ(r, "result");
  EXPECT_STREQ(o, "out");
  EXPECT_STREQ(io, "new");
  // After the call both strings belong to the caller: the out, and the replacement for the inout.
  CORBA::string_free(o);
  CORBA::string_free(io);
}

TEST(GeneratedProxy, FixedStructsByValueVariableOnesByPointer) {
  Fixture f([](const std::string& op, CORBA::IT_InStream&) {
    if (op == "Structs")
      return Reply().add(FX_Point{1, 1, 1}).add(FX_Point{2, 2, 2}).add(FX_Point{3, 3, 3}).octets();
    FX_Names n;
    n.first = "r";
    FX_Names o;
    o.first = "o";
    FX_Names io;
    io.last = "io";
    return Reply().add(n).add(o).add(io).octets();
  });
  FX_Point po{}, pio{9, 9, 9};
  FX_Point pr = f.thing->Structs(FX_Point{7, 8, 9}, po, pio);
  EXPECT_EQ(pr.x, 1);
  EXPECT_EQ(po.y, 2);
  EXPECT_EQ(pio.z, 3);

  FX_Names in;
  in.first = "a";
  FX_Names* out = reinterpret_cast<FX_Names*>(0x1);  // must be set to nil, never freed
  FX_Names inout;
  // The reply's inout sets only last, so first must come back empty: the old value is replaced as
  // a whole, not merged.
  inout.first = "replaced";
  FX_Names_var r = f.thing->Variable(in, out, inout);
  FX_Names_var out_holder = out;
  EXPECT_STREQ(r->first, "r");
  EXPECT_STREQ(out->first, "o");
  EXPECT_STREQ(inout.first, "");
  EXPECT_STREQ(inout.last, "io");
}

TEST(GeneratedProxy, UnionsSequencesArraysEnumsAndAnys) {
  Fixture f([](const std::string& op, CORBA::IT_InStream&) {
    Reply rep;
    if (op == "Unions") {
      FX_Value a, b;
      a.number(1);
      b.text("two");
      // Discriminator 9 selects no branch, so no member follows it. The union is read from raw
      // octets to get that state, and the inout must report it as active branch -1 with the 9
      // kept.
      FX_Value_var c = zptest::read_new<IT_Gen_FX_ValueStreamable, FX_Value>(zptest::hex("09000000"));
      rep.add(a).add(b).add(*c);
    } else if (op == "Sequences") {
      FX_PointSequence s;
      s.length(2);
      s[1].x = 5;
      rep.add(s).add(FX_PointSequence()).add(s);
    } else if (op == "Arrays") {
      FX_Matrix m{};
      m[3][2] = 12;
      rep.add(m).add(m).add(m);
    } else if (op == "Enums") {
      // The inout carries a bare 5 made by a cast, and must reach the caller as 5, neither refused
      // nor changed.
      rep.add(FX_Thing::M_On).add(FX_Thing::M_Off).add(static_cast<FX_Thing::Mode>(5));
    } else if (op == "Anys") {
      CORBA::Any a;
      a <<= CORBA::Long(3);
      rep.add(a).add(a).add(a);
    }
    return rep.octets();
  });
  FX_Value uin, uio;
  uin.point(FX_Point{1, 2, 3});
  FX_Value* uo = nullptr;
  FX_Value_var ur = f.thing->Unions(uin, uo, uio);
  FX_Value_var uo_holder = uo;
  EXPECT_EQ(ur->number(), 1);
  EXPECT_STREQ(uo->text(), "two");
  EXPECT_EQ(uio._it_active(), -1);
  EXPECT_EQ(static_cast<CORBA::ULong>(uio._d()), 9u);

  FX_PointSequence sin, sio;
  FX_PointSequence* so = nullptr;
  FX_PointSequence_var sr = f.thing->Sequences(sin, so, sio);
  FX_PointSequence_var so_holder = so;
  EXPECT_EQ(sr->length(), 2u);
  EXPECT_EQ((*sr)[1].x, 5);
  // The out reply is an empty sequence, which still arrives as an object of length 0 and not as a
  // null pointer.
  EXPECT_EQ(so->length(), 0u);
  EXPECT_EQ(sio.length(), 2u);

  FX_Matrix min{}, mout{}, mio{};
  FX_Matrix_var mr = f.thing->Arrays(min, mout, mio);
  EXPECT_EQ(mr[3][2], 12);
  EXPECT_EQ(mout[3][2], 12);
  EXPECT_EQ(mio[3][2], 12);

  FX_Thing::Mode eo = FX_Thing::M_On, eio = FX_Thing::M_On;
  // Both variables start as M_On, so the M_Off and the 5 checked below can only come from the
  // reply.
  EXPECT_EQ(f.thing->Enums(FX_Thing::M_Off, eo, eio), FX_Thing::M_On);
  EXPECT_EQ(eo, FX_Thing::M_Off);
  EXPECT_EQ(static_cast<CORBA::ULong>(eio), 5u);

  CORBA::Any ain, aio;
  CORBA::Any* ao = nullptr;
  CORBA::IT_Cxx_T_var<CORBA::Any> ar = f.thing->Anys(ain, ao, aio);
  CORBA::IT_Cxx_T_var<CORBA::Any> ao_holder = ao;
  CORBA::Long l = 0;
  EXPECT_TRUE(*ar >>= l);
  EXPECT_EQ(l, 3);
  EXPECT_TRUE(aio >>= l);
}

TEST(GeneratedProxy, ReferencesAreTypedWithoutAskingTheServer) {
  CORBA::Object_var remote = remote_object("thing");
  Fixture f([&](const std::string&, CORBA::IT_InStream& req) {
    // Only the in and inout references are in the request. The handler checks that the first is
    // real and the second nil, then answers with a real result, a nil out and a real inout.
    CORBA::Object_var in = req.read_Object();
    EXPECT_NE(in.in(), nullptr);
    CORBA::Object_var inout = req.read_Object();
    EXPECT_EQ(inout.in(), nullptr);
    return Reply().obj(remote).obj(nullptr).obj(remote).octets();
  });
  FX_Thing_var in = _it_objref_from_object(static_cast<FX_Thing*>(nullptr), remote.in());
  FX_Thing_ptr out = in.in();  // set to nil by the call, not released
  FX_Thing_ptr inout = nullptr;
  FX_Thing_var r = f.thing->References(in, out, inout);
  FX_Thing_var inout_holder = inout;
  // The operation's signature already says that the result is an FX_Thing, so the reference is
  // wrapped in the generated proxy directly.
  EXPECT_NE(dynamic_cast<IT_Gen_DynamicProxy_FX_Thing*>(r.in()), nullptr);
  EXPECT_EQ(out, nullptr);
  ASSERT_NE(inout, nullptr);
  EXPECT_TRUE(inout->_is_equivalent(remote));
  EXPECT_EQ(f.target->is_a_calls, 0);
}

TEST(GeneratedProxy, OnewayDoesNotWaitAndVoidTwoWayDoes) {
  int replies = 0;
  Fixture f([&](const std::string&, CORBA::IT_InStream&) {
    ++replies;
    // No octets are needed even for the two-way call, because a void operation without outs has
    // nothing to read.
    return Octets();
  });
  f.thing->Notify("x");
  EXPECT_EQ(f.target->last_op, "Notify");
  EXPECT_FALSE(f.target->last_response_expected);
  f.thing->Nothing();
  EXPECT_EQ(f.target->last_op, "Nothing");
  EXPECT_TRUE(f.target->last_response_expected);
  // Nothing takes no parameters, so its request body is empty.
  EXPECT_TRUE(f.target->last_request.empty());
}

TEST(GeneratedProxy, InheritedOperationsAndAttributes) {
  Fixture f([](const std::string& op, CORBA::IT_InStream&) {
    if (op == "Ping") return Reply().add(CORBA::Long(42)).octets();
    // Attributes travel as operations: reading name calls _get_name, and assigning level calls
    // _set_level with the new value as its only argument.
    if (op == "_get_name") return Reply().str("n").octets();
    if (op == "_get_level") return Reply().add(CORBA::Long(3)).octets();
    return Octets();
  });
  // Ping is declared by the base interface but is sent under its plain name, with 5 encoded as
  // 05000000.
  EXPECT_EQ(f.thing->Ping(5), 42);
  EXPECT_EQ(to_hex(f.target->last_request), "05000000");
  CORBA::String_var n = f.thing->name();
  EXPECT_STREQ(n, "n");
  EXPECT_EQ(f.thing->level(), 3);
  f.thing->level(8);
  EXPECT_EQ(f.target->last_op, "_set_level");
  EXPECT_EQ(to_hex(f.target->last_request), "08000000");
}

TEST(GeneratedProxy, AFailedCallLeavesOutParametersNilAndLeaksNothing) {
  Fixture f([](const std::string&, CORBA::IT_InStream&) {
    FX_PointSequence s;
    s.length(3);
    Octets full = Reply().add(s).add(s).add(s).octets();
    full.resize(full.size() - 4);  // the inout is cut short: the result and out were read
    return full;
  });
  FX_PointSequence in, io;
  FX_PointSequence old;
  // This points at a stack object, so a call that freed the incoming pointer would delete memory
  // that never came from new.
  FX_PointSequence* o = &old;  // the caller still owns this one
  EXPECT_THROW(f.thing->Sequences(in, o, io), CORBA::MARSHAL);
  // The out value had been read in full before the inout failed. The pointer must still be nil, so
  // the caller has nothing to free after the exception.
  EXPECT_EQ(o, nullptr);
}

TEST(GeneratedProxy, UserExceptionsAreRegisteredAndRaised) {
  // Built without Fixture, because the proxy wanted here is a Service and not an FX_Thing.
  auto* target = new Loopback([](const std::string&, CORBA::IT_InStream&) {
    // The lookup by repository id succeeds only if the exception was registered beforehand;
    // nothing in this test registers it.
    CORBA::IT_UserExceptionFactory make = CORBA::IT_find_user_exception("IDL:FX_Mod/Failed:1.0");
    EXPECT_NE(make, nullptr);
    FX_Mod::Failed sent(7, "why");
    CORBA::IT_OutStream out(zptest::orb());
    sent._it_write(out);
    CORBA::IT_InStream in(out.data(), out.size(), true, zptest::orb());
    // The factory makes an exception whose members are then read from the octets. _raise throws a
    // copy of the concrete type, which lets the test catch FX_Mod::Failed, and the unique_ptr
    // frees the original as the stack unwinds.
    std::unique_ptr<CORBA::UserException> e(make());
    e->_it_read(in);
    e->_raise();
    // Never reached, since _raise throws, but it gives the lambda the return type that Handler
    // requires.
    return Octets();
  });
  target->ids.push_back("IDL:FX_Mod/Service:1.0");
  FX_Mod::Service_var s = FX_Mod::Service::_narrow(target);
  // The proxy in s holds its own reference, so the target lives on until s is released.
  target->_remove_ref();
  try {
    s->Run("go");
    FAIL() << "no exception";
  } catch (const FX_Mod::Failed& e) {
    EXPECT_EQ(e.code, 7);
    EXPECT_STREQ(e.why, "why");
  }
}

TEST(GeneratedProxy, NarrowReusesLocalObjectsAndAsksOthers) {
  EXPECT_EQ(FX_Thing::_narrow(nullptr), nullptr);
  Fixture f([](const std::string&, CORBA::IT_InStream&) { return Octets(); });
  // The argument is already an FX_Thing, so the same pointer comes back with one more reference,
  // and the target is not asked.
  FX_Thing_var again = FX_Thing::_narrow(f.thing.in());
  EXPECT_EQ(again.in(), f.thing.in());
  EXPECT_EQ(f.target->is_a_calls, 0);

  // The bare target is not an FX_Thing in C++, so this narrow has to ask it once and then builds a
  // proxy.
  FX_Thing_var asked = FX_Thing::_narrow(f.target);
  EXPECT_EQ(f.target->is_a_calls, 1);
  ASSERT_NE(asked.in(), nullptr);
  // The Service id is not in ids, so the answer is no and the result is nil, with no exception.
  FX_Mod::Service_var other = FX_Mod::Service::_narrow(f.target);
  EXPECT_EQ(other.in(), nullptr);
}

TEST(GeneratedHolders, ReferenceCountsStayRight) {
  // Reports its own destruction through a counter that must outlive it, so the test can tell when
  // the last reference went.
  struct Counted : CORBA::Object {
    explicit Counted(int& d) : dead(d) {}
    ~Counted() override { ++dead; }
    int& dead;
  };
  int dead = 0;
  auto* obj = new Counted(dead);
  {
    FX_ThingSequence seq;
    seq.length(3);
    // Each pass makes a separate proxy with its own reference to obj, and the element adopts that
    // proxy.
    for (CORBA::ULong i = 0; i < 3; ++i) seq[i] = _it_objref_from_object(static_cast<FX_Thing*>(nullptr), obj);
    FX_ThingSequence copy(seq);
    FX_ThingSequence_var held = new FX_ThingSequence(copy);
    EXPECT_EQ(dead, 0);
  }
  // Six proxies over obj were released; each released its reference to obj.
  EXPECT_EQ(dead, 0);
  // Only the reference from new is left, so the object must die exactly here. A proxy reference
  // never given back would keep it alive, and one given back twice would have killed it before the
  // check above.
  obj->_remove_ref();
  EXPECT_EQ(dead, 1);

  // A new _var and a new struct's reference member both start as nil.
  FX_Thing_var nil;
  FX_Record r;
  EXPECT_EQ(r.owner.in(), nullptr);
}

// A proxy that counts the references taken and given back instead of dying at the last.
struct CountedThing : IT_Gen_DynamicProxy_FX_Thing {
  // The most derived class must initialise a virtual base itself, so IT_Cxx_DPBase is named here
  // beside the direct base.
  CountedThing() : CORBA::IT_Cxx_DPBase(nullptr), IT_Gen_DynamicProxy_FX_Thing(nullptr) {}
  // Neither override deletes the object, so it can live on the stack, and a surplus release shows
  // up as a wrong count instead of a use of freed memory.
  void _add_ref() override { ++refs; }
  void _remove_ref() override { --refs; }
  // Starts at 1 for the test's own reference; this is the baseline each case must return to.
  int refs = 1;
};

// Every way a holder is given a reference it may already hold: while the case's holders
// live they own exactly the references counted in `held`, and once they are gone every
// count is back where it started.
TEST(GeneratedHolders, AssignmentsOwnExactlyOneReference) {
  struct Probe {
    CountedThing a, b;
    // Subtracts the baseline, so the arguments count only what the holders own: with two holders
    // on a, refs is 3 and on_a is 2.
    void held(int on_a, int on_b) {
      EXPECT_EQ(a.refs - 1, on_a) << "references held on a";
      EXPECT_EQ(b.refs - 1, on_b) << "references held on b";
    }
  };
  // Assigning a raw pointer to a holder adopts it without adding a reference, so each one assigned
  // needs its own duplicate.
  auto dup = [](FX_Thing_ptr p) { return FX_Thing::_duplicate(p); };
  // Each case declares its holders as locals and calls held() while they live. They are destroyed
  // when the case returns, before the loop checks the counts again.
  const std::vector<std::pair<const char*, std::function<void(Probe&)>>> cases = {
      {"struct assigned over one holding the same reference",
       [&](Probe& p) {
         FX_Record r1, r2;
         r1.owner = dup(&p.a);
         r2.owner = dup(&p.a);
         r2 = r1;
         p.held(2, 0);
       }},
      {"struct assigned over one holding another reference",
       [&](Probe& p) {
         FX_Record r1, r2;
         r1.owner = dup(&p.a);
         r2.owner = dup(&p.b);
         // r2 must give back its reference to b and take one on a, so a ends with two and b with
         // none.
         r2 = r1;
         p.held(2, 0);
       }},
      {"struct assigned to itself",
       [&](Probe& p) {
         FX_Record r;
         r.owner = dup(&p.a);
         FX_Record& same = r;
         // Releasing the old value before copying from the source would give up the very reference
         // being copied. The count must stay at one.
         r = same;
         p.held(1, 0);
       }},
      {"union assigned over one holding the same reference",
       [&](Probe& p) {
         FX_Link u1, u2;
         // Unlike assignment of a raw pointer, this setter takes its own reference, so the pointer
         // is passed without a duplicate.
         u1.target(&p.a);
         u2.target(&p.a);
         u2 = u1;
         p.held(2, 0);
       }},
      {"union copied, then assigned from its source",
       [&](Probe& p) {
         FX_Link u1;
         u1.target(&p.a);
         FX_Link u2(u1);
         u2 = u1;
         p.held(2, 0);
       }},
      {"union's reference setter twice with one pointer",
       [&](Probe& p) {
         FX_Link u;
         u.target(&p.a);
         // The second call must take one reference and give one back, leaving a single one.
         u.target(&p.a);
         p.held(1, 0);
       }},
      {"union leaving its reference branch",
       [&](Probe& p) {
         FX_Link u;
         u.target(&p.a);
         // Switching to another branch must release the reference, since no member holds it any
         // longer.
         u.note("gone");
         p.held(0, 0);
       }},
      {"var given a second reference to what it holds",
       [&](Probe& p) {
         FX_Thing_var v = dup(&p.a);
         // The duplicate briefly brings the holder's share to two; adopting it must release the
         // old one, even though both are the same pointer.
         v = FX_Thing::_duplicate(v.in());
         p.held(1, 0);
       }},
      {"var assigned a var holding the same",
       [&](Probe& p) {
         FX_Thing_var v = dup(&p.a), w = dup(&p.a);
         // Assigning one _var to another adds a reference instead of adopting, so both holders own
         // one.
         w = v;
         p.held(2, 0);
       }},
      {"member assigned from a var, twice",
       [&](Probe& p) {
         FX_Thing_var v = dup(&p.a);
         FX_Record r;
         r.owner = v;
         // The repeat must replace the member's reference and not add to it: one for v and one for
         // the member.
         r.owner = v;
         p.held(2, 0);
       }},
      {"sequence element assigned from another sequence's",
       [&](Probe& p) {
         FX_ThingSequence s, s2;
         s.length(1);
         s2.length(1);
         s[0] = dup(&p.a);
         s2[0] = dup(&p.a);
         s2[0] = s[0];
         p.held(2, 0);
       }},
      {"sequence assigned twice over one with the same elements",
       [&](Probe& p) {
         FX_ThingSequence s, s2;
         s.length(2);
         s[0] = dup(&p.a);
         s[1] = dup(&p.b);
         s2 = s;
         // The second copy meets elements that are already equal, and must leave one reference per
         // element in each sequence.
         s2 = s;
         p.held(2, 2);
       }},
      {"Object_var copied, then assigned its source",
       [&](Probe& p) {
         CORBA::Object_var o = CORBA::Object::_duplicate(&p.a);
         CORBA::Object_var q = o;
         // The same rules are checked through the base type, whose holder reaches the counts
         // through the virtual calls.
         q = o;
         p.held(2, 0);
       }},
      {"Object_var given a second reference to what it holds",
       [&](Probe& p) {
         CORBA::Object_var o = CORBA::Object::_duplicate(&p.a);
         o = CORBA::Object::_duplicate(o.in());
         p.held(1, 0);
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    // A new Probe for each case keeps counts from leaking into the next one, and it outlives the
    // holders made inside run.
    Probe p;
    run(p);
    // Above 1 means a holder kept a reference; below 1 means one was released twice.
    EXPECT_EQ(p.a.refs, 1) << "a's count after the holders are gone";
    EXPECT_EQ(p.b.refs, 1) << "b's count after the holders are gone";
  }
}

}  // namespace
