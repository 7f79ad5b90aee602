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
#include <map>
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
