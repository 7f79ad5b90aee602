// Sends a scripted run of events to a callback object given by its IOR, as a server would,
// but in any order and numbering a test asks for. The peer tests run it from another
// network namespace to play a host that is not the client's server.
//
//   event_script <IOR> <event>...
//   <event>:  list:<id>:<text>    a list line
//             list:<from>-<to>    list lines numbered from..to (either way round), each
//                                 line the text of its number, 100 every 10 ms (about a
//                                 busy server's pace)
//             done:<id>           a completion with status 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZP_CallbackInterface.hh"

namespace {

ZP_EventData ListLine(CORBA::ULong id, const std::string& text) {
  ZP_EventData event;
  event.event = ZPE_SendList;
  event.anyData <<= text.c_str();
  event.id = id;
  return event;
}

bool Send(ZP_CallbackInterface_ptr callback, const std::string& step) {
  size_t colon = step.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = step.substr(0, colon), rest = step.substr(colon + 1);
  if (kind == "done") {
    ZP_EventData event;
    event.event = ZPE_CommandCompleted;
    event.anyData <<= static_cast<CORBA::UShort>(0);
    event.id = static_cast<CORBA::ULong>(std::stoul(rest));
    callback->CallbackMessage(event);
    return true;
  }
  if (kind != "list") return false;
  size_t text = rest.find(':');
  if (text != std::string::npos) {
    callback->CallbackMessage(ListLine(static_cast<CORBA::ULong>(std::stoul(rest.substr(0, text))), rest.substr(text + 1)));
    return true;
  }
  size_t dash = rest.find('-');
  if (dash == std::string::npos) return false;
  long from = std::stol(rest.substr(0, dash)), to = std::stol(rest.substr(dash + 1));
  long stride = from <= to ? 1 : -1;
  for (long id = from, sent = 1;; id += stride, ++sent) {
    callback->CallbackMessage(ListLine(static_cast<CORBA::ULong>(id), std::to_string(id)));
    if (id == to) break;
    if (sent % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: event_script <IOR of the callback object> <event>...\n");
    return 2;
  }
  int orbArgc = 1;
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv, "");
  try {
    CORBA::Object_var obj = orb->string_to_object(argv[1]);
    ZP_CallbackInterface_var callback = ZP_CallbackInterface::_narrow(obj);
    if (CORBA::is_nil(callback)) return 3;
    for (int i = 2; i < argc; ++i) {
      if (!Send(callback.in(), argv[i])) {
        std::fprintf(stderr, "event_script: cannot read '%s'\n", argv[i]);
        return 2;
      }
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "event_script: %s\n", e._name());
    return 1;
  }
  orb->destroy();
  return 0;
}
