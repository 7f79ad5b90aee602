#include "ActivityLine.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

CActivityLine::CActivityLine(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("activity.") + name);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_label = new QLabel(this);
  m_label->setObjectName(QStringLiteral("activity.") + name + QStringLiteral(".text"));
  m_label->setTextFormat(Qt::PlainText);
  m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_stop = new QPushButton(QStringLiteral("Stop"), this);
  m_stop->setObjectName(QStringLiteral("stop.") + name);
  m_stop->setAutoDefault(false);
  m_stop->setVisible(false);
  layout->addWidget(m_label, 1);
  layout->addWidget(m_stop, 0);
  connect(m_stop, &QPushButton::clicked, this, &CActivityLine::stopClicked);
  m_tick.setInterval(kRefreshMs);
  connect(&m_tick, &QTimer::timeout, this, &CActivityLine::Refresh);
}

void CActivityLine::Begin(const QString& what) {
  m_what = what;
  m_progress.clear();
  m_active = true;
  m_since.start();
  m_stop->setVisible(true);
  m_tick.start();
  Refresh();
}

void CActivityLine::SetProgress(const QString& progress) {
  // Shown on the next tick: a job that reports hundreds of steps a second repaints the
  // line a few times a second, and the newest progress is the one shown.
  m_progress = progress;
}

void CActivityLine::End() {
  m_active = false;
  m_tick.stop();
  m_stop->setVisible(false);
  m_label->setText(m_idleNote);
  m_label->setToolTip(m_idleNote);
}

void CActivityLine::SetIdleNote(const QString& note) {
  m_idleNote = note;
  if (!m_active) {
    m_label->setText(note);
    m_label->setToolTip(note);
  }
}

QString CActivityLine::Text() const { return m_label->text(); }

void CActivityLine::Refresh() {
  if (!m_active)
    return;
  QString text = QStringLiteral("%1... %2 s").arg(m_what).arg(m_since.elapsed() / 1000.0, 0, 'f', 1);
  if (!m_progress.isEmpty())
    text += QStringLiteral(" (%1)").arg(m_progress);
  m_label->setText(text);
  m_label->setToolTip(text);
}

void ReportJobFailure(CMessageSink& panes, const QString& what, const CNetworkSide::JobEnd& end) {
  if (!end.failure.empty())
    panes.AppendError(
        QStringLiteral("%1 ended with an internal error: %2").arg(what, QString::fromStdString(end.failure)));
}
