#include "Profile.h"

#include "ExceptionText.h"
#include "JobThread.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <iostream>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>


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
  if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong)
    return v.toLongLong();
  if (v.typeId() != QMetaType::QString)
    return std::nullopt;
  bool ok = false;
  const qlonglong value = v.toString().trimmed().toLongLong(&ok, 10);
  if (!ok)
    return std::nullopt;
  return value;
}

// Whether writing `value` changes an entry held as `stored` (`present`: whether it is held
// at all). An integer is the same as any text that reads as that number.
bool Changes(bool present, const QVariant& stored, const QVariant& value) {
  if (!present)
    return true;
  if (value.typeId() == QMetaType::Int) {
    const std::optional<qlonglong> number = DecimalOf(stored);
    return !number || *number != value.toInt();
  }
  return stored.typeId() != QMetaType::QString || stored.toString() != value.toString();
}

constexpr int kNamedAtMost = 5;

}  // namespace

// What the owner and the writer's thread share; the settings object lives on that thread.
// Only plain values cross: entries as (path, value) pairs, and a count.
struct CProfile::Writer {
  using Entries = std::vector<std::pair<QString, QVariant>>;

  QString fileName;
  std::function<void()> beforeSync;

  std::mutex mutex;
  Entries handed;  // handed over, not yet taken by the writer
  std::atomic<int> syncs{0};

  // The writer's thread only.
  std::unique_ptr<QSettings> settings;
  bool unparsable = false;
  bool toldUnparsable = false;

  void Open();
  void WriteHanded();
  bool Apply(QSettings& settings, const Entries& batch);
};

void CProfile::Writer::Open() {
  // Made here, so that it belongs to this thread. It shares the file as the profile parsed
  // it (settings objects of one file share one cache), and judges it again: the file may
  // have changed since.
  settings = std::make_unique<QSettings>(fileName, QSettings::IniFormat);
  settings->allKeys();
  unparsable = settings->status() == QSettings::FormatError;
}

void CProfile::Writer::WriteHanded() {
  // Whatever was handed over since the last write goes in one sync.
  Entries batch;
  {
    std::lock_guard lock(mutex);
    batch.swap(handed);
  }
  if (batch.empty() || !settings)
    return;
  if (!unparsable) {
    if (Apply(*settings, batch))
      ++syncs;
  } else if (!toldUnparsable) {
    // Changed under us since the profile read it: left alone, as any unparsable file.
    std::cerr << "The settings file '" << fileName.toStdString()
              << "' could no longer be read in full; it is left as it is." << std::endl;
    toldUnparsable = true;
  }
}

bool CProfile::Writer::Apply(QSettings& settings, const Entries& batch) {
  // Only the last value handed over for an entry counts: one set and set back before the
  // writer woke writes nothing.
  std::map<QString, QVariant> last;
  for (const auto& [path, value] : batch)
    last[path] = value;
  bool changed = false;
  for (const auto& [path, value] : last) {
    if (!Changes(settings.contains(path), settings.value(path), value))
      continue;
    settings.setValue(path, value);
    changed = true;
  }
  if (!changed)
    return false;
  if (beforeSync)
    beforeSync();
  settings.sync();
  // Each first change after a sync posts the settings object a request to sync later; this
  // thread runs no event loop, so they would pile up for as long as the profile lives.
  QCoreApplication::removePostedEvents(&settings, QEvent::UpdateRequest);
  return true;
}

CProfile::CProfile(std::unique_ptr<QSettings> settings) : CProfile(std::move(settings), WriterOptions()) {}

CProfile::CProfile(std::unique_ptr<QSettings> settings, WriterOptions options) : m_fileName(settings->fileName()) {
  // Sections are parsed when first asked for, and only then is a format error known: all
  // of them are asked for now, so that the file is judged before anything is written.
  const QStringList keys = settings->allKeys();
  m_unparsable = settings->status() == QSettings::FormatError;
  m_file.reserve(keys.size());
  for (const QString& key : keys)
    m_file.insert(key, settings->value(key));
  // From here on only the writer touches the file: the settings objects of one file share
  // its cache, whose lock a sync holds until the disk has the file, so even a read here
  // could wait on the disk. This one is kept, unused, only so that the writer's shares the
  // file as parsed here instead of parsing it again; it goes after the writer.
  m_reader = std::move(settings);
  if (m_unparsable)
    return;
  m_writer = std::make_shared<Writer>();
  m_writer->fileName = m_fileName;
  m_writer->beforeSync = std::move(options.beforeSync);
  m_endBound = options.endBound;
  m_thread = std::make_unique<CJobThread>("settings");
  m_thread->Submit([writer = m_writer] { writer->Open(); });
}

