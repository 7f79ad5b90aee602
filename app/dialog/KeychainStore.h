#pragma once

#include "SecretStore.h"

#include <qt6keychain/keychain.h>

// How the keychain's answer reads here: a refusal by the user (a denied access, a cancelled
// or dismissed prompt) is Declined, any other failure Unavailable.
CSecretStore::Status KeychainStatus(QKeychain::Error error, const QString& errorText);

// One read or write through the keychain, waiting on an event loop of the calling thread
// for at most `timeoutMs`.
CSecretStore::Status KeychainRead(const QString& service, const QString& key, int timeoutMs, QString& value);
CSecretStore::Status KeychainWrite(const QString& service, const QString& key, const QString& value, int timeoutMs);
