#include "OwnModule.h"

#include <QByteArray>

#include <map>
#include <mutex>
#include <string>

#include <climits>
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::string ProgramDirectory() {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return std::string();
  const std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

struct Loaded {
  void* handle = nullptr;
  std::string error;
};

}  // namespace

void* OwnModuleSymbol(const char* name, const char* symbol, QString& error) {
  static std::mutex mutex;
  static std::map<std::string, Loaded> modules;
  std::lock_guard lock(mutex);
  auto [it, added] = modules.try_emplace(name);
  Loaded& module = it->second;
  if (added) {
    std::string places[] = {ProgramDirectory() + name,
#ifdef ZP_MODULE_DIR
                            std::string(ZP_MODULE_DIR "/") + name
#endif
    };
    for (const std::string& place : places) {
      if (place.empty() || ::access(place.c_str(), R_OK) != 0)
        continue;
      // Local: the module's libraries (and their versions of common symbols) stay its own.
      module.handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module.handle)
        break;
      const char* why = ::dlerror();
      module.error = why ? why : "unknown error";
    }
    if (!module.handle && module.error.empty())
      module.error = std::string("the module ") + name + " is not installed beside the program";
  }
  if (!module.handle) {
    error = QString::fromLocal8Bit(module.error.c_str());
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(module.handle, symbol);
  if (!address) {
    const char* why = ::dlerror();
    error = QString::fromLocal8Bit(why ? why : "no such entry");
  }
  return address;
}
