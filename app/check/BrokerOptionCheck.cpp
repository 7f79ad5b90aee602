#include "BrokerOptionCheck.h"

#include "ArgumentVector.h"

#include "CORBA.h"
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
QString RirLoop(const QStringList& options) {
  QMap<QString, QString> initial;
  for (qsizetype i = 0; i + 1 < options.size(); i += 2) {
    if (options[i] == QStringLiteral("-ORBInitRef"))
      initial.insert(options[i + 1].section(QLatin1Char('='), 0, 0), options[i + 1].section(QLatin1Char('='), 1));
    else if (options[i] == QStringLiteral("-ORBDefaultInitRef") && !RirKey(options[i + 1]).isEmpty())
      return QStringLiteral("-ORBDefaultInitRef %1: a default reference cannot name another initial reference")
          .arg(options[i + 1]);
  }
  for (auto it = initial.begin(); it != initial.end(); ++it) {
    QSet<QString> seen{it.key()};
    QString key = RirKey(it.value());
    while (!key.isEmpty() && initial.contains(key)) {
      if (seen.contains(key))
        return QStringLiteral("-ORBInitRef %1=%2 leads back to '%3' through rir: references")
            .arg(it.key(), it.value(), key);
      seen.insert(key);
      key = RirKey(initial.value(key));
    }
  }
  return QString();
}

// Where the brokers take a naming service's reference from, as they read their options
// and environment; asking a broker instead would follow a corbaname's path over the network.
bool NamingReferenceConfigured(const QStringList& options) {
  for (qsizetype i = 0; i + 1 < options.size(); i += 2) {
    if (options[i] == QStringLiteral("-ORBDefaultInitRef") && !options[i + 1].isEmpty())
      return true;
    if (options[i] == QStringLiteral("-ORBInitRef") && options[i + 1].startsWith(QStringLiteral("NameService=")))
      return true;
  }
  const QByteArray defaultRef = qgetenv("ZP_ORB_DEFAULT_INITREF");
  if (!defaultRef.isEmpty())
    return true;
  for (const QByteArray& item : qgetenv("ZP_ORB_INITREF").split(';'))
    if (item.startsWith("NameService="))
      return true;
  return false;
}

}  // namespace

bool CheckBrokerOptions(const QStringList& options, QString& error, bool namingNeeded) {
  if (namingNeeded && !NamingReferenceConfigured(options)) {
    error = QStringLiteral("no naming service is configured: give -ORBInitRef NameService=URL or "
                           "-ORBDefaultInitRef URL (or --no-naming, without --server)");
    return false;
  }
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
  QString why = RirLoop(options);
  for (qsizetype i = 0; why.isEmpty() && i + 1 < options.size(); i += 2) {
    const QString& option = options[i];
    const QString& value = options[i + 1];
    const QString shown = option + QLatin1Char(' ') + value;
    if (option == QStringLiteral("-ORBInitRef"))
      why = ReadReference(orb.in(), value.section(QLatin1Char('='), 1), shown);
    else if (option == QStringLiteral("-ORBDefaultInitRef"))
      why = ReadReference(orb.in(), value + QStringLiteral("/NameService"), shown);
  }
  orb->destroy();
  if (!why.isEmpty()) {
    error = QStringLiteral("a broker option cannot be used: %1").arg(why);
    return false;
  }
  return true;
}
