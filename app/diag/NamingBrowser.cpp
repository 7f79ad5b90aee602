/*
 * Turns naming-service failures and addresses into the text a user reads, and gives a browser that
 * lists one context at a time the default form of the job and probe interfaces. The text functions
 * build on each other: the optional address overload yields an empty string for none, and the
 * unreachable hint picks its wording by that. A default job carries a listing that was finished
 * before the job existed, so driving it needs no waiting. Nothing here keeps state between calls.
 */
#include "NamingBrowser.h"

#include "ExceptionText.h"
#include "naming_path.h"
#include "naming_timeout.h"

QString NamingFailureText(NamingFailure failure, const QString& printedSystemException) {
  const QString where = QStringLiteral("ListOrbixServers()");
  switch (failure) {
  case NamingFailure::NotFound:
    return QStringLiteral("Server not found in naming context.");
  case NamingFailure::CannotProceed:
    return QStringLiteral("Naming service failed due to an internal error.");
  case NamingFailure::InvalidName:
    return QStringLiteral("Naming service failed due to an invalid name.");
  case NamingFailure::AlreadyBound:
    return QStringLiteral("Naming context has already been bound.");
  case NamingFailure::SystemException:
    // Only this case and OtherException use the second argument; the four above ignore it.
    return FormatSystemExceptionText(where, printedSystemException);
  case NamingFailure::OtherException:
    break;
  }
  // A reason the broker gave (a setting it cannot use) goes on a line of its own.
  if (!printedSystemException.isEmpty())
    return FormatExceptionText(where) + QStringLiteral("\r\n") + printedSystemException;
  return FormatExceptionText(where);
}

QString NamingFailureKindText(NamingFailureKind kind) {
  switch (kind) {
  case NamingFailureKind::CannotConnect:
    return QStringLiteral("cannot connect");
  case NamingFailureKind::NoAnswer:
    return QStringLiteral("no answer in time");
  case NamingFailureKind::NotNamingContext:
    return QStringLiteral("not a naming context");
  case NamingFailureKind::NotFound:
    return QStringLiteral("not found");
  case NamingFailureKind::CannotProceed:
    return QStringLiteral("cannot proceed");
  case NamingFailureKind::InvalidName:
    return QStringLiteral("invalid name");
  case NamingFailureKind::AlreadyBound:
    return QStringLiteral("already bound");
  case NamingFailureKind::SystemException:
    return QStringLiteral("system exception");
  // Leaves the switch for the shared return below, which also serves a value outside the
  // enumeration.
  case NamingFailureKind::OtherException:
    break;
  }
  return QStringLiteral("exception");
}

QString ReferenceAddressText(const CORBA::IT_ReferenceAddress& address) {
  // The host is the reference's, so anything; shown as text of the peer's.
  const QString host = EchoText(QString::fromStdString(address.host));
  // The brackets keep the port apart from an IPv6 host's own colons: host ::1 with port 2809 gives
  // [::1]:2809, while host ns gives ns:2809.
  return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') +
         QString::number(int(address.port));
}

QString ReferenceAddressText(const std::optional<CORBA::IT_ReferenceAddress>& address) {
  return address ? ReferenceAddressText(*address) : QString();
}

QString NamingUnreachableHint(const std::optional<CORBA::IT_ReferenceAddress>& reference, bool noAnswer) {
  const QString address = ReferenceAddressText(reference);
  if (noAnswer) {
    const QString service = address.isEmpty() ? QStringLiteral("The naming service")
                                               : QStringLiteral("The naming service at %1").arg(address);
    // The three values go in with one arg call, which replaces all markers in a single pass, so a
    // "%2" inside the host text stays as it is. Dividing by 1000.0 keeps fractions: 1500 gives
    // 1.5, 2000 gives 2.
    return QStringLiteral("%1 did not answer within %2 s, the bound on each naming-service call; "
                          "ZP_NSTIMEOUT sets it (%3 s by default).")
        .arg(service, QString::number(zpclient::NamingCallSeconds(), 'g', 6),
             QString::number(static_cast<double>(zpclient::kDefaultNamingTimeout.count()) / 1000.0, 'g', 6));
  }
  if (address.isEmpty())
    return QStringLiteral("Is the naming service running, and does the broker's NameService reference name "
                          "the host and port the site uses?");
  return QStringLiteral("Is the naming service running at %1, and is that the port the site uses?").arg(address);
}

namespace {

// A listing made at once, through ListWhile.
class CListedJob : public CNamingListingJob {
public:
  explicit CListedJob(NamingListing listing) : m_listing(std::move(listing)) {}
  bool Done() const override { return true; }
  // Nothing is left to end: the listing was over when the constructor took it.
  void Cut() override {}
  bool AskedReached() const override { return false; }
  // The reference points into the job, so move the listing out before dropping the job.
  NamingListing& Listing() override { return m_listing; }

private:
  NamingListing m_listing;
};

}  // namespace

std::unique_ptr<CNamingListingJob> CNamingBrowser::Start(const NamingListingRequest& request) {
  // Blocks until the listing ends. The request must carry a sink, as it is dereferenced unchecked;
  // `reached` is never asked, which AskedReached reports.
  return std::make_unique<CListedJob>(ListWhile(request.path, *request.sink, request.goOn, request.batch));
}

BindingProbe UnavailableBindingProbe() {
  BindingProbe probe;
  // `resolved` and `answered` keep their false defaults; `exists` stays true, so it means nothing
  // unless `answered` is set.
  probe.resolveFailure = QStringLiteral("This naming client cannot look a binding up.");
  return probe;
}
