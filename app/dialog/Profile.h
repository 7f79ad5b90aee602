#pragma once

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

// The remembered settings of the utility: an INI file per user, organisation "Kel",
// application named after the executable. Values keep the kinds the dialog gives them
// (strings and integers); a value of the wrong kind reads as the caller's default.
// Secrets never go here (see CSecretStore).
class CProfile {
public:
  static constexpr const char* kOrganisation = "Kel";

  explicit CProfile(std::unique_ptr<QSettings> settings);
  // The settings file of the current user for this executable.
  static std::unique_ptr<QSettings> OpenUserSettings();

  QString GetProfileString(const QString& section, const QString& key,
                           const QString& defaultValue = QString()) const;
  int GetProfileInt(const QString& section, const QString& key, int defaultValue) const;
  void WriteProfileString(const QString& section, const QString& key, const QString& value);
  void WriteProfileInt(const QString& section, const QString& key, int value);

  // "Hosts": Name1, Name2, ... up to the first empty or missing value.
  QStringList LoadHosts() const;
  // "OrbixPorts": Port1, Port2, ... up to the first that reads as -1. Held as 16-bit
  // values, as the port list shows them.
  QList<quint16> LoadPorts() const;
  // Append to the lists unless already there (hosts compared ignoring case). The lists
  // only grow.
  void AddHost(const QString& host);
  void AddPort(int port);

  QString FileName() const { return m_settings->fileName(); }

private:
  QVariant Read(const QString& section, const QString& key) const;
  void Write(const QString& section, const QString& key, const QVariant& value);

  std::unique_ptr<QSettings> m_settings;
};
