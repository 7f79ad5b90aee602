/*
 * Reads and writes string and integer settings through a QSettings object, addressing each one as
 * "section/key". The getters and list methods look entries up through Contains and Read, which put
 * values waiting in m_pending ahead of stored ones, so a caller sees its own writes before they
 * reach the file. Writes pass through Write, which drops them for an unparsable file, holds them
 * while a DeferredSync lives, and otherwise stores and syncs what differs. The end of the
 * outermost DeferredSync runs Flush. Entries that cannot be used are collected through Skip, and
 * DescribeProblems turns that collection into one message.
 */
#include "Profile.h"

#include "ExceptionText.h"

#include <QCoreApplication>

#include <limits>

namespace {

QString PathOf(const QString& section, const QString& key) { return section + QLatin1Char('/') + key; }

// The stored text of a value, for naming it in a message; empty when it has none.
QString ShownValue(const QVariant& v) {
  if (v.typeId() == QMetaType::QStringList)
    return v.toStringList().join(QStringLiteral(", "));
  if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::Int)
    return v.toString();
  return QString();
}

// A null `skipped` means the caller does not want to be told, so no text is built. For a list of a
// and b under Hosts/Name2, the path is followed by " = " and the joined "a, b" as EchoText gives
// it back; a value without shown text is named by its path alone.
void Skip(CProfile::SkippedEntries* skipped, const QString& section, const QString& key, const QVariant& v,
          const QString& reason) {
  if (!skipped)
    return;
  QString entry = PathOf(section, key);
  const QString shown = ShownValue(v);
  if (!shown.isEmpty())
    entry += QStringLiteral(" = ") + EchoText(shown, 40);
  skipped->append({entry, reason});
}

// A decimal integer, the whole text (blanks around it allowed); empty when it is not
// one or does not fit.
std::optional<qlonglong> DecimalOf(const QVariant& v) {
  // Numbers read from an INI file arrive as strings, while one waiting in m_pending is still an
  // Int, so both kinds have to be accepted.
  if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong)
    return v.toLongLong();
  if (v.typeId() != QMetaType::QString)
    return std::nullopt;
  bool ok = false;
  // Base 10 is fixed: " 42 " gives 42 and "010" gives 10, while "0x10", "12abc" and an empty text
  // leave ok false.
  const qlonglong value = v.toString().trimmed().toLongLong(&ok, 10);
  if (!ok)
    return std::nullopt;
  return value;
}

constexpr int kNamedAtMost = 5;

}  // namespace

CProfile::CProfile(std::unique_ptr<QSettings> settings) : m_settings(std::move(settings)) {
  // Sections are parsed when first asked for, and only then is a format error known: all
  // of them are asked for now, so that the file is judged before anything is written.
  m_settings->allKeys();
  // Judged once, here. Nothing changes the flag afterwards, so an object that starts out
  // unparsable refuses writes for its whole life.
  m_unparsable = m_settings->status() == QSettings::FormatError;
}

CProfile::~CProfile() = default;

std::unique_ptr<QSettings> CProfile::OpenUserSettings() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QString::fromLatin1(kOrganisation),
                                     QCoreApplication::applicationName());
}

QVariant CProfile::Read(const QString& section, const QString& key) const {
  const QString path = PathOf(section, key);
  // A held value hides the stored one until Flush. An entry found in neither place comes back as
  // an invalid QVariant, which matches none of the types the callers test for.
  if (auto held = m_pending.find(path); held != m_pending.end())
    return held->second;
  return m_settings->value(path);
}

bool CProfile::Contains(const QString& section, const QString& key) const {
  const QString path = PathOf(section, key);
  return m_pending.count(path) != 0 || m_settings->contains(path);
}

// Compares with the stored settings only, not with m_pending, because Flush uses it to decide
// which held values are worth writing.
bool CProfile::Differs(const QString& path, const QVariant& value) const {
  if (!m_settings->contains(path))
    return true;
  const QVariant stored = m_settings->value(path);
  // Integers are compared as numbers: a stored "007" equals 7 and keeps its spelling. A stored
  // text that is no number counts as different.
  if (value.typeId() == QMetaType::Int) {
    const std::optional<qlonglong> number = DecimalOf(stored);
    return !number || *number != value.toInt();
  }
  return stored.typeId() != QMetaType::QString || stored.toString() != value.toString();
}

void CProfile::Write(const QString& section, const QString& key, const QVariant& value) {
  // Tested before the value could be held, so with an unparsable file the write does not enter
  // m_pending either, and later reads still give what was parsed.
  if (m_unparsable)
    return;
  const QString path = PathOf(section, key);
  if (m_deferred > 0) {
    // A second write to the same path replaces the first, so only the last value is compared and
    // stored.
    m_pending[path] = value;
    return;
  }
  if (!Differs(path, value))
    return;
  m_settings->setValue(path, value);
  m_settings->sync();
  ++m_syncs;
}

// Compares at the end of the hold, not at each write: with 5 in the file, writing 7 and then 5
// leaves nothing to store. The held values are dropped in either case, so reads go back to the
// stored ones.
void CProfile::Flush() {
  bool changed = false;
  for (const auto& [path, value] : m_pending) {
    if (!Differs(path, value))
      continue;
    m_settings->setValue(path, value);
    changed = true;
  }
  m_pending.clear();
  if (changed) {
    m_settings->sync();
    ++m_syncs;
  }
}

// Holds may nest: the count goes 1, 2, 1, 0, and only the step to 0 flushes. The guard keeps a
// reference, so the profile must outlive it.
CProfile::DeferredSync::DeferredSync(CProfile& profile) : m_profile(profile) { ++m_profile.m_deferred; }

