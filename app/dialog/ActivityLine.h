#pragma once

#include "MessageSink.h"
#include "NetworkSide.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;

// Where the window shows that a network job waits: what it does, on whom, for how long so
// far and how far it got, with a Stop button beside it. Empty and without a button while
// nothing waits.
class CActivityLine : public QWidget {
  Q_OBJECT
public:
  // While a job runs its text changes once per this many milliseconds, however often the
  // job reports; its start and its end show at once.
  static constexpr int kRefreshMs = 250;

  explicit CActivityLine(const QString& name, QWidget* parent = nullptr);

  void Begin(const QString& what);
  // Shown with the next refresh; of several between two refreshes, the last.
  void SetProgress(const QString& progress);
  void End();
  // What the line says while nothing waits (a lasting state such as an outage); empty
  // by default.
  void SetIdleNote(const QString& note);
  bool IsActive() const { return m_active; }
  // What the line says now, whole (for tests and the screenshot); its tooltip too.
  QString Text() const;
  // The same as drawn: a line wider than its room is cut between two words of what the
  // job does (or of the note), marked "…", so that the time and the progress at its end
  // stay in view.
  QString ShownText() const;
  QPushButton* StopButton() const { return m_stop; }

signals:
  void stopClicked();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void Refresh();
  // Shows `head` followed by `tail`, eliding the head first when they do not fit.
  void Show(const QString& head, const QString& tail);
  void Fit();

  QLabel* m_label = nullptr;
  QPushButton* m_stop = nullptr;
  QTimer m_tick;
  QElapsedTimer m_since;
  QString m_what;
  QString m_progress;
  QString m_idleNote;
  QString m_head;  // what the line says, as Show was given it
  QString m_tail;
  bool m_active = false;
};

// A job that threw says so once, in the error pane, as `what` names it.
void ReportJobFailure(CMessageSink& panes, const QString& what, const CNetworkSide::JobEnd& end);