CProfile::~CProfile() {
  // A DeferredSync that outlives its profile is a mistake of the caller's; what it held
  // is still written.
  if (!m_pending.empty()) {
    m_deferred = 0;
    Flush();
  }
  if (!m_thread)
    return;
  // Everything handed over is written, then the settings object goes on its own thread.
  m_thread->Submit([writer = m_writer] { writer->settings.reset(); });
  m_thread->RequestQuitAfterQueue();
  // The disk has held the file this long: the process may end without it rather than hang.
  m_thread->Finish(std::chrono::steady_clock::now() + m_endBound,
                   "The settings file '" + m_fileName.toStdString() + "' was still being written after " +
                       std::to_string(m_endBound.count()) + " ms; not waiting for it any longer.");
}

int CProfile::SyncCount() const { return m_writer ? m_writer->syncs.load() : 0; }

bool CProfile::WaitUntilWritten(std::chrono::milliseconds bound) const {
  return !m_thread || m_thread->WaitIdle(std::chrono::steady_clock::now() + bound);
}


std::unique_ptr<QSettings> CProfile::OpenUserSettings() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QString::fromLatin1(kOrganisation),
                                     QCoreApplication::applicationName());
}

QVariant CProfile::Read(const QString& section, const QString& key) const {
  const QString path = PathOf(section, key);
  if (auto held = m_pending.find(path); held != m_pending.end())
    return held->second;
  return m_file.value(path);
}

bool CProfile::Contains(const QString& section, const QString& key) const {
  const QString path = PathOf(section, key);
  return m_pending.count(path) != 0 || m_file.contains(path);
}

bool CProfile::Differs(const QString& path, const QVariant& value) const {
  const auto stored = m_file.constFind(path);
  return stored == m_file.cend() || Changes(true, stored.value(), value);
}

void CProfile::Write(const QString& section, const QString& key, const QVariant& value) {
  if (m_unparsable)
    return;
  // Held until the last DeferredSync ends, or handed over at once as a group of one.
  m_pending[PathOf(section, key)] = value;
  if (m_deferred == 0)
    Flush();
}

void CProfile::Flush() {
  Writer::Entries group;
  for (const auto& [path, value] : m_pending) {
    if (!Differs(path, value))
      continue;
    m_file[path] = value;
    group.emplace_back(path, value);
  }
  m_pending.clear();
  if (!group.empty())
    HandOver(std::move(group));
}

void CProfile::HandOver(std::vector<std::pair<QString, QVariant>> entries) {
  if (!m_thread)
    return;
  bool wasEmpty = false;
  {
    std::lock_guard lock(m_writer->mutex);
    // One group goes in whole, so the writer takes it in one write and syncs it once.
    wasEmpty = m_writer->handed.empty();
    for (auto& entry : entries)
      m_writer->handed.push_back(std::move(entry));
  }
  // A write already queued takes what came after it too.
  if (wasEmpty)
    m_thread->Submit([writer = m_writer] { writer->WriteHanded(); });
}

CProfile::DeferredSync::DeferredSync(CProfile& profile) : m_profile(profile) { ++m_profile.m_deferred; }

CProfile::DeferredSync::~DeferredSync() {
  if (--m_profile.m_deferred == 0)
    m_profile.Flush();
}

QString CProfile::GetProfileString(const QString& section, const QString& key, const QString& defaultValue,
                                   SkippedEntries* skipped) const {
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
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Name%1").arg(i);
    if (!Contains(section, key))
      return hosts;
    const QVariant v = Read(section, key);
    if (v.typeId() != QMetaType::QString) {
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
    if (const std::optional<quint16> port = GetProfilePort(section, key, skipped))
      ports.append(*port);
  }
}

void CProfile::AddHost(const QString& host) {
  const QString section = QStringLiteral("Hosts");
  for (int i = 1;; ++i) {
    const QString key = QStringLiteral("Name%1").arg(i);
    const QVariant v = Read(section, key);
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
    if (skipped.size() > kNamedAtMost)
      line += QStringLiteral(" and %1 more").arg(skipped.size() - kNamedAtMost);
    parts << line + QLatin1Char('.');
  }
  return parts.join(QLatin1Char(' '));
}
