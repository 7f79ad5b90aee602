#include "Profile.h"

#include <QCoreApplication>

CProfile::CProfile(std::unique_ptr<QSettings> settings) : m_settings(std::move(settings)) {}

std::unique_ptr<QSettings> CProfile::OpenUserSettings() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QString::fromLatin1(kOrganisation),
                                     QCoreApplication::applicationName());
}

QVariant CProfile::Read(const QString& section, const QString& key) const {
  return m_settings->value(section + QLatin1Char('/') + key);
}

void CProfile::Write(const QString& section, const QString& key, const QVariant& value) {
  m_settings->setValue(section + QLatin1Char('/') + key, value);
  m_settings->sync();
}

QString CProfile::GetProfileString(const QString& section, const QString& key,
                                   const QString& defaultValue) const {
  const QVariant v = Read(section, key);
  // An INI value with an unquoted comma reads back as a list; that is not a string we wrote.
  if (!v.isValid() || v.typeId() != QMetaType::QString)
    return defaultValue;
  return v.toString();
}

int CProfile::GetProfileInt(const QString& section, const QString& key, int defaultValue) const {
  const QVariant v = Read(section, key);
  if (!v.isValid())
    return defaultValue;
  if (v.typeId() == QMetaType::Int)
    return v.toInt();
  if (v.typeId() != QMetaType::QString)
    return defaultValue;
  bool ok = false;
  const int value = v.toString().trimmed().toInt(&ok, 10);
  return ok ? value : defaultValue;
}

void CProfile::WriteProfileString(const QString& section, const QString& key, const QString& value) {
  Write(section, key, value);
}

void CProfile::WriteProfileInt(const QString& section, const QString& key, int value) {
  Write(section, key, value);
}

QStringList CProfile::LoadHosts() const {
  QStringList hosts;
  for (int i = 1;; ++i) {
    const QString host = GetProfileString(QStringLiteral("Hosts"), QStringLiteral("Name%1").arg(i));
    if (host.isEmpty())
      return hosts;
    hosts.append(host);
  }
}

QList<quint16> CProfile::LoadPorts() const {
  QList<quint16> ports;
  for (int i = 1;; ++i) {
    const int port = GetProfileInt(QStringLiteral("OrbixPorts"), QStringLiteral("Port%1").arg(i), -1);
    if (port == -1)
      return ports;
    ports.append(static_cast<quint16>(port));
  }
}

void CProfile::AddHost(const QString& host) {
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Name%1").arg(i);
    const QString listed = GetProfileString(QStringLiteral("Hosts"), key);
    if (listed.isEmpty()) {
      WriteProfileString(QStringLiteral("Hosts"), key, host);
      return;
    }
    if (listed.compare(host, Qt::CaseInsensitive) == 0)
      return;
  }
}

void CProfile::AddPort(int port) {
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Port%1").arg(i);
    const int listed = GetProfileInt(QStringLiteral("OrbixPorts"), key, -1);
    if (listed == -1) {
      WriteProfileInt(QStringLiteral("OrbixPorts"), key, port);
      return;
    }
    if (listed == port)
      return;
  }
}
