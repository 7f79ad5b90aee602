// The GIOP messages that reach the broker, and the serving of incoming requests: parsing
// them, answering what the broker answers itself, queueing the rest for perform_work/run,
// and dispatching them to servants one at a time.
#include "codeset.h"
#include "orb_impl.h"

#include "corba/any.h"
#include "corba/string.h"

#include <cstring>

namespace CORBA {

// ---- messages -----------------------------------------------------------------------

void IT_begin_message(IT_OutStream& out, Octet minor, Octet type, bool more_fragments) {
  Octet* h = out.grab(12);
  h[0] = 'G'; h[1] = 'I'; h[2] = 'O'; h[3] = 'P';
  h[4] = 1;
  h[5] = minor;
  h[6] = static_cast<Octet>((IT_native_little_endian ? 1 : 0) | (more_fragments ? 2 : 0));
  h[7] = type;
  std::memset(h + 8, 0, 4);
}

void IT_finish_message(IT_OutStream& out) {
  out.patch_ulong(8, static_cast<ULong>(out.size() - 12));
}

namespace {

ULong read_ulong_at(const IT_Buffer& b, std::size_t pos, bool little) {
  ULong v;
  std::memcpy(&v, b.data() + pos, 4);
  return little == IT_native_little_endian ? v : IT_bswap(v);
}

// Reads a request's service contexts; the char code set a CodeSets context names goes to
// *tcs_char (left alone when there is none or it cannot be read).
void read_service_contexts(IT_InStream& in, ULong* tcs_char) {
  ULong n = in.read_ulong();
  in.check_sequence_length(n, 8);
  for (ULong i = 0; i < n; ++i) {
    ULong id = in.read_ulong();
    ULong len = in.read_ulong();
    const Octet* body = in.read_raw(len);
    if (id == 1 && tcs_char) {
      if (ULong tcs = IT_read_codesets_context(body, len)) *tcs_char = tcs;
    }
  }
}

std::vector<Octet> read_key_from_target(IT_InStream& in) {
  Short disc = in.read_short();
  if (disc == 0) {
    ULong n = in.read_ulong();
    const Octet* p = in.read_raw(n);
    return std::vector<Octet>(p, p + n);
  }
  IT_IOR ior;
  if (disc == 1) {
    IT_TaggedData prof;
    prof.tag = in.read_ulong();
    ULong n = in.read_ulong();
    const Octet* p = in.read_raw(n);
    prof.data.assign(p, p + n);
    ior.profiles.push_back(prof);
  } else if (disc == 2) {
    in.read_ulong();
    ior = IT_IOR::read(in);
  } else {
    in.marshal_error();
  }
  IT_IIOPProfile p;
  if (!ior.iiop(p)) in.marshal_error();
  return p.object_key;
}

}  // namespace

void ORB::Impl::handle_message(const std::shared_ptr<IT_Connection>& c, IT_Message&& m) {
  switch (m.type) {
    case IT_Reply:
    case IT_LocateReply: {
      ULong id = 0;
      try {
        IT_InStream in(m.bytes.data(), m.bytes.size(), m.little, nullptr, 0);
        in.skip(12);
        if (m.type == IT_Reply && m.minor < 2) read_service_contexts(in, nullptr);
        id = in.read_ulong();
      } catch (const MARSHAL&) {
        MARSHAL e(7, COMPLETED_MAYBE);
        close(*c, &e);
        return;
      }
      // A reply to a request nobody awaits any longer (timed out) is dropped.
      if (IT_CallTable::Call* call = c->calls.find(id)) {
        const bool first = !call->replied;
        call->reply = std::move(m);
        call->replied = true;
        // (Read just now: the receive that framed it set the time.)
        call->replied_at = c->last_input;
        if (first) reply_stored(*call);
      }
      return;
    }
    case IT_Request:
      handle_request(c, std::move(m));
      return;
    case IT_LocateRequest:
      handle_locate(c, m);
      return;
    case IT_CancelRequest: {
      if (m.bytes.size() < 16) return;
      ULong id = read_ulong_at(m.bytes, 12, m.little);
      queue.erase_if([&](const IT_Incoming& r) { return r.conn == c && r.request_id == id; });
      return;
    }
    case IT_CloseConnection: {
      c->close_received = true;
      close(*c, nullptr);
      return;
    }
    case IT_MessageError: {
      COMM_FAILURE e(8, COMPLETED_MAYBE);
      close(*c, &e);
      return;
    }
    default:
      refuse(*c, m.minor, COMM_FAILURE(9, COMPLETED_MAYBE));
  }
}

// ---- serving ------------------------------------------------------------------------

namespace {

// A Reply's header up to its body (status 0 no exception, 2 system exception). Before 1.2
// the empty service context list comes first; 1.2 puts it last and aligns the body to 8.
void begin_reply(IT_OutStream& out, const IT_Incoming& in, ULong status) {
  IT_begin_message(out, in.msg.minor, IT_Reply);
  if (in.msg.minor < 2) {
    out.write_ulong(0);
    out.write_ulong(in.request_id);
    out.write_ulong(status);
  } else {
    out.write_ulong(in.request_id);
    out.write_ulong(status);
    out.write_ulong(0);
    out.align(8);
  }
}

class ServerRequest final : public IT_ServerRequest {
 public:
  ServerRequest(IT_Incoming& in, ORB_ptr orb)
      : in_(in), args_(in.msg.bytes.data(), in.msg.bytes.size(), in.msg.little, orb, 0), reply_(orb) {
    args_.skip(in.args_pos);
    args_.char_coding(in.coding);
    // The arguments are read once: a large run's pages go as soon as it is copied out.
    if (in.msg.bytes.mapped()) args_.give_back_runs();
    reply_.char_coding(in.coding);
    // The reply header is written first so that the results are aligned as they will be sent.
    begin_reply(reply_, in, 0);
    body_start_ = reply_.size();
  }
  const char* operation() const override { return in_.operation.c_str(); }
  bool response_expected() const override { return in_.response_expected; }
  IT_InStream& arguments() override { return args_; }
  IT_OutStream& reply() override { return reply_; }
  const char* peer_host() const override { return in_.conn->endpoint.host.c_str(); }
  UShort peer_port() const override { return in_.conn->endpoint.port; }
  IT_OutStream& finished() {
    // A GIOP 1.2 reply without a body carries no alignment padding.
    if (in_.msg.minor >= 2 && reply_.size() == body_start_) reply_.rewind_to(24);
    IT_finish_message(reply_);
    return reply_;
  }

