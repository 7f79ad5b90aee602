#include "BrokerOptionCheck.h"

#include "ArgumentVector.h"

#include "CORBA.h"
#include "corba/initial_references.h"
#include "corba/reason.h"

#include <QMap>
#include <QSet>

namespace {

constexpr const char* kOrbId = "kor.varnex4.check-options";

// The reference as far as it can be read here: a corbaname's path is resolved only by
// asking its naming service, so what comes after '#' is left for the naming walk. Empty
// when it reads, else what is wrong with it.
QString ReadReference(CORBA::ORB_ptr orb, const QString& url, const QString& option) {
  QString local = url;
  if (local.startsWith(QStringLiteral("corbaname:"), Qt::CaseInsensitive))
    local = local.section(QLatin1Char('#'), 0, 0);
  if (local.startsWith(QStringLiteral("corbaloc:rir:"), Qt::CaseInsensitive) ||
      local.startsWith(QStringLiteral("corbaname:rir:"), Qt::CaseInsensitive))
    return QString();
  try {
    CORBA::Object_var object = orb->string_to_object(local.toLocal8Bit().constData());
  } catch (const CORBA::Exception& e) {
    const std::string reason = CORBA::IT_reason_of(e);
    return QStringLiteral("%1: %2").arg(option, reason.empty() ? QString::fromLatin1(e._name()) : QString::fromStdString(reason));
  }
  return QString();
}

// The initial reference a "rir:" reference names; empty for any other reference.
QString RirKey(const QString& url) {
  for (const char* scheme : {"corbaloc:rir:", "corbaname:rir:"}) {
    if (url.startsWith(QLatin1String(scheme), Qt::CaseInsensitive)) {
      QString key = url.mid(static_cast<qsizetype>(qstrlen(scheme))).section(QLatin1Char('#'), 0, 0);
      if (key.startsWith(QLatin1Char('/')))
        key.remove(0, 1);
      return key.isEmpty() ? QStringLiteral("NameService") : key;
    }
  }
  return QString();
}

// The broker follows a "rir:" reference by looking the name up again, without a bound:
// a reference that leads back to itself would recurse until the stack runs out.
QString RirLoop(CORBA::ORB_ptr orb) {
  const CORBA::IT_InitialReference fallback = CORBA::IT_default_initial_reference(orb);
  if (!fallback.url.empty() && !RirKey(QString::fromStdString(fallback.url)).isEmpty())
    return QStringLiteral("%1 %2: a default reference cannot name another initial reference")
        .arg(QString::fromStdString(fallback.origin), QString::fromStdString(fallback.url));
  QMap<QString, QString> initial;
  QMap<QString, QString> origin;
  for (const CORBA::IT_InitialReference& r : CORBA::IT_initial_references(orb)) {
    initial.insert(QString::fromStdString(r.name), QString::fromStdString(r.url));
    origin.insert(QString::fromStdString(r.name), QString::fromStdString(r.origin));
  }
  for (auto it = initial.begin(); it != initial.end(); ++it) {
    QSet<QString> seen{it.key()};
    QString key = RirKey(it.value());
    while (!key.isEmpty() && initial.contains(key)) {
      if (seen.contains(key))
        return QStringLiteral("%1 %2=%3 leads back to '%4' through rir: references")
            .arg(origin.value(it.key()), it.key(), it.value(), key);
      seen.insert(key);
      key = RirKey(initial.value(key));
    }
  }
  return QString();
}

// Whether the broker has a reference to a naming service, as it took its options and
// environment; resolving it instead would follow a corbaname's path over the network.
bool NamingReferenceConfigured(CORBA::ORB_ptr orb) {
  if (!CORBA::IT_default_initial_reference(orb).url.empty())
    return true;
  for (const CORBA::IT_InitialReference& r : CORBA::IT_initial_references(orb))
    if (r.name == "NameService")
      return true;
  return false;
}

// Of the references the broker took, the first that cannot be read, as "where: why".
QString UnreadableReference(CORBA::ORB_ptr orb) {
  for (const CORBA::IT_InitialReference& r : CORBA::IT_initial_references(orb)) {
    const QString url = QString::fromStdString(r.url);
    const QString why = ReadReference(
        orb, url, QStringLiteral("%1 %2=%3").arg(QString::fromStdString(r.origin), QString::fromStdString(r.name), url));
    if (!why.isEmpty())
      return why;
  }
  const CORBA::IT_InitialReference fallback = CORBA::IT_default_initial_reference(orb);
  if (fallback.url.empty())
    return QString();
  const QString url = QString::fromStdString(fallback.url);
  return ReadReference(orb, url + QStringLiteral("/NameService"),
                       QStringLiteral("%1 %2").arg(QString::fromStdString(fallback.origin), url));
}

}  // namespace

bool CheckBrokerOptions(const QStringList& options, QString& error, bool namingNeeded) {
  ArgumentVector arguments;
  arguments.Add("varnexdiag-check");
  for (const QString& word : options)
    arguments.Add(word.toLocal8Bit().constData());
  int count = arguments.GetCount();
  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(count, arguments.GetItems(), kOrbId);
  } catch (const CORBA::Exception& e) {
    const std::string reason = CORBA::IT_reason_of(e);
    error = QStringLiteral("the broker options cannot be used: %1")
                .arg(reason.empty() ? QString::fromLatin1(e._name()) : QString::fromStdString(reason));
    return false;
  }
  const bool namingMissing = namingNeeded && !NamingReferenceConfigured(orb.in());
  QString why;
  if (!namingMissing) {
    why = RirLoop(orb.in());
    if (why.isEmpty())
      why = UnreadableReference(orb.in());
  }
  orb->destroy();
  if (namingMissing) {
    error = QStringLiteral("no naming service is configured: give -ORBInitRef NameService=URL or "
                           "-ORBDefaultInitRef URL (or --no-naming, without --server)");
    return false;
  }
  if (!why.isEmpty()) {
    error = QStringLiteral("a broker option cannot be used: %1").arg(why);
    return false;
  }
  return true;
}
