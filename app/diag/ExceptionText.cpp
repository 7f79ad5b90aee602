/*
 * Builds the texts that panes and reports show from caught exceptions, typed input and other
 * outside strings. EchoText cuts a long input first and passes what is left through PrintableText,
 * while OneLineText uses BreaksLine to find where a text is cut into pieces.
 */
#include "ExceptionText.h"

#include "CountText.h"

QString FormatExceptionText(const QString& where) {
  return QStringLiteral("Exception error in %1.").arg(where);
}

QString FormatSystemExceptionText(const QString& where, const QString& printed) {
  QString text = QStringLiteral("Exception error in %1.\n%2").arg(where, printed);
  // Existing CRLF pairs become LF first, since the next replace would otherwise turn each "\r\n"
  // into "\r\r\n".
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return text.trimmed();
}

namespace {
bool Unprintable(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

QString PrintableText(const QString& text) {
  QString out = text;
  for (QChar& c : out)
    if (Unprintable(c.unicode()))
      c = QLatin1Char('?');
  return out;
}

bool BreaksLine(QChar c) {
  const QChar::Category category = c.category();
  return category == QChar::Other_Control || category == QChar::Separator_Line ||
         category == QChar::Separator_Paragraph;
}

QString OneLineText(const QString& text) {
  QString line;
  line.reserve(text.size());
  qsizetype start = 0;
  // Runs one step past the last character so that the final piece, which has no break after it, is
  // added too; "a\r\n b" gives "a b", the empty piece between CR and LF being dropped.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !BreaksLine(text[i]))
      continue;
    const QString piece = text.mid(start, i - start).trimmed();
    if (!piece.isEmpty()) {
      if (!line.isEmpty())
        line += QLatin1Char(' ');
      line += piece;
    }
    start = i + 1;
  }
  return line;
}

QString OneLineText(const QStringList& lines) { return OneLineText(lines.join(QLatin1Char('\n'))); }

QString EchoText(const QString& typed, qsizetype maxChars) {
  if (typed.size() <= maxChars)
    return PrintableText(typed);
  qsizetype cut = maxChars;
  // Half a surrogate pair would show as a broken character.
  if (cut > 0 && typed.at(cut - 1).isHighSurrogate())
    --cut;
  return PrintableText(typed.left(cut)) + QStringLiteral("\u2026 (%1)").arg(CountText(typed.size(), QStringLiteral("character"), QStringLiteral("characters")));
}
