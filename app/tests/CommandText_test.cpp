/*
 * Pins the exact text that goes to and comes from the server: commands built from project names,
 * listing and setting lines parsed back, scratch directory paths, and the messages shown when a
 * step fails. The parsing functions return an optional, so "this line is not the one asked for"
 * stays distinct from "found, but empty". The last test covers the keeper that records messages
 * while forwarding them to another. Expected strings are compared whole, so a changed blank or
 * punctuation mark in a command or message fails here.
 */
#include "CommandText.h"
#include "KeptLines.h"
#include "ScratchDirectory.h"

#include <QtTest>

using namespace CommandText;

// Qt Test runs each private slot as a test. A slot ending in _data is not run as one; it supplies
// the rows for the slot of the same name without that ending, which then runs once per row.
class CommandTextTest : public QObject {
  Q_OBJECT
private slots:
  // Arguments are pasted unquoted into semicolon-separated commands. "Alpha; / F E N" as a project
  // would turn "PK Alpha; FM" into "PK Alpha; / F E N; FM", adding a command. Semicolons, dollar
  // signs and control characters are therefore refused, while blanks, "?" and "*" pass.
  void safeArgument_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "Alpha" << true;
    QTest::newRow("blanks and pattern characters") << "My Project ?*" << true;
    QTest::newRow("path") << "/vx/alpha/engine.mf" << true;
    QTest::newRow("semicolon") << "Alpha; / F E N" << false;
    QTest::newRow("dollar") << "Alpha$$" << false;
    QTest::newRow("line feed") << "Alpha\n/ F E N" << false;
    QTest::newRow("carriage return") << "Alpha\r" << false;
    QTest::newRow("tab") << "Al\tpha" << false;
    QTest::newRow("escape") << QString("Al") + QChar(0x1b) + "pha" << false;
    // An empty argument passes, so a caller that needs a name has to check for emptiness itself.
    QTest::newRow("empty") << "" << true;
  }
  void safeArgument() {
    QFETCH(QString, text);
    QFETCH(bool, safe);
    QCOMPARE(IsSafeArgument(text), safe);
  }

  void commands() {
    QCOMPARE(ListingCommand("Alpha"), QString("/ F O N PK Alpha; FM; FT N NN N VC1 PR VC2 FIL; #DUMP; $$"));
    QCOMPARE(ActivationCommand("Alpha", "/vx/a.mf"), QString("$$$$; / F O N; PK Alpha; FIL /vx/a.mf; OKAY"));
  }

  // For rows with found false, the last two columns are placeholders that listingLine() never
  // compares.
  void listingLine_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("project");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("modelFile");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << "Engine MODEL FILE Alpha /vx/engine.mf" << "Alpha" << true << "Engine" << "/vx/engine.mf";
    // The extra blank before the path and the one after it are dropped, but blanks inside the
    // three names survive.
    QTest::newRow("blanks in names") << "Big Engine MODEL FILE My Project  /vx/big engine.mf " << "My Project" << true
                                     << "Big Engine" << "/vx/big engine.mf";
    // A line that ends right after the project still counts as an entry, with an empty file name.
    QTest::newRow("no file name") << "Engine MODEL FILE Alpha" << "Alpha" << true << "Engine" << "";
    // A project must match as a whole word: "A" is followed by "B" here, not by a blank or the
    // line's end.
    QTest::newRow("longer project") << "Engine MODEL FILE AB /vx/ab.mf" << "A" << false << "" << "";
    QTest::newRow("other project") << "Engine MODEL FILE Beta /vx/b.mf" << "Alpha" << false << "" << "";
    QTest::newRow("settings line") << "DataMgmt.Host:" << "Alpha" << false << "" << "";
    // The first "MODEL FILE A" runs on into "AB", so the search has to continue to the second.
    // Everything before that one, marker text included, becomes the model file name.
    QTest::newRow("second occurrence whole") << "X MODEL FILE AB MODEL FILE A /p" << "A" << true << "X MODEL FILE AB"
                                             << "/p";
  }
  void listingLine() {
    QFETCH(QString, line);
    QFETCH(QString, project);
    QFETCH(bool, found);
    QFETCH(QString, modelFile);
    QFETCH(QString, fileName);
    const auto entry = ParseListingLine(line, project);
    QCOMPARE(entry.has_value(), found);
    if (entry) {
      QCOMPARE(entry->modelFile, modelFile);
      QCOMPARE(entry->fileName, fileName);
    }
  }

  void modelFilePath_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("modelFile");
    QTest::addColumn<QString>("project");
    QTest::addColumn<QString>("path");  // "-": not this model file's line
    QTest::newRow("match") << "Engine MODEL FILE Alpha /vx/engine.mf" << "Engine" << "Alpha" << "/vx/engine.mf";
    // The model file must match from the start of the line; finding "Engine" inside "XEngine" is
    // not enough.
    QTest::newRow("longer model file") << "XEngine MODEL FILE Alpha /vx/x.mf" << "Engine" << "Alpha" << "-";
    QTest::newRow("longer project") << "Engine MODEL FILE AlphaB /vx/e.mf" << "Engine" << "Alpha" << "-";
    QTest::newRow("shorter project") << "Engine MODEL FILE Alph /vx/e.mf" << "Engine" << "Alpha" << "-";
    QTest::newRow("trimmed") << "Engine MODEL FILE Alpha    /vx/e.mf   " << "Engine" << "Alpha" << "/vx/e.mf";
  }
  void modelFilePath() {
    QFETCH(QString, line);
    QFETCH(QString, modelFile);
    QFETCH(QString, project);
    QFETCH(QString, path);
    const auto found = ModelFilePathFromLine(line, modelFile, project);
    // An absent result becomes "-", which no row uses as a real path, so it can't be confused with
    // an empty one.
    QCOMPARE(found.value_or("-"), path);
  }

  void settingValue() {
    QCOMPARE(SettingValue("    -> /scratch/ ").value_or("-"), QString("/scratch/"));
    // Only the first arrow separates; later ones belong to the value.
    QCOMPARE(SettingValue("a -> b -> c").value_or("-"), QString("b -> c"));
    QCOMPARE(SettingValue("-> /trimmed/").value_or("-"), QString("/trimmed/"));
    QCOMPARE(SettingValue("DataMgmt.Version:").value_or("-"), QString("-"));
    // An arrow with no blanks around it is not a separator, so such text yields no value.
    QCOMPARE(SettingValue("a->b").value_or("-"), QString("-"));
  }

  void scratchDirectory_data() {
    QTest::addColumn<QString>("directory");
    QTest::addColumn<bool>("usable");
    QTest::newRow("unix") << "/srv/scratch/" << true;
    QTest::newRow("no trailing slash") << "/srv/scratch" << true;
    QTest::newRow("drive") << "C:\\temp\\" << true;
    QTest::newRow("drive forward") << "d:/temp" << true;
    QTest::newRow("root") << "/" << true;
    QTest::newRow("relative") << "scratch/" << false;
    // On Windows "C:temp" is relative to the current directory of drive C, so a drive letter alone
    // doesn't make a path absolute.
    QTest::newRow("drive relative") << "C:temp" << false;
    QTest::newRow("parent") << "/srv/../etc/" << false;
    QTest::newRow("parent at end") << "/srv/.." << false;
    QTest::newRow("backslash parent") << "C:\\temp\\..\\x" << false;
    // ".." is refused only as a complete path component, after either kind of slash; two dots
    // within a name are allowed.
    QTest::newRow("dots in a name") << "/srv/a..b/" << true;
    // FTP commands end at a line break, so this path would put "DELE y" on a line of its own.
    QTest::newRow("line feed") << "/srv/x\nDELE y" << false;
    QTest::newRow("empty") << "" << false;
  }
  void scratchDirectory() {
    QFETCH(QString, directory);
    QFETCH(bool, usable);
    QCOMPARE(IsSafeScratchDirectory(directory), usable);
  }

  // A slash is added only when the directory lacks a trailing separator; an existing backslash is
  // kept.
  void testFilePath() {
    QCOMPARE(TestFilePath("/scratch/"), QString("/scratch/test_ftp.tmp"));
    QCOMPARE(TestFilePath("/scratch"), QString("/scratch/test_ftp.tmp"));
    QCOMPARE(TestFilePath("C:\\temp\\"), QString("C:\\temp\\test_ftp.tmp"));
  }

  // Each cause of a scratch directory that could not be had, in the one line both the
  // window's FTP test and the check say.
  void scratchFailureText_data() {
    // The cause travels as an int, which QFETCH handles without registering the enum as a meta
    // type; the test casts it back.
    QTest::addColumn<int>("cause");
    QTest::addColumn<QString>("text");
    using Cause = ScratchDirectory::Cause;
    QTest::newRow("found") << int(Cause::Found) << QString();
    QTest::newRow("not connected") << int(Cause::NotConnected)
                                   << "The server's scratch directory could not be read: the server is not connected.";
    QTest::newRow("refused") << int(Cause::CommandRefused)
                             << "The server's scratch directory could not be read: the server refused the command "
                                "\"/ MA TAV\" (error code 3).";
    QTest::newRow("no answer") << int(Cause::CommandFailed)
                               << "The server's scratch directory could not be read: the command \"/ MA TAV\" "
                                  "was not sent: the Varnex server did not answer 2 s ago.";
    // Here the detail is the whole message, with no prefix and with its line break intact.
    QTest::newRow("call failed") << int(Cause::CallFailed)
                                 << "Exception error in GetScratchFileDirectory().\r\nCORBA::TRANSIENT";
    QTest::newRow("not listed") << int(Cause::NotListed)
                                << "The server's scratch directory could not be read: the settings the server "
                                   "listed do not name it.";
    // The directory given is "tmp", a tab, then "x"; the control character is shown as "?".
    QTest::newRow("unsafe") << int(Cause::Unsafe)
                            << "The server's scratch directory 'tmp?x' is not an absolute path that can be used "
                               "safely.";
  }
  void scratchFailureText() {
    QFETCH(int, cause);
    QFETCH(QString, text);
    using Cause = ScratchDirectory::Cause;
    const auto c = static_cast<Cause>(cause);
    // The command and code 3 are set for every cause, so the rows also prove that the code appears
    // only when the command was refused.
    ScratchDirectory outcome{c, c == Cause::Unsafe ? "tmp\tx" : (c == Cause::Found ? "/scratch/" : ""), "/ MA TAV", "", 3};
    // This detail is a sentence fragment: the message puts the quoted command before it and the
    // full stop after it.
    if (c == Cause::CommandFailed)
      outcome.detail = "was not sent: the Varnex server did not answer 2 s ago";
    if (c == Cause::CallFailed)
      outcome.detail = "Exception error in GetScratchFileDirectory().\r\nCORBA::TRANSIENT";
    QCOMPARE(ScratchFailureText(outcome), text);
  }

  // A step's keeper passes every message on as it came and keeps the lines as the panes
  // show them.
  void keptLines() {
    // Declared before the keeper that points to it, so it is destroyed after it.
    CKeptLines panes;
    CKeptLines kept(&panes);
    kept.AppendStatus("Asking...");
    // Passing false continues the last line instead of starting a new one.
    kept.AppendStatus(" done.", false);
    // A bare "\n" splits the message into separate lines, but "\r\n" stays inside one. This call
    // gives two lines, the next extends the second, and the last adds two more: four in all.
    kept.AppendError("Exception error in X().\r\nCORBA::TRANSIENT\n(listing kor)");
    kept.AppendError(" and more", false);
    kept.AppendError("Server binding 'kor/a' does not answer:\nTRANSIENT");
    QCOMPARE(kept.Statuses(), QStringList{"Asking... done."});
    const QStringList lines{"Exception error in X().\r\nCORBA::TRANSIENT", "(listing kor) and more",
                            "Server binding 'kor/a' does not answer:", "TRANSIENT"};
    QCOMPARE(kept.Errors(), lines);
    QCOMPARE(panes.Errors(), lines);
    // Taking the errors hands them over and empties that list, leaving the statuses untouched.
    QCOMPARE(kept.TakeErrors().size(), 4);
    QVERIFY(kept.Errors().isEmpty());
    QCOMPARE(kept.Statuses().size(), 1);
  }
};

QTEST_APPLESS_MAIN(CommandTextTest)
#include "CommandText_test.moc"
