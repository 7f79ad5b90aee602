#pragma once

// A secret store and a pinger that do nothing, for dialogs whose tests are about something
// else.

#include "IcmpPing.h"
#include "SecretStore.h"

struct NullSecretStore : CSecretStore {
  Status Read(const QString&, QString&) override { return Status::NotFound; }
  void Write(const QString&, const QString&, std::function<void(Status)> done) override { done(Status::Ok); }
};

struct NullPinger : CEchoPinger {
  bool PingHost(const QString&, double&, QString& address, CMessageSink&) override {
    address.clear();
    return false;
  }
};
