#pragma once

#include <QPlainTextEdit>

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

private:
  // Character position at which displayed line `line` (0-based) starts.
  int PositionOfDisplayedLine(int line) const;
};
