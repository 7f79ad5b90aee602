// varnexdiag-check: the utility's diagnostics from a shell, once, for one host. Qt Core
// only: it runs over a remote shell and from schedulers, where there is no display.

#include "BrokerOptionCheck.h"
#include "CheckOptions.h"
#include "CheckReport.h"
#include "CheckRun.h"
#include "Profile.h"
#include "Prometheus.h"
#include "SecretStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <sys/signalfd.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The window's name for this program's: the secret store is the window's, kept under its
// application name.
QString WindowName(const QString& program) {
  QString name = QFileInfo(program).completeBaseName();
  if (name.endsWith(QStringLiteral("-check")))
    name.chop(6);
  return name.isEmpty() ? QStringLiteral("varnexdiag") : name;
}

void Write(std::FILE* stream, const QByteArray& bytes) {
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}

// The password file's first line, as the file stands once opened: refused when users other
// than its owner may read or change it (the way ssh treats a private key: a secret that
// others can read is no longer one, and the check must not go on using it without a word),
// or when it gives no password.
bool ReadPasswordFile(const QString& path, QString& password, QString& error) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read the password file '%1': %2").arg(path, in.errorString());
    return false;
  }
  struct stat status {};
  if (::fstat(in.handle(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = QStringLiteral("the password file '%1' is not a regular file").arg(path);
    return false;
  }
  if ((status.st_mode & 077) != 0) {
    error = QStringLiteral("the password file '%1' may be read or changed by other users (mode %2): "
                           "make it readable by its owner alone, chmod 600 '%1'")
                .arg(path)
                .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return false;
  }
  // The first line; a trailing line break is not part of the password.
  QByteArray line = in.readLine(4096);
  while (line.endsWith('\n') || line.endsWith('\r'))
    line.chop(1);
  if (line.isEmpty()) {
    error = status.st_size == 0
                ? QStringLiteral("the password file '%1' is empty: its first line is the password").arg(path)
                : QStringLiteral("the password file '%1' begins with an empty line: its first line is the password")
                      .arg(path);
    return false;
  }
  password = QString::fromLocal8Bit(line);
  return true;
}

// The password, from the first of: the file named by --ftp-password-file, the environment,
// the secret store. False (with `error`) when the named file cannot be used.
bool FindFtpPassword(const CheckOptions& options, FtpCredentials& ftp, QString& error) {
  if (!options.ftp || options.ftpUser.isEmpty())
    return true;
  if (!options.ftpPasswordFile.isEmpty())
    return ReadPasswordFile(options.ftpPasswordFile, ftp.password, error);
  if (qEnvironmentVariableIsSet("VARNEXDIAG_FTP_PASSWORD")) {
    ftp.password = qEnvironmentVariable("VARNEXDIAG_FTP_PASSWORD");
    return true;
  }
  // Never longer than the store's own bound, nor than the whole run may take.
  const int bound = static_cast<int>(std::min(5000.0, options.deadlineSeconds * 1000.0 / 2));
  CKeychainSecretStore store(CKeychainSecretStore::DefaultService(), bound);
  QString password;
  switch (store.Read(QString::fromLatin1(CKeychainSecretStore::kFtpPasswordKey), password)) {
  case CSecretStore::Status::Ok:
    ftp.password = password;
    break;
  case CSecretStore::Status::NotFound:
    ftp.missing = QStringLiteral("no FTP password: the secret store holds none");
    break;
  case CSecretStore::Status::Unavailable:
    ftp.missing = QStringLiteral("no FTP password: no secret store is available, and neither "
                                 "VARNEXDIAG_FTP_PASSWORD nor --ftp-password-file gave one");
    break;
  case CSecretStore::Status::Declined:
    ftp.missing = QStringLiteral("no FTP password: access to the secret store was declined");
    break;
  case CSecretStore::Status::WouldPrompt:
    ftp.missing = QStringLiteral("no FTP password: the desktop's keyring is locked or not set up, and neither "
                                 "VARNEXDIAG_FTP_PASSWORD nor --ftp-password-file gave one");
    break;
  }
  return true;
}

// The one line of a run that could not begin, in the form of a report's first line.
QByteArray CouldNotRunLine(const QString& program, const QString& why) {
  return QStringLiteral("UNKNOWN - %1: %2\n").arg(program, SafeText(why)).toLocal8Bit();
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its end must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A scheduler's or a person's request to end (SIGTERM, SIGINT, SIGHUP) cuts the run short
  // as the deadline does: the server is let go and the report printed. Blocked here, before
  // any thread starts, so that every thread leaves them to the signalfd the run watches.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  const int signalFd = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  const QString program = QString::fromLocal8Bit(argc > 0 ? argv[0] : "varnexdiag-check");
  const QString shownName = QFileInfo(program).fileName();
  QStringList words;
  for (int i = 1; i < argc; ++i)
    words << QString::fromLocal8Bit(argv[i]);

  CheckOptions options;
  QString error;
  // A command line that cannot run is no finding about the site: UNKNOWN, in one line on
  // the standard output, where a monitoring system takes the line it shows; the usage only
  // when asked for.
  if (!ParseCheckOptions(words, options, error) ||
      (!options.help && !options.version &&
       !CheckBrokerOptions(options.brokerOptions, error, options.naming || !options.server.isEmpty()))) {
    Write(stdout, CouldNotRunLine(shownName, error + QStringLiteral(" (%1 --help shows the usage)").arg(shownName)));
    return 3;
  }
  if (options.help) {
    Write(stdout, CheckUsage(shownName).toLocal8Bit());
    return 0;
  }
  if (options.version) {
    Write(stdout, QStringLiteral("%1 %2\n").arg(shownName, QStringLiteral(VARNEXDIAG_VERSION)).toLocal8Bit());
    return 0;
  }

  // The secret store answers through the event loop of a core application; nothing of a
  // window is needed.
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QString::fromLatin1(CProfile::kOrganisation));
  QCoreApplication::setApplicationName(WindowName(program));

  FtpCredentials ftp;
  if (!FindFtpPassword(options, ftp, error)) {
    Write(stdout, CouldNotRunLine(shownName, error));
    return 3;
  }

  const CheckRunOutcome outcome = RunChecks(options, program, ftp, signalFd);
  RunReport report{options.host, outcome.results, outcome.elapsed, options.thresholds};
  ApplyThresholds(report.results, report.thresholds);
  if (!options.prometheusFile.isEmpty()) {
    QString why;
    if (!WriteFileAtomically(options.prometheusFile,
                             PrometheusText(report, QDateTime::currentSecsSinceEpoch()), why)) {
      // The site's findings stand; that they could not be handed on is said beside them.
      CheckResult r;
      r.order = CheckOrder::kOutput;
      r.check = QStringLiteral("prometheus");
      r.target = options.prometheusFile;
      r.status = CheckStatus::Unknown;
      r.message = QStringLiteral("not written: %1").arg(why);
      report.results.push_back(r);
    }
  }
  Write(stdout, options.json ? JsonReport(report) : TextReport(report, options.verbose).toLocal8Bit());
  const int status = ExitStatusOf(OverallStatus(report.results));
  // A job that ignored its stop still runs: the process ends without waiting for it and
  // without destroying what it uses. So does a read of the secret store that never answered.
  if (outcome.leftBehind)
    std::_Exit(2);
  if (CSecretStore::ReadsRunning() > 0)
    std::_Exit(status);
  return status;
}
