#pragma once

#include <QHash>
#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CJobThread;

// The remembered settings of the utility: an INI file per user, organisation "Kel",
// application named after the executable. Values keep the kinds the dialog gives them
// (strings and integers). Secrets never go here (see CSecretStore).
//
// Reading is defensive: an entry that is there but cannot be used (a port outside
// 1..65535, a number that does not read as one, a list where a string belongs) is skipped
// on its own and named to the caller; it is never read as some other value. A file that
// does not parse is used as far as it was read, and never written: writing it back would
// drop whatever the parser did not understand, which may be the user's own lines.
//
// The window never waits on the disk: the file is read once, when the profile is made, and
// every read after that is served from memory. A write changes memory at once and hands the
// entry to a writer thread of the profile's own, which alone touches the file from then on
// (with a QSettings of its own) and syncs whatever reached it by the time it woke in one go.
// The profile's end hands over what is held and waits for the writer, for a few seconds at
// most.
class CProfile {
public:
  static constexpr const char* kOrganisation = "Kel";

  // An entry that was present but not used: "Section/Key" and why.
  struct SkippedEntry {
    QString entry;
    QString reason;
    bool operator==(const SkippedEntry&) const = default;
  };
  using SkippedEntries = QList<SkippedEntry>;

  // How the writer behaves; the defaults are the program's.
  struct WriterOptions {
    // Called on the writer's thread just before each sync; tests make the disk slow with it.
    std::function<void()> beforeSync;
    // How long the profile's end waits for the writer to finish what it was handed.
    std::chrono::milliseconds endBound{5000};
  };

  // Reads everything `settings` holds and never uses it again; the writer opens the same
  // file.
  explicit CProfile(std::unique_ptr<QSettings> settings);
  CProfile(std::unique_ptr<QSettings> settings, WriterOptions options);
  // Hands over what a DeferredSync still holds, and waits for the writer (up to the bound;
  // past it, says so on stderr and leaves the writer behind: see LeftBehind.h).
  ~CProfile();
  CProfile(const CProfile&) = delete;
  CProfile& operator=(const CProfile&) = delete;
  // The settings file of the current user for this executable.
  static std::unique_ptr<QSettings> OpenUserSettings();

  // A string entry; absent or not a string (an INI value with an unquoted comma reads as
  // a list): the default, and the latter is added to `skipped`.
  QString GetProfileString(const QString& section, const QString& key, const QString& defaultValue = QString(),
                           SkippedEntries* skipped = nullptr) const;
  // An integer entry in decimal; absent or unreadable: the default, and the latter is
  // added to `skipped`.
  int GetProfileInt(const QString& section, const QString& key, int defaultValue,
                    SkippedEntries* skipped = nullptr) const;
  // A port entry: empty when absent, unreadable or outside 1..65535 (the latter two are
  // added to `skipped`).
  std::optional<quint16> GetProfilePort(const QString& section, const QString& key,
                                        SkippedEntries* skipped = nullptr) const;
  // Writes only what differs from what the file holds; each write that changes something
  // goes to the writer at once, unless a DeferredSync is alive. Returns without waiting
  // for the disk; reads see the new value at once.
  void WriteProfileString(const QString& section, const QString& key, const QString& value);
  void WriteProfileInt(const QString& section, const QString& key, int value);

  // "Hosts": Name1, Name2, ... up to the first that is absent or empty. An entry that is
  // not a string is skipped; the ones after it still load.
  QStringList LoadHosts(SkippedEntries* skipped = nullptr) const;
  // "OrbixPorts": Port1, Port2, ... up to the first that is absent. An entry that is not a
  // port is skipped; the ones after it still load.
  QList<quint16> LoadPorts(SkippedEntries* skipped = nullptr) const;
  // Append to the lists unless already there (hosts compared ignoring case). The lists
  // only grow; a skipped entry keeps its place and its text.
  void AddHost(const QString& host);
  void AddPort(int port);

  QString FileName() const { return m_fileName; }
  // Whether the file could not be parsed as a whole (and so is never written).
  bool Unparsable() const { return m_unparsable; }
  // The one line that says what was not used, and where; empty when all was well. Names
  // at most a handful of entries, then how many more.
  QString DescribeProblems(const SkippedEntries& skipped) const;

  // Holds every write until it ends, then hands what differs from the file to the writer
  // as one group, synced at once: a value set and set back in between writes nothing.
  class DeferredSync {
  public:
    explicit DeferredSync(CProfile& profile);
    ~DeferredSync();
    DeferredSync(const DeferredSync&) = delete;
    DeferredSync& operator=(const DeferredSync&) = delete;

  private:
    CProfile& m_profile;
  };

  // How many times the writer synced (wrote) the file; for tests, after WaitUntilWritten.
  int SyncCount() const;
  // Waits until the writer has written (or found nothing to write in) all it was handed,
  // up to `bound`; false when it had not by then. For tests: they read the file after it.
  bool WaitUntilWritten(std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

private:
  struct Writer;

  QVariant Read(const QString& section, const QString& key) const;
  bool Contains(const QString& section, const QString& key) const;
  void Write(const QString& section, const QString& key, const QVariant& value);
  bool Differs(const QString& path, const QVariant& value) const;
  void Flush();
  void HandOver(std::vector<std::pair<QString, QVariant>> entries);

  std::unique_ptr<QSettings> m_reader;
  QString m_fileName;
  bool m_unparsable = false;
  // The file's entries as they are once the writer has written all it was handed.
  QHash<QString, QVariant> m_file;
  int m_deferred = 0;
  std::map<QString, QVariant> m_pending;
  std::chrono::milliseconds m_endBound{0};
  // Shared with the writer's jobs, so that one left behind never touches freed memory.
  std::shared_ptr<Writer> m_writer;
  std::unique_ptr<CJobThread> m_thread;
};