CProfile::DeferredSync::~DeferredSync() {
  if (--m_profile.m_deferred == 0)
    m_profile.Flush();
}

QString CProfile::GetProfileString(const QString& section, const QString& key, const QString& defaultValue,
                                   SkippedEntries* skipped) const {
  // Absence is normal and gives the default silently; only an entry that is present but unusable
  // is reported.
  if (!Contains(section, key))
    return defaultValue;
  const QVariant v = Read(section, key);
  if (v.typeId() == QMetaType::QString)
    return v.toString();
  Skip(skipped, section, key, v,
       v.typeId() == QMetaType::QStringList ? QStringLiteral("a list, not one text") : QStringLiteral("unreadable"));
  return defaultValue;
}

int CProfile::GetProfileInt(const QString& section, const QString& key, int defaultValue,
                            SkippedEntries* skipped) const {
  if (!Contains(section, key))
    return defaultValue;
  const QVariant v = Read(section, key);
  const std::optional<qlonglong> number = DecimalOf(v);
  // The range is tested on the wide value, before the cast. 4294967297 would otherwise narrow to
  // 1; here it is skipped and the default is returned.
  if (number && *number >= std::numeric_limits<int>::min() && *number <= std::numeric_limits<int>::max())
    return static_cast<int>(*number);
  Skip(skipped, section, key, v, QStringLiteral("not a number"));
  return defaultValue;
}

std::optional<quint16> CProfile::GetProfilePort(const QString& section, const QString& key,
                                                SkippedEntries* skipped) const {
  if (!Contains(section, key))
    return std::nullopt;
  const QVariant v = Read(section, key);
  const std::optional<qlonglong> number = DecimalOf(v);
  if (!number) {
    Skip(skipped, section, key, v, QStringLiteral("not a number"));
    return std::nullopt;
  }
  // Also tested before narrowing: 65616 cast to 16 bits would turn into port 80.
  if (*number < 1 || *number > 65535) {
    Skip(skipped, section, key, v, QStringLiteral("not a port in 1-65535"));
    return std::nullopt;
  }
  return static_cast<quint16>(*number);
}

void CProfile::WriteProfileString(const QString& section, const QString& key, const QString& value) {
  Write(section, key, value);
}

void CProfile::WriteProfileInt(const QString& section, const QString& key, int value) {
  Write(section, key, value);
}

QStringList CProfile::LoadHosts(SkippedEntries* skipped) const {
  const QString section = QStringLiteral("Hosts");
  QStringList hosts;
  // Numbering has to be unbroken: with Name1 and Name3 present but no Name2, only Name1 is loaded.
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Name%1").arg(i);
    if (!Contains(section, key))
      return hosts;
    const QVariant v = Read(section, key);
    if (v.typeId() != QMetaType::QString) {
      // Called for its side effect: the value is known not to be a string, so this only records it
      // in `skipped`, and the returned default is dropped.
      GetProfileString(section, key, QString(), skipped);
      continue;
    }
    const QString host = v.toString();
    if (host.isEmpty())
      return hosts;
    hosts.append(host);
  }
}

QList<quint16> CProfile::LoadPorts(SkippedEntries* skipped) const {
  const QString section = QStringLiteral("OrbixPorts");
  QList<quint16> ports;
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Port%1").arg(i);
    if (!Contains(section, key))
      return ports;
    // GetProfilePort records the unusable entry itself. A blank text is not a number and is merely
    // skipped, whereas a blank host ends its list.
    if (const std::optional<quint16> port = GetProfilePort(section, key, skipped))
      ports.append(*port);
  }
}

void CProfile::AddHost(const QString& host) {
  const QString section = QStringLiteral("Hosts");
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Name%1").arg(i);
    const QVariant v = Read(section, key);
    // The same two conditions that stop LoadHosts, so the host lands in the first slot where
    // loading would have ended and is found by the next load. A list in a slot meets neither this
    // test nor the comparison below and is stepped over.
    if (!Contains(section, key) || (v.typeId() == QMetaType::QString && v.toString().isEmpty())) {
      WriteProfileString(section, key, host);
      return;
    }
    if (v.typeId() == QMetaType::QString && v.toString().compare(host, Qt::CaseInsensitive) == 0)
      return;
  }
}

void CProfile::AddPort(int port) {
  const QString section = QStringLiteral("OrbixPorts");
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Port%1").arg(i);
    if (!Contains(section, key)) {
      WriteProfileInt(section, key, port);
      return;
    }
    // An unusable entry gives no value, so it cannot match and its slot is not reused; the search
    // goes on to the next number.
    const std::optional<quint16> listed = GetProfilePort(section, key);
    if (listed && *listed == port)
      return;
  }
}

QString CProfile::DescribeProblems(const SkippedEntries& skipped) const {
  QStringList parts;
  const QString file = EchoText(FileName());
  if (m_unparsable)
    parts << QStringLiteral("The settings file '%1' could not be read in full; what could be read is used, "
                            "and the file is left as it is.")
                 .arg(file);
  if (!skipped.isEmpty()) {
    QStringList named;
    for (qsizetype i = 0; i < skipped.size() && i < kNamedAtMost; ++i)
      named << QStringLiteral("%1 (%2)").arg(skipped[i].entry, skipped[i].reason);
    QString line = QStringLiteral("Settings skipped in '%1': %2").arg(file, named.join(QStringLiteral(", ")));
    // With 7 skipped entries, five are named and the line ends in "and 2 more."
    if (skipped.size() > kNamedAtMost)
      line += QStringLiteral(" and %1 more").arg(skipped.size() - kNamedAtMost);
    parts << line + QLatin1Char('.');
  }
  return parts.join(QLatin1Char(' '));
}
