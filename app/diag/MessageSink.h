#pragma once

#include <QString>

// Where the network checks report: the dialog's status and error panes. A message either
// starts a new line or continues the last one, so that a step can log its name and later
// its outcome on the same line.
class CMessageSink {
public:
  virtual ~CMessageSink() = default;
  virtual void AppendStatus(const QString& text, bool newLine = true) = 0;
  virtual void AppendError(const QString& text, bool newLine = true) = 0;
};
