#pragma once

#include "OwnModule.h"

#include <QString>

// The secret store's module ("varnexdiag-secrets.so", the keychain). Both entries block the
// calling thread, on an event loop of their own, until the store answers or `timeoutMs`
// has passed, and return a CSecretStore::Status as an int. Neither asks the keychain when
// the desktop's keyring is missing or locked (WouldPrompt). Any thread with no event loop
// of its own running.
inline constexpr int kSecretsModuleVersion = 2;
inline constexpr const char* kSecretsModuleName = "varnexdiag-secrets.so";
using SecretReadEntry = int (*)(int version, const QString& service, const QString& key, int timeoutMs,
                                QString& value);
using SecretWriteEntry = int (*)(int version, const QString& service, const QString& key, const QString& value,
                                 int timeoutMs);
