// The CosNaming client generated from our IDL, against the site's omniNames (populated with
// Debian's nameclt). Each test works in a context of its own and removes what it bound.
#include "CosNaming_proxy.hh"
#include "naming_requests.h"

#include <gtest/gtest.h>

#include "zp_site.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs the naming client against a live service, with the test data made by a separate program,
// nameclt, so that the client under test does not vouch for itself. The fixture takes the
// service's address from the site's settings, opens a broker and creates one context; tests fill
// it through bind_objects and read it back with blocking calls or with deferred requests, which
// are sent first and collected later. Names put in `bound_` are what the teardown unbinds. The
// BindingsInto test needs no service: it decodes octets it builds itself.
std::map<std::string, std::string> site() { return zptest::ReadSite(); }

class CosNamingClient : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = site();
    loc_ = env_["ZP_SITE_NAMING_CORBALOC"];
    // Without a site the test is skipped, not failed. The skip leaves SetUp early but TearDown
    // still runs, so an empty `loc_` is also the sign there that no broker was opened.
    if (loc_.empty()) GTEST_SKIP() << "no site (ZP_SITE_FILE)";
    char arg0[] = "cosnaming-test";
    char* argv[] = {arg0, nullptr};
    int argc = 1;
    orb_ = CORBA::ORB_init(argc, argv, "zp-cosnaming-test");
    CORBA::Object_var obj = orb_->string_to_object(loc_.c_str());
    root_ = CosNaming::NamingContextExt::_narrow(obj);
    ASSERT_NE(root_.in(), nullptr);
    // The process id keeps simultaneous runs against one service apart. Tests within a process
    // share the name, so each teardown must have removed the context before the next SetUp can
    // bind it again.
    ctx_ = "zp_cosnaming_test_" + std::to_string(getpid());
    ASSERT_EQ(nameclt("bind_new_context " + ctx_), 0);
  }

  void TearDown() override {
    if (loc_.empty()) return;
    // The names go before the context, since a naming context can be destroyed only when it is
    // empty. The root reference is then released while its broker still exists.
    for (const std::string& n : bound_) nameclt("unbind " + ctx_ + "/" + n);
    nameclt("remove_context " + ctx_);
    root_ = nullptr;
    orb_->destroy();
  }

  // Returns the shell's status, 0 for success; the output is thrown away. The arguments reach the
  // shell unquoted, so names passed here must be free of blanks and shell characters.
  int nameclt(const std::string& args) {
    std::string cmd = "nameclt -ORBInitRef NameService=" + loc_ + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  // Binds count objects ctx/obj<first>... with one nameclt run per name.
  void bind_objects(int first, int count) {
    // Every name is bound to the naming service's own reference. That gives the names a live
    // object to point at without a server of the test's own, and it is why they all resolve to
    // equivalent objects.
    const std::string ior = env_["ZP_SITE_NAMING_IOR"];
    // seq includes its end, hence the -1: first 0 and count 12 give obj0 to obj11. With `set -e`
    // the first bind that fails ends the loop with a non-zero status, so a partly filled context
    // is noticed.
    std::string script = "set -e; for i in $(seq " + std::to_string(first) + " " +
                         std::to_string(first + count - 1) + "); do nameclt -ORBInitRef NameService=" + loc_ +
                         " bind " + ctx_ + "/obj$i.kind " + ior + " >/dev/null 2>&1; done";
    ASSERT_EQ(std::system(script.c_str()), 0);
    for (int i = first; i < first + count; ++i) bound_.insert("obj" + std::to_string(i) + ".kind");
  }

  std::map<std::string, std::string> env_;
  std::string loc_;
  CORBA::ORB_var orb_;
  CosNaming::NamingContextExt_var root_;
  std::string ctx_;
  // Names relative to `ctx_`, written "id.kind". Besides the cleanup, ListInBatches uses the set
  // as the expected listing, so a name bound another way must be added in the same form.
  std::set<std::string> bound_;
};

