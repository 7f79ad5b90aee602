/*
 * Turns one run's results into gauges in the Prometheus text format and replaces a file with given
 * bytes in one step. PrometheusText walks the ordered results once, gathering a status per check
 * and target and a sample per figure, then writes the series metric by metric, so that each
 * metric's lines stay together under one header. WriteFileAtomically knows nothing of the format:
 * it fills a temporary file and renames it over the path, reporting a failure through its return
 * value and the error text.
 */
#include "Prometheus.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Sample {
  QString target;
  double value = 0.0;
};

struct Metric {
  const char* name;
  const char* help;
  std::vector<Sample> samples;
};

// Spells a sample value as the text format wants it, where NaN and the infinities have fixed
// names. Figures reach this already checked as finite, but the run's elapsed time comes straight
// from the report.
QString Number(double value) {
  if (std::isnan(value))
    return QStringLiteral("NaN");
  if (std::isinf(value))
    return value > 0 ? QStringLiteral("+Inf") : QStringLiteral("-Inf");
  // Fifteen digits: as many as a double keeps, without the noise of the seventeenth.
  return QString::number(value, 'g', 15);
}

// The same series twice would make the collector refuse the whole file: the last value
// of a target wins.
void Set(Metric& metric, const QString& target, double value) {
  // A linear search keeps the samples in the order their targets first appeared.
  for (Sample& s : metric.samples)
    if (s.target == target) {
      s.value = value;
      return;
    }
  metric.samples.push_back({target, value});
}

QString ErrnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

// Works in one pass over the input, so a backslash added by one escape is never escaped again:
// a"b\c becomes a\"b\\c.
QString PrometheusLabelValue(const QString& value) {
  QString text;
  text.reserve(value.size());
  for (QChar c : value) {
    if (c == QLatin1Char('\\'))
      text += QStringLiteral("\\\\");
    else if (c == QLatin1Char('"'))
      text += QStringLiteral("\\\"");
    else if (c == QLatin1Char('\n'))
      text += QStringLiteral("\\n");
    else
      text += c;
  }
  return text;
}

QByteArray PrometheusText(const RunReport& report, qint64 unixSeconds) {
  Metric status{"varnexdiag_check_status", "Status of each check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.", {}};
  Metric echo{"varnexdiag_echo_seconds", "Time of the ICMP echo.", {}};
  Metric walk{"varnexdiag_naming_walk_seconds", "Time of the naming walk.", {}};
  Metric contexts{"varnexdiag_naming_contexts", "Naming contexts listed by the walk.", {}};
  Metric bindings{"varnexdiag_naming_server_bindings", "Server bindings found by the walk.", {}};
  Metric dead{"varnexdiag_naming_dead_bindings", "Server bindings whose server does not answer.", {}};
  Metric connect{"varnexdiag_server_connect_seconds", "Time to connect to the server.", {}};
  Metric projects{"varnexdiag_server_projects", "Projects of the server.", {}};
  Metric send{"varnexdiag_ftp_send_bytes_per_second", "FTP send rate of the test file.", {}};
  Metric read{"varnexdiag_ftp_read_bytes_per_second", "FTP read rate of the test file.", {}};
  Metric roundTrip{"varnexdiag_ftp_round_trip_seconds", "Time of the whole FTP round trip.", {}};

  // Stays empty when the run has no naming result; the bindings then share a series with an empty
  // target.
  QString namingStart;
  for (const CheckResult& r : report.results)
    if (r.check == QStringLiteral("naming"))
      namingStart = r.target;
  // The check's own status, in the order of the lines; for bindings, the worst of them.
  std::map<std::pair<QString, QString>, CheckStatus> statuses;
  // The map sorts by key, so this keeps the order of first appearance for the output. A key enters
  // both together, which is why the lookup in the writing loop always finds its status.
  std::vector<std::pair<QString, QString>> order;
  for (const CheckResult& r : Ordered(report.results)) {
    // All bindings fold into one key here, while the figures below are still filed under the
    // result's own target.
    const auto key = std::make_pair(r.check, r.check == QStringLiteral("binding") ? namingStart : r.target);
    const auto it = statuses.find(key);
    if (it == statuses.end()) {
      statuses.emplace(key, r.status);
      order.push_back(key);
    } else {
      it->second = Worse(it->second, r.status);
    }
    const CheckFigures& f = r.figures;
    // A figure that was not measured, or is not finite, adds no sample, so its series is absent
    // rather than zero. The scale converts to base units: an echo of 12.5 ms is stored as 0.0125
    // s.
    auto put = [&](Metric& metric, const std::optional<double>& value, double scale) {
      if (value && std::isfinite(*value))
        Set(metric, r.target, *value * scale);
    };
    put(echo, f.echoMs, 1e-3);
    put(walk, f.walkMs, 1e-3);
    put(contexts, f.contexts, 1.0);
    put(bindings, f.serverBindings, 1.0);
    put(dead, f.deadBindings, 1.0);
    put(connect, f.connectMs, 1e-3);
    put(projects, f.projects, 1.0);
    // A kilobyte is 1000 bytes here: 250 KB/s is written as 250000.
    put(send, f.ftpSendKBps, 1e3);
    put(read, f.ftpReadKBps, 1e3);
    put(roundTrip, f.ftpRoundTripMs, 1e-3);
  }

  const QString host = PrometheusLabelValue(report.host);
  QString text;
  auto header = [&](const char* name, const char* help) {
    text += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1String(name), QLatin1String(help));
  };
  header(status.name, status.help);
  // Each line in one pass of arg(): a label value holding "%5" must stay as it is.
  for (const auto& key : order)
    text += QStringLiteral("%1{host=\"%2\",check=\"%3\",target=\"%4\"} %5\n")
                .arg(QLatin1String(status.name), host, PrometheusLabelValue(key.first), PrometheusLabelValue(key.second),
                     QString::number(static_cast<int>(statuses[key])));
  // A metric without samples is left out whole, header included. A new figure needs its Metric
  // above, a put() in the loop and an entry in this list, or it is never written.
  for (const Metric* m : {&echo, &walk, &contexts, &bindings, &dead, &connect, &projects, &send, &read, &roundTrip}) {
    if (m->samples.empty())
      continue;
    header(m->name, m->help);
    for (const Sample& s : m->samples)
      text += QStringLiteral("%1{host=\"%2\",target=\"%3\"} %4\n")
                  .arg(QLatin1String(m->name), host, PrometheusLabelValue(s.target), Number(s.value));
  }
  const CheckStatus overall = OverallStatus(report.results);
  header("varnexdiag_status", "The run's status, as its exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.");
  text += QStringLiteral("varnexdiag_status{host=\"%1\"} %2\n").arg(host, QString::number(ExitStatusOf(overall)));
  header("varnexdiag_run_seconds", "Time the whole run took.");
  text += QStringLiteral("varnexdiag_run_seconds{host=\"%1\"} %2\n").arg(host, Number(report.elapsed));
  header("varnexdiag_run_timestamp_seconds", "When the run ended, in seconds since the epoch.");
  text += QStringLiteral("varnexdiag_run_timestamp_seconds{host=\"%1\"} %2\n").arg(host, QString::number(unixSeconds));
  return text.toUtf8();
}

