#pragma once

#include <QString>
#include <QStringList>

// Whether the brokers can start from these options and read every reference they name,
// as judged by the broker itself: a broker of an id of its own is started from them on the
// calling thread, reads each reference and is destroyed again, without a word on the
// network (a corbaname's path after '#' is not looked up; a reference to another initial
// reference is not followed). False with `error` naming the option and what is wrong with
// it: such a command line cannot be run, which is not a finding about the site.
// `namingNeeded`: the run asks the naming service (the walk, or a server's binding), so a
// command line and environment that configure no reference to it (no -ORBInitRef
// NameService, no -ORBDefaultInitRef, neither of them in ZP_ORB_INITREF or
// ZP_ORB_DEFAULT_INITREF) cannot be run either.
bool CheckBrokerOptions(const QStringList& options, QString& error, bool namingNeeded = false);
