#include "OwnModule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Where a module may be loaded from: a module in a place another user could write (or
// could have replaced) is refused, whoever runs the program.
class OwnModuleTest : public QObject {
  Q_OBJECT

  // Lays out <temp>/outer/inner/module.so with the given modes and returns the refusal.
  static QString RefusalFor(mode_t outer, mode_t inner, mode_t file, gid_t fileGroup, uid_t fileOwner) {
    QTemporaryDir top;
    if (!top.isValid())
      return QStringLiteral("no temporary folder");
    const QString outerPath = top.filePath("outer");
    const QString innerPath = outerPath + "/inner";
    const QString modulePath = innerPath + "/module.so";
    QDir().mkpath(innerPath);
    QFile module(modulePath);
    module.open(QIODevice::WriteOnly);
    module.close();
    ::chmod(QFile::encodeName(modulePath).constData(), file);
    if (fileGroup != gid_t(-1) || fileOwner != uid_t(-1))
      if (::chown(QFile::encodeName(modulePath).constData(), fileOwner, fileGroup) != 0)
        return QStringLiteral("chown failed");
    ::chmod(QFile::encodeName(innerPath).constData(), inner);
    ::chmod(QFile::encodeName(outerPath).constData(), outer);
    const QString refusal = QString::fromStdString(OwnModuleRefusal(modulePath.toStdString()));
    ::chmod(QFile::encodeName(outerPath).constData(), 0755);
    ::chmod(QFile::encodeName(innerPath).constData(), 0755);
    return refusal.isEmpty() ? QString() : refusal.mid(refusal.indexOf("outer"));
  }

private slots:
  void refusedWhereOthersMayWrite_data() {
    QTest::addColumn<uint>("outer");
    QTest::addColumn<uint>("inner");
    QTest::addColumn<uint>("file");
    QTest::addColumn<bool>("otherGroup");  // the file's group is neither root's nor ours
    QTest::addColumn<bool>("otherOwner");  // the file belongs to another user (root only)
    QTest::addColumn<QString>("refusal");  // from the folder "outer" on; empty: loaded
    QTest::newRow("owner's alone") << 0755u << 0755u << 0644u << false << false << QString();
    QTest::newRow("read-only") << 0555u << 0555u << 0444u << false << false << QString();
    QTest::newRow("sticky folder above") << 01777u << 0755u << 0644u << false << false << QString();
    QTest::newRow("folder above writable by all")
        << 0777u << 0755u << 0644u << false << false << QString("outer may be written by every user");
    QTest::newRow("own folder writable by all")
        << 0755u << 0777u << 0644u << false << false << QString("outer/inner may be written by every user");
    QTest::newRow("own folder sticky but writable by all")
        << 0755u << 01777u << 0644u << false << false << QString("outer/inner may be written by every user");
    QTest::newRow("module writable by all")
        << 0755u << 0755u << 0666u << false << false << QString("outer/inner/module.so may be written by every user");
    QTest::newRow("module writable by a group")
        << 0755u << 0755u << 0664u << true << false << QString("outer/inner/module.so may be written by the members of group 54321");
    QTest::newRow("module of another user")
        << 0755u << 0755u << 0644u << false << true << QString("outer/inner/module.so belongs to user 54321, neither root nor this user");
  }
  void refusedWhereOthersMayWrite() {
    QFETCH(uint, outer);
    QFETCH(uint, inner);
    QFETCH(uint, file);
    QFETCH(bool, otherGroup);
    QFETCH(bool, otherOwner);
    QFETCH(QString, refusal);
    // Only root may give a file away; any user may give it a group of its own, though the
    // group must not be root's (that one is trusted).
    gid_t group = gid_t(-1);
    if (otherGroup) {
      if (::geteuid() != 0)
        QSKIP("only root can give the file a group of no one's");
      group = 54321;
    }
    if (otherOwner && ::geteuid() != 0)
      QSKIP("only root can give the file to another user");
    QCOMPARE(RefusalFor(outer, inner, file, group, otherOwner ? 54321 : uid_t(-1)), refusal);
  }

  void missingModuleIsNamed() {
    const std::string refusal = OwnModuleRefusal("/nonexistent/varnexdiag-ftp.so");
    QVERIFY2(refusal.find("/nonexistent/varnexdiag-ftp.so") != std::string::npos, refusal.c_str());
  }

  // The programs and the tests find the modules one folder up from their own, under
  // lib/varnexdiag, in the build as in an install, and the build's place is a safe one.
  void modulesOfTheBuildAreFound() {
    const QString directory = QString::fromStdString(OwnModuleDirectory());
    QVERIFY2(directory.endsWith("/lib/varnexdiag"), qPrintable(directory));
    QCOMPARE(QFileInfo(directory).absolutePath(), QFileInfo(QDir(QCoreApplication::applicationDirPath()).absolutePath() + "/../lib").canonicalFilePath());
    const std::string module = directory.toStdString() + "/varnexdiag-ftp.so";
    QVERIFY(QFile::exists(QString::fromStdString(module)));
    QCOMPARE(QString::fromStdString(OwnModuleRefusal(module)), QString());
    QString error;
    QVERIFY2(OwnModuleSymbol("varnexdiag-ftp.so", "varnexdiag_ftp_connection", error), qPrintable(error));
  }
};

QTEST_GUILESS_MAIN(OwnModuleTest)
#include "OwnModule_test.moc"