 private:
  IT_Incoming& in_;
  IT_InStream args_;
  IT_OutStream reply_;
  std::size_t body_start_ = 0;
};

}  // namespace

void ORB::Impl::send_system_exception(IT_Incoming& in, const SystemException& e) {
  if (!in.response_expected) return;
  IT_OutStream out;
  begin_reply(out, in, 2);
  out.write_string(e._rep_id());
  out.write_ulong(e.minor());
  out.write_ulong(e.completed());
  IT_finish_message(out);
  send_to_peer(*in.conn, out);
}

void ORB::Impl::handle_request(const std::shared_ptr<IT_Connection>& c, IT_Message&& m) {
  IT_Incoming in;
  in.conn = c;
  // Code sets are negotiated from GIOP 1.1 on; the caller names its choice once, in its
  // first request on the connection.
  ULong tcs = c->tcs_char;
  ULong* tcs_out = m.minor >= 1 ? &tcs : nullptr;
  try {
    IT_InStream s(m.bytes.data(), m.bytes.size(), m.little, nullptr, 0);
    s.skip(12);
    if (m.minor < 2) {
      read_service_contexts(s, tcs_out);
      in.request_id = s.read_ulong();
      in.response_expected = s.read_boolean();
      if (m.minor == 1) s.skip(3);
      ULong n = s.read_ulong();
      const Octet* k = s.read_raw(n);
      in.key.assign(k, k + n);
      char* op = s.read_string();
      in.operation = op;
      string_free(op);
      ULong pn = s.read_ulong();
      s.skip(pn);
    } else {
      in.request_id = s.read_ulong();
      Octet flags = s.read_octet();
      in.response_expected = (flags & 1) != 0;
      s.skip(3);
      in.key = read_key_from_target(s);
      char* op = s.read_string();
      in.operation = op;
      string_free(op);
      read_service_contexts(s, tcs_out);
      if (s.remaining()) s.align(8);
    }
    in.args_pos = s.position();
  } catch (const MARSHAL&) {
    refuse(*c, m.minor, COMM_FAILURE(10, COMPLETED_MAYBE));
    return;
  }
  c->tcs_char = tcs;
  in.coding = m.minor >= 1 ? IT_coding_for(tcs) : IT_CharCoding::latin1;
  in.msg = std::move(m);
  const std::string& op = in.operation;
  if (op == "_is_a" || op == "_non_existent" || op == "_not_existent" || op == "_interface") {
    // Answered at once, even while a call of ours waits, so that a peer checking one of
    // our references in the middle of a call cannot deadlock us.
    answer_builtin(in);
    return;
  }
  // What waits for perform_work/run is bounded by the pump, which stops reading while it
  // is at its bound: nothing that arrived whole is turned away, a oneway least of all.
  queue.push(std::move(in));
}

void ORB::Impl::answer_builtin(IT_Incoming& in) {
  PortableServer::POA_ptr poa = nullptr;
  PortableServer::Servant servant = find_servant(in.key, &poa);
  const std::string& op = in.operation;
  ServerRequest req(in, self);
  try {
    if (op == "_non_existent" || op == "_not_existent") {
      req.reply().write_boolean(servant == nullptr || servant->_non_existent());
    } else if (!servant) {
      throw OBJECT_NOT_EXIST(0, COMPLETED_NO);
    } else if (op == "_is_a") {
      char* id = req.arguments().read_string();
      String_var holder(id);
      req.reply().write_boolean(servant->_is_a(id));
    } else {
      req.reply().write_Object(nullptr);  // no interface repository
    }
  } catch (const SystemException& e) {
    send_system_exception(in, e);
    return;
  }
  if (in.response_expected) send_to_peer(*in.conn, req.finished());
}

void ORB::Impl::handle_locate(const std::shared_ptr<IT_Connection>& c, const IT_Message& m) {
  ULong id = 0;
  std::vector<Octet> key;
  try {
    IT_InStream s(m.bytes.data(), m.bytes.size(), m.little, nullptr, 0);
    s.skip(12);
    id = s.read_ulong();
    if (m.minor < 2) {
      ULong n = s.read_ulong();
      const Octet* k = s.read_raw(n);
      key.assign(k, k + n);
    } else {
      key = read_key_from_target(s);
    }
  } catch (const MARSHAL&) {
    refuse(*c, m.minor, COMM_FAILURE(11, COMPLETED_MAYBE));
    return;
  }
  IT_OutStream out;
  IT_begin_message(out, m.minor, IT_LocateReply);
  out.write_ulong(id);
  out.write_ulong(find_servant(key, nullptr) ? 1 : 0);
  IT_finish_message(out);
  send_to_peer(*c, out);
}

bool ORB::Impl::dispatch_one() {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    PortableServer::POA_ptr poa = nullptr;
    PortableServer::Servant servant = find_servant(it->key, &poa);
    if (poa && poa->the_POAManager_state() == PortableServer::POAManager::HOLDING) continue;
    IT_Incoming in = queue.take(it);
    // A oneway request was complete when it arrived: the sender closing its connection
    // afterwards (a server that announces its exit and goes) must not lose it. A two-way
    // request whose connection is gone has nobody left to answer.
    if (in.conn->closed && in.response_expected) return true;
    if (!servant) {
      send_system_exception(in, OBJECT_NOT_EXIST(0, COMPLETED_NO));
      return true;
    }
    ServerRequest req(in, self);
    std::string saved_host = peer_host;
    UShort saved_port = peer_port;
    peer_host = in.conn->endpoint.host;
    peer_port = in.conn->endpoint.port;
    struct Restore {
      Impl& i; std::string h; UShort p;
      ~Restore() { i.peer_host = h; i.peer_port = p; }
    } restore{*this, saved_host, saved_port};
    try {
      if (!servant->_dispatch(in.operation.c_str(), req)) throw BAD_OPERATION(0, COMPLETED_NO);
    } catch (const SystemException& e) {
      send_system_exception(in, e);
      return true;
    } catch (...) {
      send_system_exception(in, UNKNOWN(0, COMPLETED_MAYBE));
      return true;
    }
    if (in.response_expected) send_to_peer(*in.conn, req.finished());
    // What the peer did not take at once waits in the process's account: settled now, not
    // at the next pump, which may come only after many more replies have been queued.
    if (!in.conn->outq.empty()) enforce_input_budget();
    return true;
  }
  return false;
}

}  // namespace CORBA
