// Servants behind our adapter, served by a child process running our ORB, and a callback
// servant in the calling process that is checked and called while a call of ours waits.
#include "echo_servant.h"
#include "giop_peer.h"
#include "ior.h"

#include "corba/interrupt.h"
#include "corba/serve_wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CORBA;
using namespace zp_test;

namespace {

// Records what it is notified of. An operation other than "notify" is turned down by returning
// false, before any argument is read; "notify" reads its one long and returns true. The tests look
// at got to tell whether a request was merely queued or has been dispatched.
class CallbackServant : public PortableServer::ServantBase {
 public:
  const char* _it_primary_interface() const override { return "IDL:Test/Callback:1.0"; }
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    if (std::string(op) != "notify") return false;
    got.push_back(r.arguments().read_long());
    return true;
  }
  std::vector<Long> got;
};

// Sends no arguments and reads a string followed by a boolean; the reads must keep that order, as
// the reply carries no names or types.
struct StringBody final : IT_InvokeBody {
  std::string s;
  Boolean flag = false;
  void write_request(IT_OutStream&) override {}
  void read_reply(IT_InStream& in) override {
    // read_string hands over a string the caller has to free, which the String_var does after the
    // copy into s.
    String_var v = in.read_string();
    s = v.in();
    flag = in.read_boolean();
  }
};

struct NotesBody final : IT_InvokeBody {
  std::vector<Long> notes;
  void write_request(IT_OutStream&) override {}
  void read_reply(IT_InStream& in) override {
    ULong n = in.read_ulong();
    // The count comes off the wire, so it is checked against the octets left, at 4 for each long,
    // before the loop trusts it.
    in.check_sequence_length(n, 4);
    for (ULong i = 0; i < n; ++i) notes.push_back(in.read_long());
  }
};

// For calls without arguments whose reply, if there is one, carries nothing of interest.
struct Empty final : IT_InvokeBody {
  void write_request(IT_OutStream&) override {}
  void read_reply(IT_InStream&) override {}
};

struct RefBody final : IT_InvokeBody {
  // Borrowed, not duplicated: the caller's reference has to outlive the call.
  Object_ptr ref;
  Boolean result = false;
  explicit RefBody(Object_ptr r) : ref(r) {}
  void write_request(IT_OutStream& out) override { out.write_Object(ref); }
  void read_reply(IT_InStream& in) override { result = in.read_boolean(); }
};

// Every test gets a server process and a client ORB of its own, so notes or a stop from one test
// never reach another.
class Servants : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.ior().rfind("IOR:", 0), 0u);
    // Arrays rather than literals, because argv needs writable characters. Port 0 lets the system
    // pick a free one; the client listens so that the server can call its servants.
    char arg0[] = "client", opt[] = "-ORBListenEndpoint", ep[] = "127.0.0.1:0";
    char* argv[] = {arg0, opt, ep, nullptr};
    int argc = 3;
    orb = ORB_init(argc, argv, "client");
    echo = orb->string_to_object(server.ior().c_str());
  }
  void TearDown() override {
    Empty stop;
    try {
      // Asks the server to end. It may drop the connection before the reply is out, so a system
      // exception here is no failure.
      echo->_it_invoke("stop", true, stop);
    } catch (const SystemException&) {
    }
    // The reference is let go before its ORB is destroyed, and destroying the ORB frees the id
    // "client" for the next SetUp.
    echo = Object::_nil();
    orb->destroy();
  }
  // Declared first and so destroyed last, after the reference and the ORB that talk to it.
  ServerProcess server;
  ORB_var orb;
  Object_var echo;
};

TEST_F(Servants, TwoWayOnewayAndBuiltIns) {
  EXPECT_TRUE(echo->_is_a("IDL:Test/Echo:1.0"));
  EXPECT_TRUE(echo->_is_a("IDL:omg.org/CORBA/Object:1.0"));
  EXPECT_FALSE(echo->_is_a("IDL:Test/Other:1.0"));
  EXPECT_FALSE(echo->_non_existent());
  LongCall t(20);
  echo->_it_invoke("twice", true, t);
  EXPECT_EQ(t.out, 40);
  for (Long i = 1; i <= 3; ++i) {
    LongCall n(i);
    // The false makes the call oneway: it returns without a reply, so the two-way "notes" below is
    // what shows that all three arrived.
    echo->_it_invoke("note", false, n);
  }
  NotesBody notes;
  echo->_it_invoke("notes", true, notes);
  EXPECT_EQ(notes.notes, (std::vector<Long>{1, 2, 3}));  // arrival order
}

