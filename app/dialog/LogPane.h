#pragma once

#include <QDateTime>
#include <QPlainTextEdit>
#include <QString>

#include <deque>

// A read-only message pane that shows at most its last 100 displayed lines. A message
// that wraps counts as several lines, so the limit is what a person sees, not the number
// of messages.
class CLogPane : public QPlainTextEdit {
  Q_OBJECT
public:
  static constexpr int kMaxLines = 100;

  explicit CLogPane(QWidget* parent = nullptr);

  // Adds a message; with newLine true it starts a new line unless the pane is empty.
  // Carriage-return/line-feed pairs in the message are line breaks; every other control
  // or direction character shows as "?".
  void AppendLog(const QString& text, bool newLine);

  // The number of lines as the pane displays them, wrapped lines included.
  int DisplayedLineCount() const;

  // A message as the pane shows it, with the time (UTC) it was added; a continuation
  // (newLine false) belongs to the message it continues. The first message may have lost
  // its beginning to the pane's limit, as the pane shows it.
  struct Entry {
    QDateTime time;
    QString text;
  };
  // Exactly the messages the pane shows, oldest first: their texts joined by line breaks
  // are its text.
  const std::deque<Entry>& Entries() const { return m_entries; }

private:
  // Character position at which displayed line `line` (0-based) starts.
  int PositionOfDisplayedLine(int line) const;
  // The pane dropped its first `chars` characters: the messages follow.
  void DropLeading(int chars);

  std::deque<Entry> m_entries;
};
