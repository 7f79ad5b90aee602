#include "OwnModule.h"

#include <QByteArray>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZP_MODULE_RELATIVE_DIR
#error "ZP_MODULE_RELATIVE_DIR names the modules' folder relative to the programs' folder"
#endif

namespace {

struct Loaded {
  void* handle = nullptr;
  std::string error;
};

// Who may have put a file there: root, or the user the process runs as.
bool TrustedOwner(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

}  // namespace

std::string OwnModuleDirectory() {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return std::string();
  // The kernel's path is the program's real one: a link to it (the monitoring plugins'
  // folder holds one) leads here too.
  const std::string path(self, static_cast<size_t>(length));
  const std::string directory = path.substr(0, path.rfind('/') + 1) + ZP_MODULE_RELATIVE_DIR;
  char real[PATH_MAX] = {};
  return ::realpath(directory.c_str(), real) ? std::string(real) : directory;
}

std::string OwnModuleRefusal(const std::string& path) {
  char real[PATH_MAX] = {};
  if (!::realpath(path.c_str(), real))
    return path + ": " + std::strerror(errno);
  // The file, then every folder above it up to the root: anyone who may write any of them
  // could put a module of their own in its place.
  std::string place = real;
  const std::string folder = place.substr(0, std::max<std::string::size_type>(place.rfind('/'), 1));
  for (bool file = true;; file = false) {
    struct stat info = {};
    if (::stat(place.c_str(), &info) != 0)
      return place + ": " + std::strerror(errno);
    if (!TrustedOwner(info))
      return place + " belongs to user " + std::to_string(info.st_uid) + ", neither root nor this user";
    // A sticky folder (/tmp) lets no one replace what another user put in it; the module's
    // own folder and the module itself must be writable by their owner alone.
    const bool ownFolder = !file && place == folder;
    const bool sticky = (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & S_IWOTH) && (file || ownFolder || !sticky))
      return place + " may be written by every user";
    if ((info.st_mode & S_IWGRP) && info.st_gid != 0 && (file || ownFolder))
      return place + " may be written by the members of group " + std::to_string(info.st_gid);
    if (place == "/")
      return std::string();
    const std::string::size_type slash = place.rfind('/');
    place = slash == 0 ? std::string("/") : place.substr(0, slash);
  }
}

void* OwnModuleSymbol(const char* name, const char* symbol, QString& error) {
  static std::mutex mutex;
  static std::map<std::string, Loaded> modules;
  std::lock_guard lock(mutex);
  auto [it, added] = modules.try_emplace(name);
  Loaded& module = it->second;
  if (added) {
    const std::string directory = OwnModuleDirectory();
    const std::string place = directory + "/" + name;
    if (directory.empty()) {
      module.error = std::string("the module ") + name + " cannot be found: the program's own path cannot be read";
    } else if (::access(place.c_str(), R_OK) != 0) {
      module.error = std::string("the module ") + name + " is not installed in " + directory + " (" +
                     std::strerror(errno) + ")";
    } else if (const std::string refusal = OwnModuleRefusal(place); !refusal.empty()) {
      module.error = std::string("the module ") + name + " is not loaded from a place others may change: " + refusal;
    } else {
      // Local: the module's libraries (and their versions of common symbols) stay its own.
      module.handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!module.handle) {
        const char* why = ::dlerror();
        module.error = why ? why : "unknown error";
      }
    }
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
