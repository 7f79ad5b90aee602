// The wire suite's mirror server: one mirror object per API interface, built on omniORB
// from the same IDL as our proxies, plus the control object the driver talks to.
//
//   zp-wire-mirror
// Listens on 127.0.0.1 only, prints the control object's IOR as the first line of
// standard output and serves until ZW_Control::Shutdown (or until its parent dies).
#include <omniORB4/CORBA.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ZW_Control.hh"
#include "zw_mirror.h"

namespace zw {
namespace {

std::vector<std::pair<std::string, MirrorRegistration::Factory>>& factories() {
  static std::vector<std::pair<std::string, MirrorRegistration::Factory>> all;
  return all;
}

std::map<std::string, CORBA::Object_var>& objects() {
  static std::map<std::string, CORBA::Object_var> all;
  return all;
}

std::mutex verdict_mutex;
std::condition_variable verdict_arrived;
std::map<std::string, std::string> verdicts;
CORBA::ULong received = 0;

std::string key(const std::string& iface, const std::string& op) { return iface + "::" + op; }

}  // namespace

MirrorRegistration::MirrorRegistration(const char* id, Factory make) { factories().emplace_back(id, make); }

// ---- edge values ----

namespace {

// One edge case as the mirror serves it: judges what arrived ("" when it is right) and
// puts the answer into `answer`.
using EdgeAnswer = std::function<std::string(const CORBA::Any& value, CORBA::Any& answer)>;

std::map<std::string, EdgeAnswer>& edges() {
  static std::map<std::string, EdgeAnswer> all;
  return all;
}

// The type code an any carries, for verdicts.
std::string type_of(const CORBA::Any& a) {
  CORBA::TypeCode_var tc = a.type();
  try {
    return tc->id();
  } catch (const CORBA::TypeCode::BadKind&) {
    return "a value of kind " + std::to_string(static_cast<int>(tc->kind()));
  }
}

// A value outside its type that omniORB refuses (no extraction, or a MARSHAL) or keeps as
// it was sent is a clean outcome.
std::string refused_or_kept(const std::function<bool(unsigned long&)>& extract, unsigned long sent) {
  try {
    unsigned long got = 0;
    if (!extract(got) || got == sent) return "";
    return "got " + std::to_string(got) + ", sent " + std::to_string(sent);
  } catch (const CORBA::MARSHAL&) {
    return "";
  }
}

// An any of a union's type that holds only a discriminator, which omniORB's own union
// classes cannot hold when the value is outside the enum.
void put_discriminator_only(CORBA::Any& answer, CORBA::TypeCode_ptr tc, CORBA::ULong d) {
  answer.PR_insert(tc, [](cdrStream& s, void* v) { *static_cast<CORBA::ULong*>(v) >>= s; }, &d);
}

}  // namespace

void register_enum_edges(const char* id, unsigned long n, EnumEdgeOps ops) {
  edges()[edge_name("enum", id)] = [id, n, ops](const CORBA::Any& value, CORBA::Any& answer) -> std::string {
    unsigned long got = 0;
    if (!ops.extract(value, got)) return "no value of " + std::string(id) + " in the any, which carries " + type_of(value);
    unsigned long want = pick(edge_seed("enum", id, false), n);
    ops.insert(answer, pick(edge_seed("enum", id, true), n));
    return got == want ? "" : "got " + std::to_string(got) + ", expected " + std::to_string(want);
  };
  edges()[edge_name("enum-outside-to", id)] = [id, n, ops](const CORBA::Any& value, CORBA::Any&) {
    return refused_or_kept([&](unsigned long& got) { return ops.extract(value, got); },
                           outside_enum(n, edge_seed("enum-outside-to", id, false)));
  };
  edges()[edge_name("enum-outside-back", id)] = [id, n, ops](const CORBA::Any&, CORBA::Any& answer) {
    ops.insert(answer, outside_enum(n, edge_seed("enum-outside-back", id, true)));
    return std::string();
  };
}

void register_union_edges(const char* id, bool has_none, unsigned long none, unsigned long enumerators,
                          UnionEdgeOps ops) {
  if (has_none && ops.insert_none) {
    edges()[edge_name("union-none", id)] = [id, none, ops](const CORBA::Any& value, CORBA::Any& answer) -> std::string {
      unsigned long got = 0;
      if (!ops.extract(value, got)) return "no value of " + std::string(id) + " in the any, which carries " + type_of(value);
      ops.insert_none(answer, none);
      return got == none ? "" : "discriminator " + std::to_string(got) + ", expected " + std::to_string(none);
    };
  }
  if (enumerators == 0) return;
  edges()[edge_name("union-outside-to", id)] = [id, enumerators, ops](const CORBA::Any& value, CORBA::Any&) {
    return refused_or_kept([&](unsigned long& got) { return ops.extract(value, got); },
                           outside_enum(enumerators, edge_seed("union-outside-to", id, false)));
  };
  edges()[edge_name("union-outside-back", id)] = [id, enumerators](const CORBA::Any& value, CORBA::Any& answer) {
    CORBA::TypeCode_var tc = value.type();
    put_discriminator_only(answer, tc, static_cast<CORBA::ULong>(outside_enum(enumerators, edge_seed("union-outside-back", id, true))));
    return std::string();
  };
}

CORBA::Object_ptr expected_object(const char* id) {
  auto it = objects().find(id);
  return it == objects().end() ? CORBA::Object::_nil() : it->second.in();
}

void record_verdict(const std::string& iface, const std::string& op, const std::string& verdict) {
  {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    verdicts[key(iface, op)] = verdict;
    ++received;
  }
  verdict_arrived.notify_all();
}

namespace {

class Control : public POA_ZW_Control {
 public:
  explicit Control(CORBA::ORB_ptr orb) : orb_(CORBA::ORB::_duplicate(orb)) {}