TEST_F(Servants, ErrorsReachTheCaller) {
  Empty e;
  EXPECT_THROW(echo->_it_invoke("no_such_operation", true, e), BAD_OPERATION);
  try {
    echo->_it_invoke("fail", true, e);
    FAIL();
  } catch (const NO_PERMISSION& x) {
    // The minor code and completion status are set in the server process and must come through the
    // reply unchanged.
    EXPECT_EQ(x.minor(), 7u);
    EXPECT_EQ(x.completed(), COMPLETED_YES);
  }
  IT_IIOPProfile p;
  ASSERT_TRUE(IT_IOR::from_string(server.ior().c_str()).iiop(p));
  // The port changes from run to run, so it is taken from the server's own reference. %00 is the
  // zero octet between the adapter's path and the object id; the adapter exists, but it has no
  // object "nope".
  std::string url = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(p.address.port) + "/RootPOA/zp_client%00nope";
  Object_var ghost = orb->string_to_object(url.c_str());
  // The question whether the object is gone is answered with true, while an ordinary operation on
  // the same reference raises.
  EXPECT_TRUE(ghost->_non_existent());
  EXPECT_THROW(ghost->_it_invoke("twice", true, e), OBJECT_NOT_EXIST);
}

TEST_F(Servants, AnsweredInTheGiopVersionOfTheRequest) {
  IT_IIOPProfile p;
  ASSERT_TRUE(IT_IOR::from_string(server.ior().c_str()).iiop(p));
  for (const char* version : {"", "iiop:1.0@", "iiop:1.1@", "iiop:1.2@"}) {
    std::string url = std::string("corbaloc:") + (*version ? version : ":") + "127.0.0.1:" +
                      std::to_string(p.address.port) + "/RootPOA/zp_client%00zp1";
    Object_var obj = orb->string_to_object(url.c_str());
    EXPECT_TRUE(obj->_is_a("IDL:Test/Echo:1.0")) << url;
    LongCall t(-7);
    obj->_it_invoke("twice", true, t);
    EXPECT_EQ(t.out, -14) << url;
  }
}

TEST_F(Servants, ServantLearnsThePeerAddress) {
  StringBody b;
  echo->_it_invoke("peer", true, b);
  EXPECT_EQ(b.s, "127.0.0.1");
  EXPECT_TRUE(b.flag);
}

TEST_F(Servants, CallbackIsCheckedAtOnceAndCalledAfterwardsInOrder) {
  Object_var root_obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
  PortableServer::POAManager_var mgr = root->the_POAManager();
  // Requests to our servants are served only once the adapter's manager is active.
  mgr->activate();
  CallbackServant cb;
  PortableServer::ObjectId_var id = root->activate_object(&cb);
  Object_var ref = root->id_to_reference(id.in());
  Object_var again = root->servant_to_reference(&cb);
  EXPECT_TRUE(ref->_is_equivalent(again));

  // The server asks _is_a of our reference while our call waits: answered at once. Its
  // oneway notifications are queued, not run inside the wait.
  RefBody call(ref);
  echo->_it_invoke("call_me_back", true, call);
  EXPECT_TRUE(call.result);
  EXPECT_TRUE(cb.got.empty());
  // Waits for the two notifications in at most 200 rounds, sleeping 5 ms when nothing is queued,
  // so a lost one fails the test after about a second instead of hanging it.
  for (int i = 0; i < 200 && cb.got.size() < 2; ++i)
    if (orb->work_pending()) orb->perform_work();
    else usleep(5000);
  EXPECT_EQ(cb.got, (std::vector<Long>{1, 2}));
  // The servant lives on this test's stack, so the adapter must let go of it before the function
  // returns; afterwards its reference answers that the object is gone.
  root->deactivate_object(id.in());
  EXPECT_TRUE(ref->_non_existent());
}

