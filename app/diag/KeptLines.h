#pragma once

#include "MessageSink.h"

#include <QStringList>

#include <utility>

// Keeps a step's lines, as the panes would show them, and passes every message on to the
// next sink (when there is one): a step's report line says what failed in the step's own
// words. A message with newLine false continues the last line; a bare line feed inside a
// message starts a line of its own. Confined to the thread of the step.
class CKeptLines : public CMessageSink {
public:
  explicit CKeptLines(CMessageSink* next = nullptr) : m_next(next) {}
  void AppendStatus(const QString& text, bool newLine = true) override;
  void AppendError(const QString& text, bool newLine = true) override;

  QStringList TakeErrors() { return std::exchange(m_errors, {}); }
  QStringList TakeStatuses() { return std::exchange(m_statuses, {}); }
  const QStringList& Errors() const { return m_errors; }
  const QStringList& Statuses() const { return m_statuses; }
  void Clear() {
    m_errors.clear();
    m_statuses.clear();
  }

private:
  static void Add(QStringList& lines, const QString& text, bool newLine);

  CMessageSink* m_next;
  QStringList m_statuses;
  QStringList m_errors;
};