  CORBA::Object_ptr Mirror(const char* id) override { return CORBA::Object::_duplicate(expected_object(id)); }

  char* Verdict(const char* iface, const char* op) override {
    std::unique_lock<std::mutex> lock(verdict_mutex);
    std::string k = key(iface, op);
    // A oneway may still be in a dispatch thread when the driver asks.
    verdict_arrived.wait_for(lock, std::chrono::seconds(5), [&] { return verdicts.count(k) != 0; });
    auto it = verdicts.find(k);
    return CORBA::string_dup(it == verdicts.end() ? "not received" : it->second.c_str());
  }

  void SetRound(CORBA::ULong round) override {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    zw::round = round;
    verdicts.clear();
  }

  CORBA::ULong Received() override {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    return received;
  }

  CORBA::Any* Edge(const char* name, const CORBA::Any& value, CORBA::String_out verdict) override {
    auto answer = std::make_unique<CORBA::Any>();
    auto it = edges().find(name);
    std::string v = it == edges().end() ? "no such edge case" : it->second(value, *answer);
    verdict = CORBA::string_dup(v.c_str());
    return answer.release();
  }

  void Shutdown() override { orb_->shutdown(false); }

 private:
  CORBA::ORB_var orb_;
};

}  // namespace
}  // namespace zw

int main(int argc, char** argv) {
  // The driver starts us; never outlive it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4", options);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    for (auto& [id, make] : zw::factories()) {
      PortableServer::ServantBase* servant = make();
      PortableServer::ObjectId_var oid = poa->activate_object(servant);
      servant->_remove_ref();
      zw::objects()[id] = poa->id_to_reference(oid);
    }
    auto* control = new zw::Control(orb);
    PortableServer::ObjectId_var cid = poa->activate_object(control);
    control->_remove_ref();
    CORBA::Object_var cref = poa->id_to_reference(cid);
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();

    CORBA::String_var ior = orb->object_to_string(cref);
    std::printf("%s\n", ior.in());
    std::fflush(stdout);
    orb->run();
    zw::objects().clear();
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "zp-wire-mirror: %s\n", e._name());
    return 1;
  }
  return 0;
}