// The walk's own binding type, as BindingsInto reads into it.
struct Part {
  std::string id;
  std::string kind;
  // Lets whole listings be compared with one EXPECT_EQ.
  bool operator==(const Part&) const = default;
};
struct Binding {
  std::vector<Part> name;
  // True for a binding whose wire type is ncontext (1), false for nobject (0).
  bool isContext = false;
  bool operator==(const Binding&) const = default;
};
using Bindings = zpclient::BindingsInto<std::vector<Binding>>;

// A listing read into the caller's bindings holds what the CosNaming one holds, through
// the first batch and the iterator's, an object binding with its kind and a context.
TEST_F(CosNamingClient, BindingsReadIntoTheCallersOwn) {
  // Twelve objects and one context make 13 bindings. The batch size of 5 leaves 8 for the
  // iterator, so both ways of receiving a list are used. The context's own kind, "ctx", lets the
  // end of the test tell it from the objects.
  bind_objects(0, 12);
  ASSERT_EQ(nameclt("bind_new_context " + ctx_ + "/sub.ctx"), 0);
  bound_.insert("sub.ctx");
  CORBA::Object_var ctx = root_->resolve_str(ctx_.c_str());
  zpclient::DeferredList plain(ctx, CORBA::ULong(5));
  plain.send_deferred();
  zpclient::DeferredListInto<std::vector<Binding>> into(ctx, CORBA::ULong(5));
  into.send_deferred();
  plain.get_response();
  into.get_response();
  std::vector<Binding> expected;
  // Appends to `expected` in the order received, turning the CosNaming form into the local one.
  // The comparison is by position, so it relies on the service listing an unchanged context in the
  // same order twice.
  auto add = [&](const CosNaming::BindingList& list) {
    for (CORBA::ULong i = 0; i < list.length(); ++i) {
      Binding b;
      for (CORBA::ULong c = 0; c < list[i].binding_name.length(); ++c)
        b.name.push_back({list[i].binding_name[c].id.in(), list[i].binding_name[c].kind.in()});
      b.isContext = list[i].binding_type == CosNaming::ncontext;
      expected.push_back(b);
    }
  };
  add(plain.result<0>());
  EXPECT_EQ(into.result<0>().list, expected);
  ASSERT_NE(plain.result<1>().in(), nullptr);
  ASSERT_NE(into.result<1>().in(), nullptr);
  // Asking for 100 when 8 are left fetches the rest in one call. In a next_n request result<0> is
  // the returned flag and result<1> the list, whereas in a list request they are the list and the
  // iterator.
  zpclient::DeferredNextN plainRest(plain.result<1>().in(), CORBA::ULong(100));
  plainRest.send_deferred();
  zpclient::DeferredNextNInto<std::vector<Binding>> intoRest(into.result<1>().in(), CORBA::ULong(100));
  intoRest.send_deferred();
  plainRest.get_response();
  intoRest.get_response();
  EXPECT_TRUE(intoRest.result<0>());
  // The helper appends, so the first batch has to go before the second is gathered.
  expected.clear();
  add(plainRest.result<1>());
  EXPECT_EQ(intoRest.result<1>().list, expected);
  EXPECT_EQ(into.result<0>().list.size() + intoRest.result<1>().list.size(), 13u);
  std::size_t contexts = 0;
  // Both batches are searched, because nothing here fixes in which of them the context arrives.
  for (const auto* list : {&into.result<0>().list, &intoRest.result<1>().list})
    for (const Binding& b : *list) {
      ASSERT_EQ(b.name.size(), 1u);
      contexts += b.isContext;
      EXPECT_EQ(b.name[0].kind, b.isContext ? "ctx" : "kind");
    }
  EXPECT_EQ(contexts, 1u);
  // Each listing left an iterator in the naming service, which lives there until it is destroyed;
  // dropping the local reference would not end it.
  for (auto* iterator : {plain.result<1>().in(), into.result<1>().in()}) {
    zpclient::DeferredDestroy destroy(iterator);
    destroy.send_deferred();
    destroy.get_response();
  }
}

