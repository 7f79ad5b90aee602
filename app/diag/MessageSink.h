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

// Passes messages on unless told to keep quiet: a poller's retries of a failure already
// reported write nothing.
class CQuietSink : public CMessageSink {
public:
  CQuietSink(CMessageSink& inner, bool quiet) : m_inner(inner), m_quiet(quiet) {}
  void AppendStatus(const QString& text, bool newLine = true) override {
    if (!m_quiet)
      m_inner.AppendStatus(text, newLine);
  }
  void AppendError(const QString& text, bool newLine = true) override {
    if (!m_quiet)
      m_inner.AppendError(text, newLine);
  }

private:
  CMessageSink& m_inner;
  bool m_quiet;
};