bool WriteFileAtomically(const QString& path, const QByteArray& bytes, QString& error) {
  const QFileInfo info(path);
  const QString directory = info.absolutePath();
  // A leading dot and a random end: a textfile collector reads only "*.prom".
  QByteArray temporary;
  int fd = -1;
  // Another random name is tried only when the last one is taken, up to 16 times; any other error
  // ends the loop at once, with errno still telling why. The file lies in the target's own
  // directory because rename() cannot cross file systems.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temporary = QFile::encodeName(directory + QStringLiteral("/.") + info.fileName() + QLatin1Char('.') +
                                  QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no other file is
    // ever truncated or written through.
    fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0) {
    error = QStringLiteral("cannot create a file in '%1': %2").arg(directory, ErrnoText());
    return false;
  }
  // The message is built first, since close() and unlink() may overwrite errno. Callers must
  // therefore reach this with errno still holding their own failure.
  auto fail = [&](const QString& what) {
    error = QStringLiteral("%1 '%2': %3").arg(what, QFile::decodeName(temporary), ErrnoText());
    if (fd >= 0)
      ::close(fd);
    ::unlink(temporary.constData());
    return false;
  };
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  // write() may take less than it was given: if 4096 of 10000 bytes go out, the next turn starts
  // at byte 4096 with 5904 left. Empty input skips the loop and yields an empty file.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the message.
      if (n == 0)
        errno = EIO;
      return fail(QStringLiteral("cannot write"));
    }
    data += n;
    left -= n;
  }
  // Flushed before the rename, so that the new name does not come to stand for data not yet on
  // disk.
  if (::fsync(fd) != 0)
    return fail(QStringLiteral("cannot flush"));
  const int closed = ::close(fd);
  // Cleared even when close() failed, so that fail() does not close the same number a second time.
  fd = -1;
  if (closed != 0)
    return fail(QStringLiteral("cannot close"));
  if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
    // Kept aside because unlink() may change errno before the message is made.
    const int why = errno;
    ::unlink(temporary.constData());
    errno = why;
    error = QStringLiteral("cannot rename '%1' to '%2': %3").arg(QFile::decodeName(temporary), path, ErrnoText());
    return false;
  }
  return true;
}
