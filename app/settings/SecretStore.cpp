#include "SecretStore.h"

#include "JobThread.h"
#include "Profile.h"
#include "ResultQueue.h"
#include "SecretStoreModule.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

std::atomic<int> g_readsRunning{0};

// The keychain's module, loaded by the first caller; a store that cannot be loaded is one
// that is not there.
template <typename Entry>
Entry SecretsEntry(const char* symbol) {
  QString error;
  return reinterpret_cast<Entry>(OwnModuleSymbol(kSecretsModuleName, symbol, error));
}

// The keychain keeps state of its own on the thread that first used it, so every read and
// write of the process runs on one thread: this one, started on first use. The keychain's
// jobs answer through an event loop the module runs on it for each request. It ends with
// the application (bounded; a request still running then is counted in ReadsRunning, the
// thread is left behind and the process does not wait for it).
class CStoreThread {
public:
  static CStoreThread& Instance() {
    static CStoreThread* instance = new CStoreThread;
    return *instance;
  }
  // Runs `work` on the thread, after the requests before it.
  void Post(std::function<void()> work) { m_thread.Submit(std::move(work)); }
  bool IsCurrent() const { return m_thread.IsCurrent(); }

private:
  CStoreThread() : m_thread("secrets") {
    qAddPostRoutine([] {
      CJobThread& thread = Instance().m_thread;
      thread.RequestQuit();
      thread.Finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(1000),
                    "secrets: the secret store did not answer in time; not waiting for it");
    });
  }
  CJobThread m_thread;
};

// The answers on their way to the application's thread: the same queue the network
// threads' results come back by, with one source, drained when its descriptor is readable.
// An answer is posted as an end, which is neither held back nor dropped: there are a few,
// and each must arrive.
class CAnswers {
public:
  static CAnswers& Instance() {
    // Never destroyed: a store thread left behind may still post into it.
    static CAnswers* answers = new CAnswers;
    return *answers;
  }
  void Push(std::function<void()> answer) { m_queue.PostEnd(CResultQueue::Tag{}, std::move(answer)); }

private:
  // Made on the application's thread, where the notifier lives and the answers run.
  CAnswers() : m_queue(1), m_notifier(m_queue.NotifyFd(), QSocketNotifier::Read) {
    m_notifier.moveToThread(QCoreApplication::instance()->thread());
    QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier,
                     [this] { m_queue.Drain(std::chrono::milliseconds(30)); });
  }
  CResultQueue m_queue;
  QSocketNotifier m_notifier;
};

CAnswers& Answers() { return CAnswers::Instance(); }

}  // namespace

int CSecretStore::ReadsRunning() { return g_readsRunning.load(); }

void CSecretStore::RunInBackground(QObject* receiver, std::function<std::pair<Status, QString>()> work,
                                   ReadDone done) {
  Answers();  // made on the application's thread, where the answers run
  ++g_readsRunning;
  QPointer<QObject> guarded(receiver);
  CStoreThread::Instance().Post([guarded = std::move(guarded), work = std::move(work), done = std::move(done)]() mutable {
    auto answer = work();
    // The answer crosses as values; the receiver is looked at on its own thread only.
    Answers().Push([guarded = std::move(guarded), done = std::move(done), status = answer.first,
                    value = std::move(answer.second)] {
      if (guarded && done)
        done(status, value);
    });
    --g_readsRunning;
  });
}

void CSecretStore::ReadInBackground(const QString& key, QObject* receiver, ReadDone done) {
  RunInBackground(
      receiver,
      [this, key] {
        QString value;
        const Status status = Read(key, value);
        return std::pair{status, value};
      },
      std::move(done));
}

CKeychainSecretStore::CKeychainSecretStore(QString service, int readTimeoutMs)
    : m_service(std::move(service)), m_readTimeoutMs(readTimeoutMs) {}

QString CKeychainSecretStore::DefaultService() {
  return QString::fromLatin1(CProfile::kOrganisation) + QLatin1Char('/') +
         QCoreApplication::applicationName();
}

bool CKeychainSecretStore::SessionBusPresent() {
  // Without either, the D-Bus library would start a bus of its own (and leave it running)
  // to find a store that cannot be there.
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

namespace {

CSecretStore::Status ReadFromModule(const QString& service, const QString& key, int timeoutMs, QString& value) {
  if (!CKeychainSecretStore::SessionBusPresent())
    return CSecretStore::Status::Unavailable;
  const auto entry = SecretsEntry<SecretReadEntry>("varnexdiag_secret_read");
  if (!entry)
    return CSecretStore::Status::Unavailable;
  return CSecretStore::Status(entry(kSecretsModuleVersion, service, key, timeoutMs, value));
}

}  // namespace

CSecretStore::Status CKeychainSecretStore::Read(const QString& key, QString& value) {
  if (!SessionBusPresent())
    return Status::Unavailable;
  CStoreThread& thread = CStoreThread::Instance();
  if (thread.IsCurrent())
    return ReadFromModule(m_service, key, m_readTimeoutMs, value);
  // Waits for the store's thread, a little longer than the read's own bound (a read queued
  // behind another waits for that one too); an answer that comes later is dropped.
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    Status status = Status::Unavailable;
    QString value;
  };
  auto answer = std::make_shared<Answer>();
  ++g_readsRunning;
  thread.Post([answer, service = m_service, key, timeoutMs = m_readTimeoutMs] {
    QString read;
    const Status status = ReadFromModule(service, key, timeoutMs, read);
    {
      std::lock_guard lock(answer->mutex);
      answer->done = true;
      answer->status = status;
      answer->value = read;
    }
    answer->ready.notify_all();
    --g_readsRunning;
  });
  std::unique_lock lock(answer->mutex);
  if (!answer->ready.wait_for(lock, std::chrono::milliseconds(2 * m_readTimeoutMs + 1000), [&] { return answer->done; }))
    return Status::Unavailable;
  value = answer->value;
  return answer->status;
}

void CKeychainSecretStore::ReadInBackground(const QString& key, QObject* receiver, ReadDone done) {
  RunInBackground(
      receiver,
      [service = m_service, key, timeoutMs = m_readTimeoutMs] {
        QString value;
        const Status status = ReadFromModule(service, key, timeoutMs, value);
        return std::pair{status, value};
      },
      std::move(done));
}

void CKeychainSecretStore::Write(const QString& key, const QString& value, std::function<void(Status)> done) {
  // A write may wait as long as a read (an unlock prompt answers in its own time).
  RunInBackground(
      QCoreApplication::instance(),
      [service = m_service, key, value, timeoutMs = std::max(m_readTimeoutMs, 30000)] {
        if (!SessionBusPresent())
          return std::pair{Status::Unavailable, QString()};
        const auto entry = SecretsEntry<SecretWriteEntry>("varnexdiag_secret_write");
        if (!entry)
          return std::pair{Status::Unavailable, QString()};
        return std::pair{Status(entry(kSecretsModuleVersion, service, key, value, timeoutMs)), QString()};
      },
      [done = std::move(done)](Status status, const QString&) {
        if (done)
          done(status);
      });
}
