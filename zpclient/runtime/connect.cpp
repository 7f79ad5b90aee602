#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "CosNaming.hh"
#include "call_timeout.h"
#include "diagnostics.h"
#include "naming_path.h"
#include "naming_timeout.h"
#include "peer_check.h"
#include "zp_runtime.h"

namespace {

// Process-wide runtime state. The brokers live until ZP_Disconnect; after it every
// connect is refused until ZP_Reset forgets them.
struct Runtime {
  CORBA::ORB_var namingOrb;
  CORBA::ORB_var callbackOrb;
  bool optionsScanned = false;
  bool disconnected = false;
  std::string programName;
  std::optional<std::string> localHost;
  std::string host;                  // -H, else the local host
  std::optional<std::string> server;  // -S, else ZP_SERVER_NAME
  CosNaming::NamingContextExt_var namingContext;
  // Who may deliver events for the last connection: resolved by ZP_Connect, so that no
  // command waits on a name lookup.
  zpclient::CallbackPeers callbackPeers;
  // How the server of the last connection took the program name.
  long programNameResult = 0;
  std::unique_ptr<CORBA::SystemException> programNameException;
};

Runtime& State() {
  static Runtime runtime;
  return runtime;
}

void Line(const char* text) { zpclient::Diagnostics() << text << std::endl; }

// The naming service's root context with the naming time-out, made once per process.
CosNaming::NamingContextExt_ptr NamingContext(Runtime& rt) {
  if (!CORBA::is_nil(rt.namingContext)) return rt.namingContext.in();
  CORBA::Object_var root = rt.namingOrb->resolve_initial_references("NameService");
  CORBA::Object_var bounded = zpclient::WithNamingTimeout(root.in());
  // A naming service without the extended interface leaves the context nil: the
  // resolution then finds nothing instead of failing on a nil reference.
  rt.namingContext = CosNaming::NamingContextExt::_narrow(bounded);
  return rt.namingContext.in();
}

CORBA::Object_ptr Resolve(Runtime& rt, const std::string& host, const std::string& server) {
  auto context = zpclient::HostContext(host, std::getenv("ZP_IPADDR_NAME_CONTEXT") != nullptr,
                                       zpclient::SystemHostLookup());
  if (!context) return CORBA::Object::_nil();
  CosNaming::NamingContextExt_ptr naming = NamingContext(rt);
  if (CORBA::is_nil(naming)) return CORBA::Object::_nil();
  std::string path = zpclient::NamingPath(*context, server);
  CosNaming::Name_var name = naming->to_name(path.c_str());
  if (!name) name = new CosNaming::Name;
  return naming->resolve(name.in());
}

}  // namespace

