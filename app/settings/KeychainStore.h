#pragma once

#include "SecretStore.h"

#include <qt6keychain/keychain.h>

#include <optional>

// How the keychain's answer reads here: a refusal by the user (a denied access, a cancelled
// or dismissed prompt) is Declined, any other failure Unavailable.
CSecretStore::Status KeychainStatus(QKeychain::Error error, const QString& errorText);

// One read or write through the keychain, waiting on an event loop of the calling thread
// for at most `timeoutMs`.
CSecretStore::Status KeychainRead(const QString& service, const QString& key, int timeoutMs, QString& value);
CSecretStore::Status KeychainWrite(const QString& service, const QString& key, const QString& value, int timeoutMs);

// What the desktop's store said, over the session bus, about the keyring the keychain
// would use, asked only what can be answered without a prompt. A field is empty when its
// question got no answer (no such service, an error, no reply in time).
struct CStoreState {
  // The store the keychain talks to: the Secret Service on most desktops, the desktop's
  // own wallet daemon on a KDE session.
  enum class Kind { SecretService, Wallet };
  Kind kind = Kind::SecretService;
  // The keyring itself: the collection the "default" alias names ("/" when there is none),
  // or the name of the wallet the desktop keeps network passwords in.
  std::optional<QString> keyring;
  // Whether that keyring is locked (a wallet: not open).
  std::optional<bool> locked;
};

// Whether the keychain may be asked without anything being put in front of the user: Ok
// when the keyring is there and open; WouldPrompt when it is missing (writing would ask to
// create one) or locked (reading or writing would ask to unlock it); Unavailable when the
// store did not answer.
CSecretStore::Status PromptFreeStatus(const CStoreState& state);

// Asks the store on the session bus, within `timeoutMs` for all its questions. Any thread;
// blocks it.
CStoreState AskStoreState(int timeoutMs);
