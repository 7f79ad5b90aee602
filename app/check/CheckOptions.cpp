#include "CheckOptions.h"

#include <cmath>

namespace {

bool PositiveNumber(const QString& text, double most, double& value) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v) || v <= 0.0 || v > most)
    return false;
  value = v;
  return true;
}

}  // namespace

bool ParseCheckOptions(const QStringList& words, CheckOptions& options, QString& error) {
  options = CheckOptions{};
  QStringList positional;
  for (qsizetype i = 0; i < words.size(); ++i) {
    const QString& word = words[i];
    // "--name=value" reads as "--name value".
    QString name = word;
    std::optional<QString> inlineValue;
    if (word.startsWith(QStringLiteral("--")) && word.contains(QLatin1Char('='))) {
      name = word.section(QLatin1Char('='), 0, 0);
      inlineValue = word.section(QLatin1Char('='), 1);
    }
    auto value = [&](QString& out) {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      // An option word in its place means the value was left out (an empty shell
      // variable, say), not that the option is the value.
      if (i + 1 >= words.size() || words[i + 1].startsWith(QStringLiteral("--"))) {
        error = QStringLiteral("%1 needs a value").arg(name);
        return false;
      }
      out = words[++i];
      return true;
    };
    auto flag = [&] {
      if (inlineValue) {
        error = QStringLiteral("%1 takes no value").arg(name);
        return false;
      }
      return true;
    };
    auto number = [&](double most, double& out) {
      QString text;
      if (!value(text))
        return false;
      if (!PositiveNumber(text, most, out)) {
        error = QStringLiteral("%1 needs a positive number up to %2, not '%3'").arg(name).arg(most).arg(text);
        return false;
      }
      return true;
    };

    if (word.startsWith(QStringLiteral("-ORB"))) {
      // The broker's options come in pairs; the broker itself judges their values.
      if (i + 1 >= words.size()) {
        error = QStringLiteral("%1 needs a value").arg(word);
        return false;
      }
      options.brokerOptions << word << words[++i];
    } else if (name == QStringLiteral("--check")) {
      // The window's spelling, "varnexdiag --check HOST", arrives here unchanged.
      if (!flag())
        return false;
    } else if (name == QStringLiteral("--help") || name == QStringLiteral("-h")) {
      options.help = true;
    } else if (name == QStringLiteral("--server")) {
      if (!value(options.server))
        return false;
    } else if (name == QStringLiteral("--project")) {
      if (!value(options.project))
        return false;
    } else if (name == QStringLiteral("--no-ping")) {
      if (!flag())
        return false;
      options.ping = false;
    } else if (name == QStringLiteral("--no-naming")) {
      if (!flag())
        return false;
      options.naming = false;
    } else if (name == QStringLiteral("--ftp")) {
      if (!flag())
        return false;
      options.ftp = true;
    } else if (name == QStringLiteral("--ftp-user")) {
      if (!value(options.ftpUser))
        return false;
    } else if (name == QStringLiteral("--ftp-password-file")) {
      if (!value(options.ftpPasswordFile))
        return false;
    } else if (name == QStringLiteral("--ftp-dir")) {
      if (!value(options.ftpDirectory))
        return false;
    } else if (name == QStringLiteral("--ftp-password") || name == QStringLiteral("--password")) {
      error = QStringLiteral("%1: a password is never taken from the command line; use the secret store, "
                             "VARNEXDIAG_FTP_PASSWORD or --ftp-password-file")
                  .arg(name);
      return false;
    } else if (name == QStringLiteral("--warn-rtt")) {
      double ms = 0;
      if (!number(3600e3, ms))
        return false;
      options.warnRttMs = ms;
    } else if (name == QStringLiteral("--warn-walk")) {
      double ms = 0;
      if (!number(kMaxDeadlineSeconds * 1000.0, ms))
        return false;
      options.warnWalkMs = ms;
    } else if (name == QStringLiteral("--deadline")) {
      if (!number(kMaxDeadlineSeconds, options.deadlineSeconds))
        return false;
    } else if (name == QStringLiteral("--json")) {
      if (!flag())
        return false;
      options.json = true;
    } else if (word == QStringLiteral("--")) {
      positional << words.mid(i + 1);
      break;
    } else if (word.startsWith(QLatin1Char('-')) && word.size() > 1) {
      error = QStringLiteral("unknown option %1").arg(word);
      return false;
    } else {
      positional << word;
    }
  }
  if (options.help)
    return true;
  if (positional.size() != 1 || positional.first().trimmed().isEmpty()) {
    error = positional.isEmpty() ? QStringLiteral("no host given") : QStringLiteral("one host only, not '%1'").arg(positional.join(QLatin1Char(' ')));
    return false;
  }
  options.host = positional.first().trimmed();
  if (!options.project.isEmpty() && options.server.isEmpty()) {
    error = QStringLiteral("--project needs --server");
    return false;
  }
  if (!options.ftp && (!options.ftpUser.isEmpty() || !options.ftpPasswordFile.isEmpty() || !options.ftpDirectory.isEmpty())) {
    error = QStringLiteral("--ftp-user, --ftp-password-file and --ftp-dir need --ftp");
    return false;
  }
  return true;
}

QString CheckUsage(const QString& program) {
  return QStringLiteral(
             "Usage: %1 [broker options] [options] HOST\n"
             "Checks a Varnex site once, without a window, and exits with 0 (all OK), 1 (a warning),\n"
             "2 (a failure) or 3 (the check could not run).\n"
             "\n"
             "Broker options, as the window takes them:\n"
             "  -ORBInitRef NameService=URL   the naming service (corbaloc, corbaname or IOR)\n"
             "  -ORBDefaultInitRef URL\n"
             "  -ORBListenEndpoint HOST:PORT  where the server's events are received\n"
             "\n"
             "Options:\n"
             "  --server NAME          connect to the server NAME of HOST, list its projects, disconnect\n"
             "  --project NAME         with --server: list the project's model files and libraries\n"
             "  --ftp                  the FTP round trip (into the server's scratch directory with\n"
             "                         --server, else into --ftp-dir or the login directory)\n"
             "  --ftp-user USER        FTP user (anonymous without it); the password comes from\n"
             "                         --ftp-password-file FILE, VARNEXDIAG_FTP_PASSWORD or the\n"
             "                         secret store, never from the command line\n"
             "  --ftp-dir DIR          where the FTP test file goes when no server is checked\n"
             "  --no-ping              no ICMP echo (the name is still resolved)\n"
             "  --no-naming            no walk of the naming service\n"
             "  --warn-rtt MS          WARNING when the echo takes longer\n"
             "  --warn-walk MS         WARNING when the naming walk takes longer\n"
             "  --deadline S           the whole run's bound, 60 by default\n"
             "  --json                 one JSON document instead of lines\n"
             "  --help                 this text\n")
      .arg(program);
}
