#pragma once

#include <QString>
#include <QStringList>

// Whether the brokers can start from these options and read every reference they name,
// as judged by the broker itself: a broker of an id of its own is started from them on the
// calling thread, reads each reference and is destroyed again, without a word on the
// network (a corbaname's path after '#' is not looked up; a reference to another initial
// reference is not followed). False with `error` naming the option and what is wrong with
// it: such a command line cannot be run, which is not a finding about the site.
bool CheckBrokerOptions(const QStringList& options, QString& error);
