#pragma once

// The loopback site as the application's Qt tests read it.

#include "zp_site.h"

#include <QString>

#include <map>
#include <string>

namespace apptest {

inline std::map<std::string, std::string>& Site() {
  static std::map<std::string, std::string> site = zptest::ReadSite();
  return site;
}

inline QString SiteValue(const char* key) {
  auto it = Site().find(key);
  return it == Site().end() ? QString() : QString::fromStdString(it->second);
}

}  // namespace apptest