// A wait for work: false when its bound passes with nothing to serve or the thread is
// interrupted; true once a request is queued, which perform_work then dispatches.
TEST_F(Servants, WaitForWorkEndsWithARequestTheBoundOrTheInterrupt) {
  Object_var root_obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
  PortableServer::POAManager_var mgr = root->the_POAManager();
  mgr->activate();
  CallbackServant cb;
  PortableServer::ObjectId_var id = root->activate_object(&cb);
  Object_var ref = root->id_to_reference(id.in());

  EXPECT_FALSE(IT_wait_for_work(orb.in(), std::chrono::milliseconds(20)));
  // Raised before the wait begins, so the wait has to notice an interrupt already pending instead
  // of sleeping out its 30 seconds.
  IT_Interrupt::current()->interrupt();
  EXPECT_FALSE(IT_wait_for_work(orb.in(), std::chrono::seconds(30)));
  // Left set, it would also end the waits below, which are meant to end with a request.
  IT_Interrupt::current()->clear();

  RefBody call(ref);
  echo->_it_invoke("call_me_back", true, call);
  ASSERT_TRUE(call.result);
  while (cb.got.size() < 2 && IT_wait_for_work(orb.in(), std::chrono::seconds(10))) orb->perform_work();
  EXPECT_EQ(cb.got, (std::vector<Long>{1, 2}));
  // Both notifications have been served, so nothing may be left in the queue.
  EXPECT_FALSE(IT_wait_for_work(orb.in(), std::chrono::milliseconds(1)));
  root->deactivate_object(id.in());
}

// Octets a hostile client sends to our server: each costs it its connection, never the
// server its life.
class HostileRequests : public Servants, public ::testing::WithParamInterface<Bytes> {};

TEST_P(HostileRequests, LeaveTheServerServing) {
  IT_IIOPProfile p;
  ASSERT_TRUE(IT_IOR::from_string(server.ior().c_str()).iiop(p));
  // A plain socket, so that octets no ORB would send can reach the server.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(p.address.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Peer::send_all(s, GetParam());
  ::shutdown(s, SHUT_WR);
  char buf[256];
  pollfd pf{s, POLLIN, 0};
  // The server answers (MessageError, a reply) or closes; it never leaves us hanging.
  ASSERT_GT(::poll(&pf, 1, 5000), 0);
  // Reads until the server closes or the connection fails; what it answers does not matter here.
  while (::recv(s, buf, sizeof buf, 0) > 0) {
  }
  ::close(s);
  // A good call through the ORB afterwards shows that the server process is still alive and
  // serving.
  LongCall t(5);
  echo->_it_invoke("twice", true, t);
  EXPECT_EQ(t.out, 10);
}

// Builds a well-formed GIOP 1.2 request around the given parts, so a case is wrong only in what it
// passes in. The string of zeros needs its length of 4 spelled out, or it would end after the
// first octet. Arguments start on an 8-octet boundary; with none, no padding is added either.
Bytes request12(const std::string& op, const Bytes& key, const Bytes& args) {
  Msg m(2, 0);
  m.u32(1).raw(std::string("\x03\0\0\0", 4)).u16(0).u32(CORBA::ULong(key.size())).raw(key).str(op).u32(0);
  if (!args.empty()) m.align(8).raw(args);
  return m.done();
}

// The same key that the URLs above write as "/RootPOA/zp_client%00zp1", with the zero octet in
// place of %00.
const Bytes kKey = {'R', 'o', 'o', 't', 'P', 'O', 'A', '/', 'z', 'p', '_', 'c', 'l', 'i', 'e', 'n', 't', 0, 'z', 'p', '1'};

// The first four are raw headers: a wrong magic, a size of 0x7FFFFFFF with no body, a size of 100
// followed by 2 octets, and a 4-octet body that ends after the request id. The rest are whole
// messages whose content is wrong or unexpected.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRequests,
    ::testing::Values(Bytes{'J', 'U', 'N', 'K', 1, 2, 0, 0, 0, 0, 0, 0},
                      Bytes{'G', 'I', 'O', 'P', 1, 2, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F},
                      Bytes{'G', 'I', 'O', 'P', 1, 2, 1, 0, 100, 0, 0, 0, 1, 2},
                      Bytes{'G', 'I', 'O', 'P', 1, 2, 1, 0, 4, 0, 0, 0, 9, 0, 0, 0},
                      request12("twice", kKey, {}),                       // argument missing
                      request12("_is_a", kKey, {0xFF, 0xFF, 0xFF, 0xFF}),  // huge string
                      request12("twice", Bytes{'x'}, {1, 0, 0, 0}),        // no such object
                      Msg(2, 6).done(),                                    // MessageError
                      Msg(2, 7).u32(77).done()));                          // stray fragment

}  // namespace
