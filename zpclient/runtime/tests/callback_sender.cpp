// Sends one completion event to a callback object given by its IOR, as a server would.
// The peer tests run it from another network namespace to play a host that is not the
// client's server.
#include <cstdio>

#include "ZP_CallbackInterface.hh"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: callback_sender <IOR of the callback object>\n");
    return 2;
  }
  int orbArgc = 1;
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv, "");
  try {
    CORBA::Object_var obj = orb->string_to_object(argv[1]);
    ZP_CallbackInterface_var callback = ZP_CallbackInterface::_narrow(obj);
    if (CORBA::is_nil(callback)) return 3;
    ZP_EventData event;
    event.event = ZPE_CommandCompleted;
    event.anyData <<= static_cast<CORBA::UShort>(0);
    event.id = 1;
    callback->CallbackMessage(event);
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "callback_sender: %s\n", e._name());
    return 1;
  }
  orb->destroy();
  return 0;
}
