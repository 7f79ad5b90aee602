#pragma once

#include <QString>

#include <string>

// The program's own modules: code that needs a heavy library (libcurl for the FTP test,
// the keychain for the secret store) is built as a module that is loaded the first time it
// is needed, so that neither the window nor the check program loads those libraries, nor
// what they bring, when it starts. Modules are looked for in one place only: the modules'
// folder relative to the program's real path (installed: /usr/lib/varnexdiag beside
// /usr/bin; built: build/lib/varnexdiag beside build/app and build/bench), never in the
// current folder or a folder named at build time, and never where another user could
// have put one. Once loaded a module stays for the life of the process.

// The entry points a module exports; everything else in it stays its own.
#define ZP_MODULE_ENTRY __attribute__((visibility("default")))

// The address of `symbol` in the module `name` (a file name such as "varnexdiag-ftp.so"),
// loading it on the first call; null with `error` when it cannot be loaded. Any thread.
void* OwnModuleSymbol(const char* name, const char* symbol, QString& error);

// The folder the modules are loaded from.
std::string OwnModuleDirectory();

// Why the file at `path` may not be loaded as a module, or empty when it may: it, its
// folder and every folder above it belong to root or to the user the process runs as; none
// may be written by every user (a folder above it may, when it is sticky, as /tmp is), and
// neither it nor its folder by a group other than root's.
std::string OwnModuleRefusal(const std::string& path);