// Bindings from a peer's octets: a list, then every way it can be malformed, each refused
// with MARSHAL before a count it cannot hold is believed.
TEST(BindingsInto, ReadsTheWireAndRefusesWhatCannotBe) {
  // Encodes in the host's byte order, which is why `read` below passes the native flag to its
  // stream.
  auto wire = [](auto&& write) {
    CORBA::IT_OutStream out;
    write(out);
    return std::vector<CORBA::Octet>(out.data(), out.data() + out.size());
  };
  auto read = [](const std::vector<CORBA::Octet>& octets) {
    CORBA::IT_InStream in(octets.data(), octets.size(), CORBA::IT_native_little_endian);
    Bindings b;
    CORBA::IT_Cxx_Marshal<Bindings>::read(in, b);
    // A list that reads correctly but leaves octets over fails too: it would put whatever follows
    // it in a reply out of step.
    EXPECT_EQ(in.remaining(), 0u);
    return b.list;
  };
  // Two bindings. The first has two components, ("a", "") and ("b c/d", "k.k"), and type 0, an
  // object; the second has no components and type 1, a context. The blank, slash and dot are
  // ordinary characters here: escaping belongs to the string form of names, not to the wire.
  const auto good = wire([](CORBA::IT_OutStream& out) {
    out.write_ulong(2);
    out.write_ulong(2);
    out.write_string("a");
    out.write_string("");
    out.write_string("b c/d");
    out.write_string("k.k");
    out.write_ulong(0);
    out.write_ulong(0);
    out.write_ulong(1);
  });
  EXPECT_EQ(read(good), (std::vector<Binding>{{{{"a", ""}, {"b c/d", "k.k"}}, false}, {{}, true}}));
  EXPECT_TRUE(read(wire([](CORBA::IT_OutStream& out) { out.write_ulong(0); })).empty());
  // Every cut of a whole list is refused, wherever it falls.
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_THROW(read(std::vector<CORBA::Octet>(good.begin(), good.begin() + cut)), CORBA::MARSHAL) << cut;
  // Apart from the fault it is named for, a string entry is well formed to its end, so nothing
  // else can raise the exception. The two count entries announce far more than the few octets
  // behind them could hold.
  const std::vector<std::pair<const char*, std::function<void(CORBA::IT_OutStream&)>>> bad{
      {"more bindings than octets", [](CORBA::IT_OutStream& out) { out.write_ulong(0xffffffff); }},
      {"more components than octets",
       [](CORBA::IT_OutStream& out) {
         out.write_ulong(1);
         out.write_ulong(0x10000000);
         out.write_ulong(0);
       }},
      {"a string without its NUL",
       [](CORBA::IT_OutStream& out) {
         out.write_ulong(1);
         out.write_ulong(1);
         // A CDR string's length counts its NUL, so length 1 leaves room for the NUL alone, and
         // 'x' stands in its place.
         out.write_ulong(1);
         out.write_octet('x');
         out.write_string("");
         out.write_ulong(0);
       }},
      {"a string of no length",
       [](CORBA::IT_OutStream& out) {
         out.write_ulong(1);
         out.write_ulong(1);
         // Even an empty string has length 1 on the wire, for its NUL, so 0 is not a valid way to
         // write one.
         out.write_ulong(0);
         out.write_string("");
         out.write_ulong(0);
       }},
  };
  for (const auto& [what, write] : bad)
    EXPECT_THROW(read(wire(write)), CORBA::MARSHAL) << what;
}

// The service does the splitting, so this needs the site. A component without a dot gets an empty
// kind, and the empty component in "a//b" makes the whole name invalid.
TEST_F(CosNamingClient, ToNameSplitsIdAndKind) {
  CosNaming::Name_var n = root_->to_name("a.b/c");
  ASSERT_EQ(n->length(), 2u);
  EXPECT_STREQ((*n)[0].id, "a");
  EXPECT_STREQ((*n)[0].kind, "b");
  EXPECT_STREQ((*n)[1].id, "c");
  EXPECT_STREQ((*n)[1].kind, "");
  EXPECT_THROW(CosNaming::Name_var bad = root_->to_name("a//b"), CosNaming::NamingContext::InvalidName);
}

