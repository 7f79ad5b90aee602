#pragma once

#include <QObject>
#include <QString>

#include <functional>

// Where the FTP password is remembered: the desktop's secret store, never the settings
// file. A store that does not answer is reported as Unavailable, one that refused access
// (its unlock prompt was dismissed) as Declined, and one that is there but would have to
// ask the user first (its keyring is locked, or none has been set up yet) as WouldPrompt;
// in each case the caller keeps the secret for the session only.
class CSecretStore {
public:
  enum class Status { Ok, NotFound, Unavailable, Declined, WouldPrompt };
  using ReadDone = std::function<void(Status, const QString& value)>;

  virtual ~CSecretStore() = default;
  // Blocks until the store answers (or gives up). Any thread.
  virtual Status Read(const QString& key, QString& value) = 0;
  // Returns at once; `done` runs on the GUI thread when the store has answered.
  virtual void Write(const QString& key, const QString& value, std::function<void(Status)> done) = 0;
  // Returns at once and reads on the store's thread; `done` gets the answer as values on the
  // GUI thread, unless `receiver` has gone by then. This one calls Read on that thread, so
  // the store must outlive the read.
  virtual void ReadInBackground(const QString& key, QObject* receiver, ReadDone done);

  // Reads and writes on the store's thread that have not finished; a process that ends
  // with one still running must not destroy what it uses under it.
  static int ReadsRunning();

protected:
  // Runs `work` on the store's thread (one for the process, started on first use; counted
  // by ReadsRunning) and hands its result to `done` on the GUI thread through a queued call.
  static void RunInBackground(QObject* receiver, std::function<std::pair<Status, QString>()> work, ReadDone done);
};

// The desktop secret store, under the service "Kel/<application>". The keychain it talks
// through lives in a module of its own ("varnexdiag-secrets.so") that is loaded on the
// first read or write, and always used from one thread of its own (it keeps state on the
// thread that first used it); without a session bus the store is Unavailable at once, and
// no bus is started for it. Before each read or write the module asks the desktop's store,
// without prompting, whether its keyring is there and open; when it is not, the answer is
// WouldPrompt and the keychain is not asked at all (it would put a prompt over the window).
class CKeychainSecretStore : public CSecretStore {
public:
  // The key the FTP password is kept under.
  static constexpr const char* kFtpPasswordKey = "FtpPassword";

  explicit CKeychainSecretStore(QString service, int readTimeoutMs = 5000);
  // Any thread: runs on the store's thread and waits for it (bounded).
  Status Read(const QString& key, QString& value) override;
  // Writes on the store's thread.
  void Write(const QString& key, const QString& value, std::function<void(Status)> done) override;
  // Holds nothing of this object, which may go before the read ends.
  void ReadInBackground(const QString& key, QObject* receiver, ReadDone done) override;

  static QString DefaultService();
  // Whether a session bus is there to be reached, without starting one: the address in the
  // environment, or the user's bus socket under XDG_RUNTIME_DIR.
  static bool SessionBusPresent();

private:
  QString m_service;
  int m_readTimeoutMs;
};
