// An omniORB server of the fixture IDL (omniORB's own stubs and skeletons), the independent
// peer of the generated-proxy interop test. It prints the references of an FX_Thing and
// an FX_Mod::Service, one per line, and serves until Shutdown. Every operation answers
// with a value the client can predict from what it sent.
#include "GenFixture_defaults.hh"

#include <iostream>
#include <string>

namespace {

// The servant behind the Thing reference. Notify stores the text that name() later returns, and
// level is kept between calls; the other data operations depend only on their arguments. Results
// and outs of variable size are allocated afresh, because the caller of a servant method takes
// ownership of them.
class Thing : public FX_Thing_default {
 public:
  // Takes its own reference to the ORB, because orb_ releases one when the servant dies.
  explicit Thing(CORBA::ORB_ptr orb) : orb_(CORBA::ORB::_duplicate(orb)) {}

  CORBA::Long Ping(CORBA::Long v) override { return v + 1; }
  char* name() override { return CORBA::string_dup(last_.c_str()); }
  CORBA::Long level() override { return level_; }
  void level(CORBA::Long v) override { level_ = v; }

  CORBA::Double Basic(CORBA::Short s, CORBA::ULong u, CORBA::Boolean b, CORBA::Long_out o, CORBA::Double& io) override {
    o = s + static_cast<CORBA::Long>(u) + (b ? 100 : 0);
    io = io * 2;
    // Dividing by 2.0 keeps the fraction: 3 gives 1.5, not 1.
    return s / 2.0;
  }
  char* Strings(const char* s, CORBA::String_out o, char*& io) override {
    o = CORBA::string_dup((std::string(s) + "!").c_str());
    // The new text is built before the old string is freed, since it is made from it.
    std::string n = std::string(io) + "?";
    CORBA::string_free(io);
    io = CORBA::string_dup(n.c_str());
    return CORBA::string_dup((std::string("r:") + s).c_str());
  }
  FX_Point Structs(const FX_Point& p, FX_Point_out o, FX_Point& io) override {
    o.x = p.x + 1;
    o.y = p.y + 1;
    o.z = p.z + 1;
    // Only z is overwritten; x and y go back as they arrived.
    io.z = p.x;
    FX_Point r;
    r.x = p.z;
    r.y = p.y;
    r.z = p.x;
    return r;
  }
  FX_Names* Variable(const FX_Names& n, FX_Names_out o, FX_Names& io) override {
    FX_Names* out = new FX_Names;
    out->first = n.last;
    out->last = n.first;
    o = out;
    CORBA::ULong len = io.others.length();
    // Growing the sequence keeps its elements, and the old length is the index of the new last
    // one.
    io.others.length(len + 1);
    io.others[len] = n.first;
    return new FX_Names(n);
  }
  FX_Value* Unions(const FX_Value& v, FX_Value_out o, FX_Value& io) override {
    o = new FX_Value(v);
    // The number may be read only while its branch is active, which FX_Red marks.
    if (io._d() == FX_Red)
      io.number(io.number() + 1);
    else
      io.text("set");
    return new FX_Value(v);
  }
  FX_PointSequence* Sequences(const FX_PointSequence& s, FX_PointSequence_out o, FX_PointSequence& io) override {
    FX_PointSequence* rev = new FX_PointSequence;
    rev->length(s.length());
    // For three elements, index 0 takes element 2. An empty input never enters the loop, so the
    // unsigned subtraction cannot wrap.
    for (CORBA::ULong i = 0; i < s.length(); ++i) (*rev)[i] = s[s.length() - 1 - i];
    o = rev;
    CORBA::ULong len = io.length();
    io.length(len + s.length());
    for (CORBA::ULong i = 0; i < s.length(); ++i) io[len + i] = s[i];
    return new FX_PointSequence(s);
  }
  FX_Thing_ptr References(FX_Thing_ptr t, FX_Thing_out o, FX_Thing_ptr& io) override {
    o = FX_Thing::_duplicate(t);
    // Flips the inout: nil becomes a new reference to t, and a non-nil one is released before it
    // is overwritten, because the servant owns the incoming reference. If t is nil, the duplicate
    // is nil too.
    if (CORBA::is_nil(io)) {
      io = FX_Thing::_duplicate(t);
    } else {
      CORBA::release(io);
      io = FX_Thing::_nil();
    }
    return _this();
  }
  FX_Matrix_slice* Arrays(const FX_Matrix m, FX_Matrix_out o, FX_Matrix io) override {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c) {
        o[r][c] = m[r][c] * 2;
        io[r][c] += m[r][c];
      }
    // C++ cannot return an array by value, so the result is a heap copy passed back as a slice
    // pointer.
    return FX_Matrix_dup(m);
  }
  CORBA::Any* Anys(const CORBA::Any& a, CORBA::Any_out o, CORBA::Any& io) override {
    o = new CORBA::Any(a);
    io <<= static_cast<CORBA::ULong>(9);
    return new CORBA::Any(a);
  }
  FX_Thing::Mode Enums(FX_Thing::Mode m, FX_Thing::Mode_out o, FX_Thing::Mode& io) override {
    o = m;
    io = FX_Thing::M_On;
    return m == FX_Thing::M_On ? FX_Thing::M_Off : FX_Thing::M_On;
  }
  FX_Thing::InfoSequence* Nested(const FX_Thing::InfoSequence& s) override { return new FX_Thing::InfoSequence(s); }
  FX_DoubleFour* Bounded(const FX_DoubleFour& s) override {
    FX_DoubleFour* r = new FX_DoubleFour(s);
    for (CORBA::ULong i = 0; i < r->length(); ++i) (*r)[i] += 1;
    return r;
  }
  FX_ThingSequence* Things(const FX_ThingSequence& s) override { return new FX_ThingSequence(s); }
  void Nothing() override { ++nothing_; }
  void Notify(const char* what) override { last_ = what; }
  // False means do not wait for running requests. Waiting here could not work, because this call
  // is itself one of them.
  void Shutdown() override { orb_->shutdown(false); }

