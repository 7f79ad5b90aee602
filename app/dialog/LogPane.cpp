#include "LogPane.h"

#include "ExceptionText.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

CLogPane::CLogPane(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // An always-present scroll bar keeps the wrapping width, and so the line count, the same
  // whether or not the pane is full.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

namespace {
// The plain-text layout lays blocks out lazily; asking for a block's rectangle makes it
// lay that block out at the pane's current width.
int LinesOfBlock(const QTextDocument* doc, const QTextBlock& block) {
  doc->documentLayout()->blockBoundingRect(block);
  const int n = block.layout() ? block.layout()->lineCount() : 0;
  return n > 0 ? n : 1;
}
}  // namespace

int CLogPane::DisplayedLineCount() const {
  int count = 0;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
    count += LinesOfBlock(document(), b);
  return count;
}

int CLogPane::PositionOfDisplayedLine(int line) const {
  int seen = 0;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
    const int n = LinesOfBlock(document(), b);
    if (line < seen + n) {
      const QTextLayout* layout = b.layout();
      const int inBlock = line - seen;
      if (!layout || inBlock >= layout->lineCount())
        return b.position();
      return b.position() + layout->lineAt(inBlock).textStart();
    }
    seen += n;
  }
  return document()->characterCount() - 1;
}

void CLogPane::AppendLog(const QString& text, bool newLine) {
  const int count = DisplayedLineCount();
  if (count >= kMaxLines) {
    QTextCursor cut(document());
    cut.setPosition(0);
    const int dropped = PositionOfDisplayedLine(count - (kMaxLines - 1));
    cut.setPosition(dropped, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    DropLeading(dropped);
  }

  QString message = text;
  message.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // Whoever wrote the message, no control or direction character reaches the pane; only
  // the line breaks stay.
  QStringList lines = message.split(QLatin1Char('\n'));
  for (QString& line : lines)
    line = PrintableText(line);
  message = lines.join(QLatin1Char('\n'));
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);
  // Only empty messages can have left the pane empty.
  if (document()->isEmpty())
    m_entries.clear();
  const bool continues = !newLine && !m_entries.empty();
  const bool breaks = newLine && !document()->isEmpty();
  end.insertText(breaks ? QLatin1Char('\n') + message : message);
  if (continues)
    m_entries.back().text += message;
  else
    m_entries.push_back(Entry{QDateTime::currentDateTimeUtc(), message});

  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void CLogPane::DropLeading(int chars) {
  // The document's text is the messages joined by one line break each, so the cut is
  // counted off message by message.
  while (chars > 0 && !m_entries.empty()) {
    const int whole = static_cast<int>(m_entries.front().text.size()) + 1;
    if (chars < whole) {
      m_entries.front().text.remove(0, chars);
      return;
    }
    chars -= whole;
    m_entries.pop_front();
  }
}
