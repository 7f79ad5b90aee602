#pragma once

#include "GuiQueue.h"
#include "MessageSink.h"
#include "NetworkWorker.h"

// The panes as a network job sees them: each message travels to the GUI thread as a value
// and is added there. What a job writes after it was stopped is dropped: the window says
// once that it stopped, and the failures that the stop itself causes are not news.
class CPostingSink : public CMessageSink {
public:
  CPostingSink(CGuiQueue& queue, CMessageSink& panes) : m_queue(queue), m_panes(panes) {}
  void AppendStatus(const QString& text, bool newLine = true) override {
    if (CNetworkWorker::StopRequested())
      return;
    m_queue.Post([panes = &m_panes, text, newLine] { panes->AppendStatus(text, newLine); });
  }
  void AppendError(const QString& text, bool newLine = true) override {
    if (CNetworkWorker::StopRequested())
      return;
    m_queue.Post([panes = &m_panes, text, newLine] { panes->AppendError(text, newLine); });
  }

private:
  CGuiQueue& m_queue;
  CMessageSink& m_panes;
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
