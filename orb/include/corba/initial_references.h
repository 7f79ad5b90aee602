// The initial references a broker was configured with, as plain values: for a caller that
// judges the configuration (a command line about to be run) without reading a reference
// or looking anything up, as resolve_initial_references would.
#pragma once

#include <string>
#include <vector>

namespace CORBA {

class ORB;

struct IT_InitialReference {
  std::string name;  // empty for the default reference
  std::string url;
  // The setting that gave it: "-ORBInitRef", "ZP_ORB_INITREF", "-ORBDefaultInitRef" or
  // "ZP_ORB_DEFAULT_INITREF".
  std::string origin;
};

// The named references as the broker took them from its options and environment (an
// option wins over the environment), by name.
std::vector<IT_InitialReference> IT_initial_references(ORB* orb);

// The default reference (-ORBDefaultInitRef); an empty url when there is none.
IT_InitialReference IT_default_initial_reference(ORB* orb);

}  // namespace CORBA