ZP_Server_ptr ZP_Connect(int argc, char** argv, const char* host, const char* server) {
  Runtime& rt = State();
  if (rt.disconnected) {
    Line("You cannot call ZP_Connect after calling ZP_Disconnect");
    return ZP_Server::_nil();
  }

  // Both brokers see the caller's count through one copy, so options the first takes out
  // of the vector are gone for the second and for the scan below.
  int count = argc < 0 ? 0 : argc;
  if (CORBA::is_nil(rt.namingOrb)) rt.namingOrb = CORBA::ORB_init(count, argv, "kor.varnex4");
  if (CORBA::is_nil(rt.callbackOrb)) rt.callbackOrb = CORBA::ORB_init(count, argv, "");
  // Every call on the server and on what it hands out is bounded; the naming service's
  // references carry their own override, which wins.
  rt.namingOrb->it_set_default_call_timeout(zpclient::ServerCallTimeout());
  // A time-out setting that cannot be used as given is said once, with what applies instead.
  for (const std::string& note : {zpclient::TakeNamingTimeoutNote(), zpclient::TakeCallTimeoutNote()})
    if (!note.empty()) Line(note.c_str());

  if (!rt.optionsScanned) {
    rt.programName = zpclient::ProgramName(count, argv);
    if (!rt.localHost) {
      rt.localHost = zpclient::SystemHostLookup().LocalHostName();
      if (!rt.localHost) {
        Line("Unable to determine local host!!");
        return ZP_Server::_nil();
      }
    }
    zpclient::ScannedOptions options = zpclient::ScanOptions(count, argv);
    rt.host = options.host.value_or(*rt.localHost);
    rt.server = options.server;
    if (!rt.server) {
      if (const char* env = std::getenv("ZP_SERVER_NAME")) rt.server = std::string(env);
    }
    rt.optionsScanned = true;
  }

  std::string useHost = host ? std::string(host) : rt.host;
  std::optional<std::string> useServer = server ? std::optional<std::string>(server) : rt.server;
  if (!useServer) {
    Line("ZP_Connect called with invalid server name");
    return ZP_Server::_nil();
  }
  size_t start = 0;
  while (start < useServer->size() && std::isspace(static_cast<unsigned char>((*useServer)[start])))
    ++start;
  std::string serverName = useServer->substr(start);

  ZP_Server_var result;
  try {
    CORBA::Object_var object = Resolve(rt, useHost, serverName);
    if (CORBA::is_nil(object)) {
      Line("Could not get server from naming service!!");
      return ZP_Server::_nil();
    }
    result = ZP_Server::_narrow(object);
    if (CORBA::is_nil(result)) {
      Line("Could not narrow to ZP_Server!!");
      return ZP_Server::_nil();
    }
  } catch (const CosNaming::NamingContext::NotFound&) {
    Line("Server not found in naming context");
    return ZP_Server::_nil();
  } catch (const CORBA::SystemException& e) {
    zpclient::Diagnostics() << "Exception in binding: " << e << std::endl;
    return ZP_Server::_nil();
  } catch (...) {
    Line("Unexpected exception in binding");
    return ZP_Server::_nil();
  }

  rt.callbackPeers = zpclient::CallbackPeers({result.in()}, std::getenv(zpclient::kCallbackPeersVariable));
  for (const std::string& word : rt.callbackPeers.unresolved())
    zpclient::Diagnostics() << "Cannot resolve '" << word << "' listed in " << zpclient::kCallbackPeersVariable << std::endl;

  rt.programNameResult = 0;
  rt.programNameException.reset();
  try {
    result->SetProgramName(rt.programName.c_str(), rt.localHost->c_str());
  } catch (const CORBA::SystemException& e) {
    zpclient::Diagnostics() << "Exception while setting program name: " << e << std::endl;
    rt.programNameResult = ZP_RESULT_SYSTEM_EXCEPTION;
    rt.programNameException.reset(static_cast<CORBA::SystemException*>(e._clone()));
  } catch (...) {
    Line("Unexpected exception while setting program name");
    rt.programNameResult = ZP_RESULT_OTHER_EXCEPTION;
  }
  return result._retn();
}

namespace {
long ShutDown(CORBA::ORB_ptr orb) {
  if (CORBA::is_nil(orb)) return 0;
  try {
    orb->shutdown(true);
    orb->destroy();
    return 0;
  } catch (const CORBA::SystemException& e) {
    zpclient::Diagnostics() << "CORBA System Exception during disconnect " << e << std::endl;
    return ZP_RESULT_SYSTEM_EXCEPTION;
  } catch (...) {
    return ZP_RESULT_OTHER_EXCEPTION;
  }
}
}  // namespace

long ZP_Disconnect(ZP_Server_ptr) {
  Runtime& rt = State();
  rt.disconnected = true;
  long result = ShutDown(rt.namingOrb.in());
  long second = ShutDown(rt.callbackOrb.in());
  if (second != 0) result = second;
  return result;
}

void ZP_Reset() {
  Runtime& rt = State();
  // Before a disconnect the brokers are in use, and forgetting them would leave them
  // running unreachable.
  if (!rt.disconnected) return;
  // Everything made with the destroyed brokers goes; the next connect starts new ones
  // (a destroyed broker's id is free again) and resolves the naming service afresh. What
  // was learnt from the command line and the machine stays.
  rt.namingContext = CosNaming::NamingContextExt::_nil();
  rt.namingOrb = CORBA::ORB::_nil();
  rt.callbackOrb = CORBA::ORB::_nil();
  rt.callbackPeers = zpclient::CallbackPeers();
  rt.programNameResult = 0;
  rt.programNameException.reset();
  rt.disconnected = false;
}

long ZP_ProgramNameResult() { return State().programNameResult; }

const CORBA::SystemException* ZP_ProgramNameException() { return State().programNameException.get(); }

CORBA::ORB_ptr ZP_GetCallbackORB() { return State().callbackOrb.in(); }

const zpclient::CallbackPeers& zpclient::ConnectedCallbackPeers() { return State().callbackPeers; }
