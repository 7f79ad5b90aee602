/*
 * Builds the server's command lines by plain concatenation and cuts names, paths and values out of
 * the lines it prints back, with no state kept between calls. The builders check nothing
 * themselves, so a caller has to pass each name through IsSafeArgument beforehand. From the
 * parsers, std::nullopt means the line is of another kind, while an empty string means it matched
 * with nothing after the key.
 */
#include "CommandText.h"

#include <QStringList>

namespace CommandText {

namespace {

const QString kModelFileSeparator = QStringLiteral(" MODEL FILE ");

// The end of the line also ends a word; testing it first keeps the index in range.
bool EndsWord(const QString& line, qsizetype at) { return at >= line.size() || line[at].isSpace(); }

}  // namespace

bool IsSafeArgument(const QString& text) {
  for (const QChar c : text) {
    if (c == QLatin1Char(';') || c == QLatin1Char('$'))
      return false;
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      return false;
  }
  return true;
}

QString ListingCommand(const QString& project) {
  return QStringLiteral("/ F O N PK ") + project + QStringLiteral("; FM; FT N NN N VC1 PR VC2 FIL; #DUMP; $$");
}

QString ActivationCommand(const QString& project, const QString& path) {
  return QStringLiteral("$$$$; / F O N; PK ") + project + QStringLiteral("; FIL ") + path + QStringLiteral("; OKAY");
}

std::optional<ListingEntry> ParseListingLine(const QString& line, const QString& project) {
  const QString key = kModelFileSeparator + project;
  // A key that runs on into a longer word is passed over: for project "A", "E MODEL FILE AB x"
  // matches at 1, but "B" follows, so the line gives no entry.
  for (qsizetype at = line.indexOf(key); at >= 0; at = line.indexOf(key, at + 1)) {
    const qsizetype after = at + key.size();
    if (!EndsWord(line, after))
      continue;
    return ListingEntry{line.left(at), line.mid(after).trimmed()};
  }
  return std::nullopt;
}

std::optional<QString> ModelFilePathFromLine(const QString& line, const QString& modelFile,
                                             const QString& project) {
  const QString key = modelFile + kModelFileSeparator + project;
  if (!line.startsWith(key) || !EndsWord(line, key.size()))
    return std::nullopt;
  return line.mid(key.size()).trimmed();
}

std::optional<QString> SettingValue(const QString& line) {
  // A value line read back from the list region has lost its leading blanks, so an arrow
  // at its very start counts as well.
  if (line.startsWith(QStringLiteral("-> ")))
    return line.mid(3).trimmed();
  const QString arrow = QStringLiteral(" -> ");
  const qsizetype at = line.indexOf(arrow);
  if (at < 0)
    return std::nullopt;
  // Only the first arrow splits the line: "A -> B -> C" gives "B -> C".
  return line.mid(at + arrow.size()).trimmed();
}

bool IsSafeScratchDirectory(const QString& directory) {
  if (directory.isEmpty())
    return false;
  for (const QChar c : directory)
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      return false;
  QString path = directory;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // Dropping the drive leaves "/tmp" of "C:\tmp", but "tmp" of "C:tmp", which is relative and
  // refused below.
  if (path.size() >= 3 && path[0].isLetter() && path[0].unicode() < 128 && path[1] == QLatin1Char(':'))
    path = path.mid(2);
  if (!path.startsWith(QLatin1Char('/')))
    return false;
  // Whole components are compared, so "/a..b" passes and "/a/../b" does not.
  for (const QString& component : path.split(QLatin1Char('/')))
    if (component == QStringLiteral(".."))
      return false;
  return true;
}

QString TestFilePath(const QString& scratchDirectory) {
  QString path = scratchDirectory;
  if (!path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('\\')))
    path += QLatin1Char('/');
  return path + QStringLiteral("test_ftp.tmp");
}

}  // namespace CommandText
