// Fuzz target: octets from a peer, both as replies to our calls and as requests to our
// servant. The first octet chooses the side. Everything runs on this thread: the octets
// are written to a loopback socket before the ORB reads them.
#include "CORBA.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace CORBA;

namespace {

struct Servant : PortableServer::ServantBase {
  const char* _it_primary_interface() const override { return "IDL:Fuzz:1.0"; }
  bool _dispatch(const char* op, IT_ServerRequest& r) override {
    if (std::string(op) == "any") {
      Any a;
      r.arguments().read_any(a);
      r.reply().write_any(a);
      return true;
    }
    if (std::string(op) == "obj") {
      Object_var o = r.arguments().read_Object();
      r.reply().write_Object(o);
      return true;
    }
    return false;
  }
};

struct Body final : IT_InvokeBody {
  Any result;
  void write_request(IT_OutStream& out) override { out.write_long(1); }
  void read_reply(IT_InStream& in) override { in.read_any(result); }
};

struct World {
  ORB_var orb;
  Servant servant;
  PortableServer::POA_var root;
  Object_var ref;

  World() {
    int argc = 3;
    char a0[] = "fuzz", a1[] = "-ORBListenEndpoint", a2[] = "127.0.0.1:0";
    char* argv[] = {a0, a1, a2, nullptr};
    orb = ORB_init(argc, argv, "fuzz");
    Object_var r = orb->resolve_initial_references("RootPOA");
    root = PortableServer::POA::_narrow(r);
    PortableServer::POAManager_var m = root->the_POAManager();
    m->activate();
    PortableServer::ObjectId_var id = root->activate_object(&servant);
    ref = root->id_to_reference(id.in());
  }
};

World& world() {
  static World w;
  return w;
}

void as_reply(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // A fresh listener per input, so that nothing of an earlier input is left on the way.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(l, 4);
  std::string url = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/k";
  Object_var plain = w.orb->string_to_object(url.c_str());
  // Bounded, since a forward or a CloseConnection makes the broker try again where no
  // one answers.
  Any t;
  t <<= ULongLong(2000000);  // 200 ms
  PolicyList pl;
  pl.length(1);
  pl[0] = w.orb->create_policy(RELATIVE_RT_TIMEOUT_POLICY_TYPE, t);
  Object_var obj = plain->_set_policy_overrides(pl, ADD_OVERRIDE);
  // A oneway opens the connection; the peer's octets are then waiting for the two-way
  // call, whose request id is 2 on that connection.
  Body first;
  try {
    obj->_it_invoke("hello", false, first);
  } catch (const SystemException&) {
    ::close(l);
    return;
  }
  int c = ::accept(l, nullptr, nullptr);
  if (c >= 0) {
    (void)::send(c, data, size, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    Body call;
    try {
      obj->_it_invoke("call", true, call);
    } catch (const SystemException&) {
    } catch (const UserException&) {
    }
    ::close(c);
  }
  ::close(l);
}

void as_request(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(w.orb->it_listen_port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return;
  }
  (void)::send(s, data, size, MSG_NOSIGNAL);
  ::shutdown(s, SHUT_WR);
  for (int i = 0; i < 4; ++i) {
    if (w.orb->work_pending()) w.orb->perform_work();
  }
  ::close(s);
  while (w.orb->work_pending()) w.orb->perform_work();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (data[0] & 1) as_request(data + 1, size - 1);
  else as_reply(data + 1, size - 1);
  return 0;
}
