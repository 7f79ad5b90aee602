// Our broker against omniORB: our client calling an omniORB server, and an omniORB client
// calling a servant of ours, over loopback.
#include "CORBA.h"
#include "ior.h"
#include "zp_time_scale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the broker against omniORB in both directions over real connections. The small
// IT_InvokeBody types each marshal one operation's arguments and unmarshal its results, and the
// tests pass them to _it_invoke or to a deferred request. The omniORB servers are child processes
// whose first output line is the reference to call. Most of them are told to stop through that
// reference; the one that a test freezes is driven by signals instead. In the last test the roles
// change: a servant here answers an omniORB client started as a child.
extern char** environ;

using namespace CORBA;

namespace {

// The names, kinds and order must match what the server sends back, since a returned value's type
// is compared with this one. Static storage lets a plain pointer to it be handed out.
constexpr TypeCodeMember point_members[] = {{"x", _tc_double, 0}, {"y", _tc_double, 0}, {"z", _tc_double, 0}};
constinit const TypeCode tc_point{tk_struct, "IDL:ZpOrbTest/Point:1.0", "Point", point_members, 3};

// Nothing but three doubles in a row: the marshalling below passes &x as the start of an array of
// three, so a field added or reordered here changes what is sent.
struct Point {
  Double x, y, z;
};

// Lets an Any carry a Point: the Any's value is written and read through these methods, and its
// type is tc_point.
struct PointStreamable : IT_Streamable {
  Point p{};
  void read(IT_InStream& in) override { in.read_double_array(&p.x, 3); }
  void write(IT_OutStream& out) const override { out.write_double_array(&p.x, 3); }
  IT_Streamable* clone(TypeCode_ptr) const override { return new PointStreamable(*this); }
  TypeCode_ptr get_type_nc() const override { return &tc_point; }
};

// Serves an operation that takes one long and returns one. The result lands in out, so the body
// must outlive the request, deferred or not.
struct LongCall final : IT_InvokeBody {
  Long in, out = 0;
  explicit LongCall(Long v) : in(v) {}
  void write_request(IT_OutStream& s) override { s.write_long(in); }
  void read_reply(IT_InStream& s) override { out = s.read_long(); }
};

struct EchoCall final : IT_InvokeBody {
  // The pointer alone is kept, so the text must live until the request is written.
  const char* in;
  std::string result;
  Long length = 0;
  explicit EchoCall(const char* s) : in(s) {}
  void write_request(IT_OutStream& s) override { s.write_string(in); }
  void read_reply(IT_InStream& s) override {
    // The return value comes before the out parameter in a reply, so the string is read first and
    // the length second. String_var frees the string once it is copied.
    String_var r = s.read_string();
    result = r.in();
    length = s.read_long();
  }
};

struct LongResult final : IT_InvokeBody {
  Long out = 0;
  void write_request(IT_OutStream&) override {}
  void read_reply(IT_InStream& s) override { out = s.read_long(); }
};

// For operations without arguments or results; the same object can serve several calls, as it
// holds no state.
struct Empty final : IT_InvokeBody {
  void write_request(IT_OutStream&) override {}
  void read_reply(IT_InStream&) override {}
};

// Keeps a reference to the value to send, which must outlive the call; the answer goes into an Any
// of its own.
struct AnyCall final : IT_InvokeBody {
  const Any& in;
  Any out;
  explicit AnyCall(const Any& a) : in(a) {}
  void write_request(IT_OutStream& s) override { s.write_any(in); }
  void read_reply(IT_InStream& s) override { s.read_any(out); }
};

struct SumCall final : IT_InvokeBody {
  const std::vector<Point>& pts;
  Double out = 0;
  explicit SumCall(const std::vector<Point>& p) : pts(p) {}
  void write_request(IT_OutStream& s) override {
    // A sequence travels as its element count and then its elements. The count is of points while
    // the array call counts doubles, so 1000 points write 1000 and then 3000 doubles.
    s.write_ulong(ULong(pts.size()));
    s.write_double_array(&pts[0].x, ULong(pts.size() * 3));
  }
  void read_reply(IT_InStream& s) override { out = s.read_double(); }
};

// Starts a server for each test and leaves echo as a reference to its object. A derived fixture
// changes the server's options alone.
class OmniServer : public ::testing::Test {
 protected:
  // Options of the omniORB server (its native code set, say).
  virtual std::string server_options() const { return ""; }
  void SetUp() override {
    server = popen((std::string(ZP_OMNI_ECHO_SERVER) + " " + server_options()).c_str(), "r");
    ASSERT_NE(server, nullptr);
    char line[4096] = {};
    // Blocks until the server has printed its reference, so no sleep is needed. A server that dies
    // before that gives end of file and fails here.
    ASSERT_NE(fgets(line, sizeof line, server), nullptr);
    std::string ior = line;
    while (!ior.empty() && ior.back() == '\n') ior.pop_back();
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    orb = ORB_init(argc, argv, "omni-interop");
    echo = orb->string_to_object(ior.c_str());
  }
  void TearDown() override {
    Empty stop;
    try {
      // Makes the server's run loop return so that its process ends; pclose waits for that end, so
      // this has to come first. The server may go before its reply does, hence the ignored
      // exception.
      echo->_it_invoke("stop", true, stop);
    } catch (const SystemException&) {
    }
    if (server) pclose(server);
    // The reference is let go before the ORB it belongs to is destroyed.
    echo = Object::_nil();
    orb->destroy();
  }
  FILE* server = nullptr;
  ORB_var orb;
  Object_var echo;
};

TEST_F(OmniServer, CallsWithArgumentsAndResults) {
  EXPECT_TRUE(echo->_is_a("IDL:ZpOrbTest/Echo:1.0"));
  EXPECT_FALSE(echo->_is_a("IDL:ZpOrbTest/Other:1.0"));  // asked of the server
  EXPECT_FALSE(echo->_non_existent());
  LongCall t(21);
  echo->_it_invoke("twice", true, t);
  EXPECT_EQ(t.out, 42);
  // Our strings are UTF-8; this server's are ISO 8859-1, where e acute is one octet.
  EchoCall e("h\xc3\xa9llo");
  echo->_it_invoke("echo_string", true, e);
  EXPECT_EQ(e.result, "h\xc3\xa9llo");
  // Six octets leave the test but the server counts five: e acute shrinks from two octets to one
  // on the way out and grows back on the way in.
  EXPECT_EQ(e.length, 5);
  for (Long i = 0; i < 3; ++i) {
    LongCall n(i);
    // false makes it a oneway: nothing comes back to say that it arrived, which is why the count
    // is polled below.
    echo->_it_invoke("note", false, n);
  }
  // omniORB may serve requests of one connection on threads side by side, so the two-way
  // call can overtake the last oneway in the server; each oneway arrives all the same.
  LongResult notes;
  const auto give_up = std::chrono::steady_clock::now() + zptest::Scaled(std::chrono::milliseconds(5000));
  echo->_it_invoke("notes", true, notes);
  while (notes.out < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    echo->_it_invoke("notes", true, notes);
  }
  EXPECT_EQ(notes.out, 3);
  std::vector<Point> pts(1000, Point{1, 2, 3});
  SumCall sum(pts);
  echo->_it_invoke("sum", true, sum);
  // Each point adds 1 + 2 + 3, and a thousand of them give 6000.
  EXPECT_EQ(sum.out, 6000.0);
}

// A thousand deferred requests outstanding at once on one connection to each of three
// omniORB servers: each reply reaches its request, and each outcome is the synchronous
// call's.
TEST_F(OmniServer, AThousandDeferredRequestsAcrossThreeServers) {
  std::vector<FILE*> others;
  // Index 0 is the fixture's own server, which TearDown stops; the two started here are stopped at
  // the end of the test.
  std::vector<Object_var> targets{echo};
  for (int i = 0; i < 2; ++i) {
    FILE* s = popen(ZP_OMNI_ECHO_SERVER, "r");
    ASSERT_NE(s, nullptr);
    others.push_back(s);
    char line[4096] = {};
    ASSERT_NE(fgets(line, sizeof line, s), nullptr);
    std::string ior = line;
    while (!ior.empty() && ior.back() == '\n') ior.pop_back();
    targets.push_back(orb->string_to_object(ior.c_str()));
  }
  constexpr int n = 1000;
  // Each request writes its answer into its body, so the bodies are held by pointer and stay put
  // while the vector grows. Declared before the requests, they are also destroyed after them.
  std::vector<std::unique_ptr<LongCall>> bodies;
  std::vector<std::unique_ptr<IT_DeferredRequest>> requests;
  for (int i = 0; i < n; ++i) {
    bodies.push_back(std::make_unique<LongCall>(i));
    // i % 3 spreads the calls over the servers in turn: 334 for the first and 333 for each of the
    // others.
    requests.push_back(std::make_unique<IT_DeferredRequest>(targets[i % 3], "twice", *bodies.back()));
    requests.back()->send_deferred();
  }
  Empty fail_body;
  IT_DeferredRequest fail(targets[1], "fail", fail_body);
  fail.send_deferred();
  IT_Cxx_DeferredCall<IT_Cxx_IsA> is_echo(targets[2], "IDL:ZpOrbTest/Echo:1.0");
  IT_Cxx_DeferredCall<IT_Cxx_IsA> is_other(targets[2], "IDL:ZpOrbTest/Other:1.0");
  is_echo.send_deferred();
  is_other.send_deferred();

  int handed_out = 0;
  while (orb->get_next_response()) ++handed_out;
  // The three beyond n are the fail call and the two type checks: a request that ends in an
  // exception is handed out like the others.
  EXPECT_EQ(handed_out, n + 3);
  for (int i = 0; i < n; ++i) {
    // The response has already been handed out, so this delivers the outcome. Each answer is twice
    // its own index, so a reply given to the wrong request shows.
    ASSERT_NO_THROW(requests[i]->get_response()) << i;
    ASSERT_EQ(bodies[i]->out, 2 * i);
  }
  try {
    fail.get_response();
    ADD_FAILURE() << "no exception";
  } catch (const NO_PERMISSION& x) {
    // The minor code and the completion status are those the server's fail() throws with, so both
    // must survive the trip.
    EXPECT_EQ(x.minor(), 7u);
    EXPECT_EQ(x.completed(), COMPLETED_YES);
  }
  is_echo.get_response();
  is_other.get_response();
  EXPECT_TRUE(is_echo.result<0>());
  EXPECT_FALSE(is_other.result<0>());

  // Starts at 1 to leave the fixture's server running for TearDown.
  for (std::size_t i = 1; i < targets.size(); ++i) {
    Empty stop;
    try {
      targets[i]->_it_invoke("stop", true, stop);
    } catch (const SystemException&) {
    }
  }
  for (FILE* s : others) pclose(s);
}

// The same fixture with a server that keeps strings in UTF-8, so no character has to be converted
// away.
class OmniUtf8Server : public OmniServer {
 protected:
  std::string server_options() const override { return "-ORBnativeCharCodeSet UTF-8"; }
};

TEST_F(OmniUtf8Server, StringsTravelAsUtf8) {
  EchoCall e("h\xc3\xa9llo");
  echo->_it_invoke("echo_string", true, e);
  EXPECT_EQ(e.result, "h\xc3\xa9llo");
  EXPECT_EQ(e.length, 6);  // the server got the two octets of e acute in UTF-8
  // A character ISO 8859-1 lacks reaches a UTF-8 server unchanged.
  EchoCall euro("\xe2\x82\xac");
  echo->_it_invoke("echo_string", true, euro);
  EXPECT_EQ(euro.result, "\xe2\x82\xac");
}

TEST_F(OmniServer, CharacterThatIso8859LacksIsDataConversion) {
  EchoCall euro("\xe2\x82\xac");
  try {
    echo->_it_invoke("echo_string", true, euro);
    FAIL();
  } catch (const DATA_CONVERSION& e) {
    // COMPLETED_NO says the server never ran the operation: the conversion fails while the request
    // is still being written.
    EXPECT_EQ(e.completed(), COMPLETED_NO);
  }
  // Shows that the connection is still usable; half a request left in it would spoil this call.
  LongCall t(2);
  echo->_it_invoke("twice", true, t);  // nothing of it went out
  EXPECT_EQ(t.out, 4);
}

TEST_F(OmniServer, SystemExceptionFromTheServer) {
  Empty e;
  try {
    echo->_it_invoke("fail", true, e);
    FAIL();
  } catch (const NO_PERMISSION& x) {
    EXPECT_EQ(x.minor(), 7u);
    EXPECT_EQ(x.completed(), COMPLETED_YES);
  }
  // The server answers an unknown operation name with BAD_OPERATION, and the reference stays good
  // for TearDown's stop.
  EXPECT_THROW(echo->_it_invoke("no_such_operation", true, e), BAD_OPERATION);
}

TEST_F(OmniServer, AnyValuesTravelBothWays) {
  Any u;
  u <<= ULongLong(30000000);
  AnyCall a1(u);
  echo->_it_invoke("echo_any", true, a1);
  // Starts at zero so that an extraction that did nothing could not pass.
  ULongLong v = 0;
  EXPECT_TRUE(a1.out >>= v);
  EXPECT_EQ(v, 30000000u);

  // A struct has no insertion operator here, so its value is put into the Any through a
  // streamable.
  auto* ps = new PointStreamable;
  ps->p = {1.5, -2, 3};
  Any p;
  p.it_set_streamable(ps);
  AnyCall a2(p);
  echo->_it_invoke("echo_any", true, a2);
  TypeCode_var t = a2.out.type();
  EXPECT_TRUE(t->equal(&tc_point));
  // The returned value is written out again and read as bare doubles, so its content is checked
  // without relying on PointStreamable. The stream was filled in this host's byte order and is
  // read in the same.
  IT_OutStream out;
  a2.out.it_write_value(out);
  IT_InStream in(out.data(), out.size(), IT_native_little_endian);
  EXPECT_EQ(in.read_double(), 1.5);
  EXPECT_EQ(in.read_double(), -2);
  EXPECT_EQ(in.read_double(), 3);
}

// Our servant, with the operations of ZpOrbTest::Echo that the omniORB client calls.
// An omniORB echo server of our own, whose process the test may stop and resume (to hold
// its replies as a busy or stopped server does).
class StoppableOmniServer {
 public:
  // Uses posix_spawn and not popen because the signals need the process id. The server's standard
  // output is led into a pipe, from which its reference is read.
  StoppableOmniServer() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = ZP_OMNI_ECHO_SERVER;
    char* argv[] = {arg0, nullptr};
    if (posix_spawn(&pid_, arg0, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With this side's copy of the write end closed, a server that dies closes the pipe and the
    // read ends instead of waiting for ever.
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') ior_ += c;
    ::close(out[0]);
  }
  // The process may still be stopped if a test ended early. waitpid collects it, so that no zombie
  // is left behind.
  ~StoppableOmniServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Returns once the server is stopped.
  void pause() const {
    kill(pid_, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped child too; without it this would wait for the
    // server's end.
    waitpid(pid_, &status, WUNTRACED);
  }
  void resume() const { kill(pid_, SIGCONT); }
  // The server's object as a corbaloc in the given GIOP version.
  std::string corbaloc(int minor) const {
    // The host, port and key are taken from the server's IOR, and the version is written by hand,
    // which lets one server be called in any GIOP version.
    IT_IIOPProfile p;
    if (!IT_IOR::from_string(ior_.c_str()).iiop(p)) return {};
    std::string key;
    for (Octet o : p.object_key) {
      // Room for a percent sign, two digits and the terminator. Every octet is escaped, so the
      // octet 0x52 becomes %52 and zero octets pass as well.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", o);
      key += hex;
    }
    return "corbaloc:iiop:1." + std::to_string(minor) + "@" + p.address.host + ":" + std::to_string(p.address.port) +
           "/" + key;
  }
  bool ok() const { return pid_ > 0 && !ior_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string ior_;
};

// A call given up on an omniORB server that holds its reply (stopped), in each GIOP
// version, then the next call on the same reference once it answers again: that call is
// answered. (omniORB's servers drop a connection on a CancelRequest of GIOP 1.0 or 1.1.)
TEST(OmniStopped, NextCallAfterOneGivenUpIsAnswered) {
  StoppableOmniServer server;
  ASSERT_TRUE(server.ok());
  // Three versions, each with a plain call and a deferred one: six rounds against a single server,
  // so each round must leave it running.
  for (int version : {0, 1, 2}) {
    for (bool deferred : {false, true}) {
      SCOPED_TRACE(std::string(deferred ? "deferred request" : "call") + ", GIOP 1." + std::to_string(version));
      // The interrupt belongs to the thread that makes the calls, so the worker has to fetch it
      // and hand it to this thread.
      std::promise<std::shared_ptr<IT_Interrupt>> handed;
      auto got = handed.get_future();
      std::atomic<bool> sent{false};
      std::string given_up = "none", next = "none";
      ULong next_minor = 0;
      Long after = 0;
      std::thread worker([&] {
        handed.set_value(IT_Interrupt::current());
        int argc = 1;
        char arg0[] = "test";
        char* argv[] = {arg0, nullptr};
        ORB_var orb = ORB_init(argc, argv, "omni-stopped");
        Object_var obj = orb->string_to_object(server.corbaloc(version).c_str());
        LongCall first(1);
        obj->_it_invoke("twice", true, first);  // the connection is open and answering
        // Stopped only after the first answer, so the next request goes out on an open connection
        // and its reply never comes while the server sleeps.
        server.pause();
        try {
          LongCall held(2);
          if (deferred) {
            IT_DeferredRequest request(obj, "twice", held);
            request.send_deferred();
            sent = true;
            request.get_response();
          } else {
            // Set before the call because the call blocks; the pause on the other thread gives it
            // time to get under way.
            sent = true;
            obj->_it_invoke("twice", true, held);
          }
        } catch (const SystemException& e) {
          given_up = e._name();
        }
        // Takes back the interrupt, which would otherwise be able to end the next call as well.
        IT_Interrupt::current()->clear();
        server.resume();
        try {
          LongCall again(3);
          obj->_it_invoke("twice", true, again);
          after = again.out;
        } catch (const SystemException& e) {
          next = e._name();
          next_minor = e.minor();
        }
        orb->destroy();
      });
      std::shared_ptr<IT_Interrupt> interrupt = got.get();
      // Waits at most 2000 times 5 ms, ten seconds, for the request, and then goes on so that a
      // stuck worker is interrupted too.
      for (int i = 0; i < 2000 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      interrupt->interrupt();
      worker.join();
      server.resume();
      EXPECT_EQ(given_up, "NO_RESPONSE");
      // The exception's name and minor code are carried out of the worker as values, so the checks
      // run on the test's own thread.
      EXPECT_EQ(next, "none") << "minor " << next_minor;
      // 3 doubled; the late reply to the held call would have brought 4.
      EXPECT_EQ(after, 6);
    }
  }
}

class EchoServant : public PortableServer::ServantBase {
 public:
  const char* _it_primary_interface() const override { return "IDL:ZpOrbTest/Echo:1.0"; }
  // Picks the operation by name, reads the arguments in order and writes the results in order:
  // return value first, then out parameters. Returning false says that the name is unknown.
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    std::string o = op;
    if (o == "twice") {
      r.reply().write_long(r.arguments().read_long() * 2);
    } else if (o == "echo_string") {
      String_var s = r.arguments().read_string();
      r.reply().write_string(s);
      // Counts octets of UTF-8, so the client's "h\xe9llo", five octets in its own code set, is
      // reported as 6, the number that client expects.
      r.reply().write_long(Long(std::strlen(s)));
    } else if (o == "note") {
      notes.push_back(r.arguments().read_long());
    } else if (o == "notes") {
      r.reply().write_long(Long(notes.size()));
    } else if (o == "fail") {
      throw NO_PERMISSION(7, COMPLETED_YES);
    } else if (o == "stop") {
      // Only noted: the test's loop ends when the client process does, not on this call.
      stopped = true;
    } else {
      return false;
    }
    return true;
  }
  std::vector<Long> notes;
  bool stopped = false;
};

TEST(OmniClient, CallsOurServantTwoWayAndOneway) {
  // Port 0 lets the system choose a free one; the reference made below carries the port really in
  // use.
  char arg0[] = "test", opt[] = "-ORBListenEndpoint", ep[] = "127.0.0.1:0";
  char* argv[] = {arg0, opt, ep, nullptr};
  int argc = 3;
  ORB_var orb = ORB_init(argc, argv, "omni-client-interop");
  Object_var root_obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
  PortableServer::POAManager_var mgr = root->the_POAManager();
  mgr->activate();
  // Lives on the stack, so it must be deactivated before the test returns.
  EchoServant servant;
  PortableServer::ObjectId_var id = root->activate_object(&servant);
  Object_var ref = root->id_to_reference(id.in());
  String_var ior = orb->object_to_string(ref);

  pid_t pid;
  char client[] = ZP_OMNI_ECHO_CLIENT;
  char* cargv[] = {client, const_cast<char*>(ior.in()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, client, nullptr, nullptr, cargv, environ), 0);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One loop both watches the client and serves it: WNOHANG returns at once, since a blocking wait
  // here would leave the client's calls unanswered.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed client is still collected before the failure returns from the test.
      waitpid(pid, &status, 0);
      FAIL() << "client hung";
    }
    if (orb->work_pending()) orb->perform_work();
  }
  EXPECT_TRUE(WIFEXITED(status));
  // The client exits 0 only if each of its own checks held, so this line covers the answers it
  // got; the two after it cover what reached the servant.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(servant.notes, (std::vector<Long>{1, 2}));
  EXPECT_TRUE(servant.stopped);
  root->deactivate_object(id.in());
  orb->destroy();
}

}  // namespace
