#pragma once

// What the server-session and FTP tests share: the loopback site's endpoints, stand-in
// servers of a test's own (so a test that makes one misbehave disturbs no other), a sink
// that keeps every message, and the FTP server's command log.

#include "IcmpPing.h"
#include "MainDialog.h"
#include "MessageSink.h"
#include "NullServices.h"
#include "Profile.h"
#include "SecretStore.h"
#include "AppTestSupport.h"
#include "ChildProgram.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QTreeView>
#include <QFile>
#include <QStringList>
#include <QtTest>

#include <unistd.h>

#include <map>
#include <memory>
#include <string>

namespace servertest {

using apptest::Site;
using apptest::SiteValue;

// Messages as the panes would show them: a message with newLine false continues the
// last line.
struct RecordingSink : CMessageSink {
  QStringList statuses;
  QStringList errors;
  void AppendStatus(const QString& text, bool newLine) override { Add(statuses, text, newLine); }
  void AppendError(const QString& text, bool newLine) override { Add(errors, text, newLine); }
  static void Add(QStringList& lines, const QString& text, bool newLine) {
    if (newLine || lines.isEmpty())
      lines << text;
    else
      lines.last() += text;
  }
  QString All() const { return statuses.join('\n') + '\n' + errors.join('\n'); }
};

// A stand-in server bound as kor/varnex4/<local host context>/<name> in the site's
// naming service, killed when the test ends.
class OwnStandin {
public:
  OwnStandin(const QString& name, QStringList extra, const QString& model = QString()) : m_name(name) {
#ifdef ZP_STANDIN_SERVER
    const QString base = SiteValue("ZP_SITE_DIR") + QStringLiteral("/app2-%1-%2").arg(name).arg(getpid());
    const QString ready = base + QStringLiteral(".ready");
    m_record = base + QStringLiteral(".record");
    QFile::remove(ready);
    QFile::remove(m_record);
    QStringList args{QStringLiteral("-ORBInitRef"), QStringLiteral("NameService=") + SiteValue("ZP_SITE_NAMING_CORBALOC"),
                     QStringLiteral("-ORBendPoint"), QStringLiteral("giop:tcp:127.0.0.1:"),
                     QStringLiteral("--name"), name, QStringLiteral("--ready-file"), ready,
                     QStringLiteral("--record"), m_record};
    if (!model.isEmpty()) {
      const QString modelFile = base + QStringLiteral(".model");
      QFile out(modelFile);
      if (out.open(QIODevice::WriteOnly))
        out.write(model.toUtf8());
      args << QStringLiteral("--model") << modelFile;
    }
    args << extra;
    m_process.Start(QStringLiteral(ZP_STANDIN_SERVER), args);
    for (int i = 0; i < 1000 * apptest::TimeScale() && !QFile::exists(ready) && m_process.Running(); ++i)
      QThread::msleep(10);
    m_ready = QFile::exists(ready);
#else
    (void)extra;
    (void)model;
#endif
  }
  // Stopped the orderly way, so that its binding leaves the naming service with it.
  ~OwnStandin() { m_process.Terminate(5000); }
  bool ready() const { return m_ready; }
  const QString& name() const { return m_name; }
  bool running() { return m_process.Running(); }
  pid_t Pid() const { return m_process.Pid(); }
  // Stopped (SIGSTOP) with every thread of it, or continued.
  bool Stop() { return m_process.Stop(apptest::Scaled(5000)); }
  bool Continue() { return m_process.Signal(SIGCONT); }
  bool WaitForExit(int ms) { return m_process.WaitForExit(ms); }
  QStringList Record() const {
    QFile in(m_record);
    if (!in.open(QIODevice::ReadOnly))
      return {};
    return QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
  }

private:
  QString m_name;
  QString m_record;
  apptest::ChildProgram m_process;
  bool m_ready = false;
};

// A unique stand-in name for this test process.
inline QString UniqueName(const char* what) { return QStringLiteral("%1-%2").arg(what).arg(getpid()); }

// The commands the site's FTP server received, in order ("USER x", "CWD y", ...).
inline QStringList FtpCommands() {
  return apptest::FtpCommandsLogged(SiteValue("ZP_SITE_DIR") + QStringLiteral("/ftp-commands.log"));
}

inline QString FtpLogText() {
  QFile in(SiteValue("ZP_SITE_DIR") + QStringLiteral("/ftp-commands.log"));
  return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()) : QString();
}


// The control of the dialog with that id; fails the test when there is none.
template <typename T = QWidget>
T* Control(QWidget* dialog, int id) {
  T* w = FindControl<T>(dialog, id);
  if (!w)
    qFatal("no control %d", id);
  return w;
}

inline QStringList PaneLines(QWidget* dialog, int id) {
  return Control<QPlainTextEdit>(dialog, id)->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// The rows of a parts or assemblies list, each as "bin|name|part number|revision".
inline QStringList Rows(QWidget* dialog, int id) {
  QStringList rows;
  const QAbstractItemModel* list = Control<QTreeView>(dialog, id)->model();
  for (int i = 0; i < list->rowCount(); ++i) {
    QStringList cells;
    for (int c = 0; c < 4; ++c)
      cells << list->index(i, c).data().toString();
    rows << cells.join('|');
  }
  return rows;
}

// Saves a picture of the dialog for a person to look at.
inline void Screenshot(QWidget* dialog, const QString& name) {
  const QString dir = qEnvironmentVariable("ZP_APP_TEST_OUTPUT", QDir::tempPath());
  QDir().mkpath(dir);
  dialog->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace servertest