TEST_F(CosNamingClient, ResolveByStringAndByName) {
  bind_objects(0, 1);
  CORBA::Object_var by_string = root_->resolve_str((ctx_ + "/obj0.kind").c_str());
  ASSERT_NE(by_string.in(), nullptr);

  CosNaming::Name name;
  // The structured form of the same path. The context was bound without a kind, so name[0].kind
  // keeps its empty default; a kind there would name another binding.
  name.length(2);
  name[0].id = ctx_.c_str();
  name[1].id = "obj0";
  name[1].kind = "kind";
  CORBA::Object_var by_name = root_->resolve(name);
  ASSERT_NE(by_name.in(), nullptr);
  EXPECT_TRUE(by_name->_is_equivalent(by_string));

  // The context itself, narrowed to a naming context.
  CORBA::Object_var ctx_obj = root_->resolve_str(ctx_.c_str());
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(ctx_obj);
  ASSERT_NE(ctx.in(), nullptr);
}

TEST_F(CosNamingClient, ListInBatches) {
  // 120 names in batches of 50 arrive as 50, 50 and 20. The sizes add up to the number bound, so
  // the final comparison of sets also rules out a name listed twice.
  bind_objects(0, 120);
  CORBA::Object_var ctx_obj = root_->resolve_str(ctx_.c_str());
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(ctx_obj);
  ASSERT_NE(ctx.in(), nullptr);

  CosNaming::BindingList_var first;
  CosNaming::BindingIterator_var it;
  ctx->list(50, first.out(), it.out());
  ASSERT_EQ(first->length(), 50u);
  ASSERT_NE(it.in(), nullptr);
  std::set<std::string> seen;
  for (CORBA::ULong i = 0; i < first->length(); ++i) {
    const CosNaming::Binding& b = (*first)[i];
    EXPECT_EQ(b.binding_type, CosNaming::nobject);
    ASSERT_EQ(b.binding_name.length(), 1u);
    seen.insert(std::string(b.binding_name[0].id) + "." + b.binding_name[0].kind.in());
  }
  for (CORBA::ULong expected : {50u, 20u}) {
    CosNaming::BindingList_var batch;
    // A short batch still returns true. False comes only from the call after it, together with an
    // empty list, so a walk must take the bindings before it judges by the flag.
    EXPECT_TRUE(it->next_n(50, batch.out()));
    ASSERT_EQ(batch->length(), expected);
    for (CORBA::ULong i = 0; i < batch->length(); ++i)
      seen.insert(std::string((*batch)[i].binding_name[0].id) + "." + (*batch)[i].binding_name[0].kind.in());
  }
  CosNaming::BindingList_var last;
  EXPECT_FALSE(it->next_n(50, last.out()));
  EXPECT_EQ(last->length(), 0u);
  it->destroy();
  EXPECT_EQ(seen, bound_);
}

TEST_F(CosNamingClient, MissingNameIsNotFound) {
  try {
    CORBA::Object_var o = root_->resolve_str((ctx_ + "/missing").c_str());
    FAIL() << "no exception";
  } catch (const CosNaming::NamingContext::NotFound& e) {
    EXPECT_EQ(e.why, CosNaming::NamingContext::missing_node);
    // Only the part that could not be resolved is reported: the context was found, so one
    // component is left of two.
    ASSERT_EQ(e.rest_of_name.length(), 1u);
    EXPECT_STREQ(e.rest_of_name[0].id, "missing");
  }
}

