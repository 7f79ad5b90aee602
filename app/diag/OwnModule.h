#pragma once

#include <QString>

// The program's own modules: code that needs a heavy library (libcurl for the FTP test,
// the keychain for the secret store) is built as a module that is loaded the first time it
// is needed, so that neither the window nor the check program loads those libraries, nor
// what they bring, when it starts. A module is looked for beside the running program, then
// in the build's module directory; once loaded it stays for the life of the process.

// The entry points a module exports; everything else in it stays its own.
#define ZP_MODULE_ENTRY __attribute__((visibility("default")))

// The address of `symbol` in the module `name` (a file name such as "varnexdiag-ftp.so"),
// loading it on the first call; null with `error` when it cannot be loaded. Any thread.
void* OwnModuleSymbol(const char* name, const char* symbol, QString& error);