 private:
  CORBA::ORB_var orb_;
  std::string last_ = "peer";
  CORBA::Long level_ = 0;
  int nothing_ = 0;
};

class Service : public FX_Mod_Service_default {
 public:
  // Returns normally for other text, so a client can test success and both exceptions with one
  // operation.
  void Run(const char* what) override {
    std::string w = what;
    if (w == "fail") throw FX_Mod::Failed(7, ("why:" + w).c_str());
    if (w == "empty") throw FX_Mod::Empty();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Listens on loopback only, with the port left empty so that a free one is chosen. The null pair
  // ends the list.
  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4", options);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
  Thing* thing = new Thing(orb);
  Service* service = new Service;
  PortableServer::ObjectId_var tid = poa->activate_object(thing);
  PortableServer::ObjectId_var sid = poa->activate_object(service);
  // The POA took its own reference on activation, so dropping the creator's leaves the servant's
  // lifetime to the POA.
  thing->_remove_ref();
  service->_remove_ref();
  CORBA::Object_var tref = poa->id_to_reference(tid.in());
  CORBA::Object_var sref = poa->id_to_reference(sid.in());
  CORBA::String_var tior = orb->object_to_string(tref);
  CORBA::String_var sior = orb->object_to_string(sref);
  // The client reads these lines in this order. endl flushes them; otherwise they could stay in
  // the pipe's buffer while this process blocks in run() and the client waits.
  std::cout << tior.in() << "\n" << sior.in() << std::endl;
  // Until this call the POA holds incoming requests, so a client that connects early waits instead
  // of failing.
  poa->the_POAManager()->activate();
  // Blocks until Thing::Shutdown stops the ORB.
  orb->run();
  orb->destroy();
  return 0;
}