// A walk's requests, all outstanding at once on the naming service's connection: a listing
// with its iterator, a resolve of every binding and of a missing name, and an `_is_a` of
// every object found, each collected in the order sent.
TEST_F(CosNamingClient, DeferredRequestsOutstandingTogether) {
  // The listing asks for 10 of these 24, which leaves 14 for the iterator.
  constexpr int n = 24;
  bind_objects(0, n);
  CORBA::Object_var ctx = root_->resolve_str(ctx_.c_str());
  auto name_of = [&](const std::string& id, const std::string& kind) {
    CosNaming::Name name;
    name.length(2);
    name[0].id = ctx_.c_str();
    name[1].id = id.c_str();
    name[1].kind = kind.c_str();
    return name;
  };
  zpclient::DeferredList list(ctx, CORBA::ULong(10));
  list.send_deferred();
  // Held by pointer, so that growth of the vector moves the pointers and not the requests already
  // under way.
  std::vector<std::unique_ptr<zpclient::DeferredResolve>> resolves;
  for (int i = 0; i < n; ++i) {
    resolves.push_back(std::make_unique<zpclient::DeferredResolve>(root_.in(), name_of("obj" + std::to_string(i), "kind")));
    resolves.back()->send_deferred();
  }
  zpclient::DeferredResolve missing(root_.in(), name_of("missing", ""));
  missing.send_deferred();
  // The same names given as standard strings: more than one component, kinds and an id
  // past the strings' own room travel as a Name does.
  struct Part {
    std::string id;
    std::string kind;
  };
  zpclient::DeferredResolveName byParts(root_.in(), std::vector<Part>{{ctx_, ""}, {"obj5", "kind"}});
  byParts.send_deferred();
  // The kind is part of a binding's key: obj5 exists, but not with this kind, so the whole
  // component comes back as unresolved.
  zpclient::DeferredResolveName otherKind(root_.in(), std::vector<Part>{{ctx_, ""}, {"obj5", "a kind of its own"}});
  otherKind.send_deferred();
  // obj5 refers to the naming service, a real context, but it was bound as a plain object.
  // Resolving through it must therefore fail with not_context.
  zpclient::DeferredResolveName notAContext(root_.in(), std::vector<Part>{{ctx_, ""}, {"obj5", "kind"}, {"x", ""}});
  notAContext.send_deferred();

  list.get_response();
  EXPECT_EQ(list.result<0>().length(), 10u);
  ASSERT_NE(list.result<1>().in(), nullptr);
  std::vector<std::unique_ptr<zpclient::DeferredIsA>> checks;
  for (auto& r : resolves) {
    r->get_response();
    ASSERT_NE(r->result<0>().in(), nullptr);
    // Each check goes out as soon as its object is known, while later resolves are still
    // unanswered, so new requests mix with outstanding replies on the connection.
    checks.push_back(std::make_unique<zpclient::DeferredIsA>(r->result<0>().in(), "IDL:omg.org/CosNaming/NamingContext:1.0"));
    checks.back()->send_deferred();
  }
  try {
    missing.get_response();
    // The service's exception appears when the reply is collected, not when the request is sent.
    // ADD_FAILURE lets the test go on, where FAIL would return with the remaining replies
    // uncollected.
    ADD_FAILURE() << "no exception";
  } catch (const CosNaming::NamingContext::NotFound& e) {
    EXPECT_EQ(e.why, CosNaming::NamingContext::missing_node);
  }
  byParts.get_response();
  ASSERT_NE(byParts.result<0>().in(), nullptr);
  EXPECT_TRUE(byParts.result<0>()->_is_equivalent(resolves[5]->result<0>().in()));
  try {
    otherKind.get_response();
    ADD_FAILURE() << "no exception";
  } catch (const CosNaming::NamingContext::NotFound& e) {
    ASSERT_EQ(e.rest_of_name.length(), 1u);
    EXPECT_STREQ(e.rest_of_name[0].id, "obj5");
    EXPECT_STREQ(e.rest_of_name[0].kind, "a kind of its own");
  }
  try {
    notAContext.get_response();
    ADD_FAILURE() << "no exception";
  } catch (const CosNaming::NamingContext::NotFound& e) {
    EXPECT_EQ(e.why, CosNaming::NamingContext::not_context);
  }
  // Sent after the `_is_a` checks, so it is collected after them. The iterator is destroyed only
  // once this reply has delivered the remaining bindings.
  zpclient::DeferredNextN rest(list.result<1>().in(), CORBA::ULong(100));
  rest.send_deferred();
  for (auto& c : checks) {
    c->get_response();
    EXPECT_TRUE(c->result<0>());  // the bound objects are the naming service itself
  }
  rest.get_response();
  EXPECT_TRUE(rest.result<0>());
  EXPECT_EQ(rest.result<1>().length(), CORBA::ULong(n - 10));
  zpclient::DeferredDestroy destroy(list.result<1>().in());
  destroy.send_deferred();
  destroy.get_response();
}

}  // namespace
