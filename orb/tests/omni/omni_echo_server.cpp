// An omniORB server of ZpOrbTest::Echo: prints its reference and serves until stop().
// ZP_ECHO_SERVER_OBJECTS=N makes N objects of it, one reference a line (a benchmark's
// site whose bindings each name an object of their own).
#include "zp_orbtest.hh"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace {

class EchoImpl : public POA_ZpOrbTest::Echo {
 public:
  explicit EchoImpl(CORBA::ORB_ptr orb) : orb_(CORBA::ORB::_duplicate(orb)) {}
  CORBA::Long twice(CORBA::Long v) override { return v * 2; }
  char* echo_string(const char* s, CORBA::Long& length) override {
    length = static_cast<CORBA::Long>(std::strlen(s));
    return CORBA::string_dup(s);
  }
  void note(CORBA::Long) override { ++notes_; }
  CORBA::Long notes() override { return notes_; }
  void fail() override { throw CORBA::NO_PERMISSION(7, CORBA::COMPLETED_YES); }
  CORBA::Any* echo_any(const CORBA::Any& a) override { return new CORBA::Any(a); }
  CORBA::Double sum(const ZpOrbTest::PointSeq& p) override {
    double s = 0;
    for (CORBA::ULong i = 0; i < p.length(); ++i) s += p[i].x + p[i].y + p[i].z;
    return s;
  }
  CORBA::Double sum_doubles(const ZpOrbTest::DoubleSeq& v) override {
    double s = 0;
    for (CORBA::ULong i = 0; i < v.length(); ++i) s += v[i];
    return s;
  }
  CORBA::ULong count_octets(const ZpOrbTest::OctetSeq& v) override { return v.length(); }
  void stop() override { orb_->shutdown(false); }

 private:
  CORBA::ORB_var orb_;
  CORBA::Long notes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Never outlive a test or benchmark run that failed to stop it: two minutes, or as many
  // seconds as ZP_ECHO_SERVER_SECONDS says (a long benchmark that stops it itself).
  unsigned lifetime = 120;
  if (const char* text = std::getenv("ZP_ECHO_SERVER_SECONDS")) {
    const long asked = std::strtol(text, nullptr, 10);
    if (asked > 0 && asked <= 24 * 3600) lifetime = static_cast<unsigned>(asked);
  }
  alarm(lifetime);
  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4", options);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
  long objects = 1;
  if (const char* text = std::getenv("ZP_ECHO_SERVER_OBJECTS")) objects = std::clamp(std::strtol(text, nullptr, 10), 1L, 100000L);
  for (long i = 0; i < objects; ++i) {
    EchoImpl* servant = new EchoImpl(orb);
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    servant->_remove_ref();
    CORBA::Object_var ref = poa->id_to_reference(id.in());
    CORBA::String_var ior = orb->object_to_string(ref);
    std::cout << ior.in() << '\n';
  }
  std::cout << std::flush;
  poa->the_POAManager()->activate();
  orb->run();
  orb->destroy();
  return 0;
}
