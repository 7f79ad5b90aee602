#include "KeptLines.h"

void CKeptLines::AppendStatus(const QString& text, bool newLine) {
  if (m_next)
    m_next->AppendStatus(text, newLine);
  Add(m_statuses, text, newLine);
}

void CKeptLines::AppendError(const QString& text, bool newLine) {
  if (m_next)
    m_next->AppendError(text, newLine);
  Add(m_errors, text, newLine);
}

void CKeptLines::Add(QStringList& lines, const QString& text, bool newLine) {
  // A message and the detail below it travel as one message, its lines apart at a bare
  // line feed; here they are the lines they always were. A system text's own
  // carriage-return/line-feed stays inside its line.
  qsizetype start = 0;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (text[i] != QLatin1Char('\n') || (i > 0 && text[i - 1] == QLatin1Char('\r'))))
      continue;
    const QString line = text.mid(start, i - start);
    if ((newLine || start > 0) || lines.isEmpty())
      lines << line;
    else
      lines.last() += line;
    start = i + 1;
  }
}
