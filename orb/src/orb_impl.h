// Broker internals shared by the ORB, the remote references and the adapter.
#pragma once

#include "corba/orb.h"
#include "corba/poa.h"
#include "ior.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace CORBA {

using IT_Clock = std::chrono::steady_clock;

enum IT_MsgType : Octet {
  IT_Request = 0, IT_Reply = 1, IT_CancelRequest = 2, IT_LocateRequest = 3, IT_LocateReply = 4,
  IT_CloseConnection = 5, IT_MessageError = 6, IT_Fragment = 7
};

// One whole GIOP message (fragments already joined), header included.
struct IT_Message {
  Octet minor = 0;
  bool little = IT_native_little_endian;
  Octet type = 0;
  std::vector<Octet> bytes;
};

struct IT_Connection {
  int fd = -1;
  bool outgoing = false;
  IT_Endpoint endpoint;  // target of an outgoing connection, peer of an incoming one
  std::vector<Octet> inbuf;
  ULong next_request_id = 1;
  bool codesets_sent = false;
  bool closed = false;
  bool close_received = false;  // the peer closed it in order: unanswered requests did not run
  std::unique_ptr<SystemException> error;
  IT_Clock::time_point last_input{};  // when octets last arrived
  std::unique_ptr<IT_Message> frag11;     // GIOP 1.1 message awaiting its fragments
  std::map<ULong, IT_Message> frag12;     // GIOP 1.2 messages awaiting fragments, by request id
  // Request ids awaiting a reply, and the replies received for them. A connection has
  // few calls in flight (one per nested call), so plain vectors beat tree nodes that
  // every call would allocate and free.
  std::vector<ULong> pending;
  std::vector<std::pair<ULong, IT_Message>> replies;

  bool awaits(ULong id) const { return std::find(pending.begin(), pending.end(), id) != pending.end(); }
  IT_Message* reply_for(ULong id) {
    for (auto& r : replies)
      if (r.first == id) return &r.second;
    return nullptr;
  }
  void store_reply(ULong id, IT_Message&& m) {
    if (IT_Message* r = reply_for(id))
      *r = std::move(m);
    else
      replies.emplace_back(id, std::move(m));
  }
  // The call with this id is over: no longer awaited, its reply (if any) dropped.
  void forget(ULong id) {
    std::erase(pending, id);
    std::erase_if(replies, [id](const auto& r) { return r.first == id; });
  }
};

struct IT_Incoming {
  std::shared_ptr<IT_Connection> conn;
  IT_Message msg;
  ULong request_id = 0;
  bool response_expected = true;
  std::string operation;
  std::vector<Octet> key;
  std::size_t args_pos = 0;  // offset of the arguments in msg.bytes
};

struct ORB::Impl {
  std::string id;
  ORB* self = nullptr;
  std::map<std::string, std::string> initrefs;
  std::string default_initref;
  std::string listen_bind;       // host to bind ("" for all interfaces)
  std::string listen_advertise;  // host put into references
  UShort listen_port_wanted = 0;
  int listen_fd = -1;
  UShort listen_port = 0;
  std::vector<std::shared_ptr<IT_Connection>> conns;
  std::deque<IT_Incoming> queue;
  bool shut_down = false;
  bool destroyed = false;
  PortableServer::POA_ptr root_poa = nullptr;
  std::map<std::string, PortableServer::POA_ptr> poas;  // by path, not owned
  std::string peer_host;
  UShort peer_port = 0;
  std::vector<struct pollfd> poll_fds;  // reused by pump
  std::vector<std::shared_ptr<IT_Connection>> poll_owners;
  std::size_t max_message = 64u << 20;
  std::size_t max_queued_requests = 1024;
  std::size_t max_incoming_connections = 64;
  int connect_timeout_ms = 10000;
  // Bound of a two-way call without a time-out policy: nothing waits forever.
  long long default_call_timeout_ms = 600000;

  ~Impl();
  void check_alive() const;
  void ensure_listening();

  std::shared_ptr<IT_Connection> connect(const IT_Endpoint& ep, IT_Clock::time_point deadline, bool timed);
  void send(IT_Connection& c, const Octet* data, std::size_t n, IT_Clock::time_point deadline);
  // Waits for input up to the deadline (none: returns at once) and handles what came.
  void pump(IT_Clock::time_point deadline);
  void close(IT_Connection& c, SystemException* error);

  // Reads what has arrived; with wait, an outgoing connection's receive may block for a
  // while (returning with nothing when it times out or a signal comes).
  void read_from(const std::shared_ptr<IT_Connection>& c, bool wait = false);
  void handle_message(const std::shared_ptr<IT_Connection>& c, IT_Message&& m);
  void handle_request(const std::shared_ptr<IT_Connection>& c, IT_Message&& m);
  void handle_locate(const std::shared_ptr<IT_Connection>& c, const IT_Message& m);
  void answer_builtin(IT_Incoming& in);
  bool dispatch_one();
  void send_system_exception(IT_Incoming& in, const SystemException& e);
  void send_message_error(IT_Connection& c, Octet minor);

  PortableServer::Servant find_servant(const std::vector<Octet>& key, PortableServer::POA_ptr* poa_out);
};

// A reference to an object reached over IIOP (possibly one of our own servants).
class IT_RemoteObject : public Object {
 public:
  IT_RemoteObject(ORB_ptr orb, IT_IOR ior);
  Boolean _is_a(const char* id) override;
  Boolean _non_existent() override;
  ULong _hash(ULong maximum) override;
  Object_ptr _set_policy_overrides(const PolicyList& policies, SetOverrideType how) override;
  ORB_ptr _it_get_orb_nc() override { return orb_.in(); }
  void _it_marshal(IT_OutStream& out) override { ior_.write(out); }
  const char* _it_get_type_id() override { return ior_.type_id.c_str(); }
  void _it_invoke(const char* operation, bool response_expected, IT_InvokeBody& body) override;

  const IT_IOR& ior() const { return ior_; }
  ULongLong timeout() const { return timeout_; }

 private:
  ORB_var orb_;
  IT_IOR ior_;
  IT_IOR target_;  // where requests go: the reference itself or a forward
  struct Targets;
  std::shared_ptr<const Targets> targets_;  // target_ decoded once
  ULongLong timeout_ = 0;  // 100 ns units, 0 for none
};

class IT_TimeoutPolicy : public Policy {
 public:
  explicit IT_TimeoutPolicy(ULongLong v) : value(v) {}
  PolicyType policy_type() const override { return RELATIVE_RT_TIMEOUT_POLICY_TYPE; }
  Policy_ptr copy() const override { return new IT_TimeoutPolicy(value); }
  ULongLong value;
};

// Writes the 12-octet GIOP header (size patched by IT_finish_message).
void IT_begin_message(IT_OutStream& out, Octet minor, Octet type, bool more_fragments = false);
void IT_finish_message(IT_OutStream& out);

}  // namespace CORBA
