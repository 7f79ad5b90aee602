#include "ActivityLine.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

const QChar kEllipsis(0x2026);

// `text` cut to `room` between two words, never inside one, and marked with an ellipsis:
// its first words with `fromStart`, else its last. No word fits at all: the ellipsis alone.
// A caller asks only for a text that must be cut (with `fromStart`, all its words may stay).
QString ElidedAtWord(const QString& text, const QFontMetrics& metrics, int room, bool fromStart) {
  QString best = kEllipsis;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end && text[i] != QLatin1Char(' '))
      continue;
    if (end && !fromStart)
      break;
    const QString words = fromStart ? text.left(i).trimmed() : text.mid(i + 1).trimmed();
    if (words.isEmpty())
      continue;
    const QString candidate = fromStart ? words + kEllipsis : kEllipsis + words;
    if (metrics.horizontalAdvance(candidate) > room) {
      if (fromStart)
        break;
      continue;
    }
    best = candidate;
    if (!fromStart)
      break;
  }
  return best;
}

}  // namespace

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
  m_label->installEventFilter(this);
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
  Show(m_idleNote, QString());
}

void CActivityLine::SetIdleNote(const QString& note) {
  m_idleNote = note;
  if (!m_active)
    Show(note, QString());
}

QString CActivityLine::Text() const { return m_head + m_tail; }

QString CActivityLine::ShownText() const { return m_label->text(); }

bool CActivityLine::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_label && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
    Fit();
  return QWidget::eventFilter(watched, event);
}

void CActivityLine::Refresh() {
  if (!m_active)
    return;
  QString tail = QStringLiteral("... %1 s").arg(m_since.elapsed() / 1000.0, 0, 'f', 1);
  if (!m_progress.isEmpty())
    tail += QStringLiteral(" (%1)").arg(m_progress);
  Show(m_what, tail);
}

void CActivityLine::Show(const QString& head, const QString& tail) {
  m_head = head;
  m_tail = tail;
  m_label->setToolTip(head + tail);
  Fit();
}

void CActivityLine::Fit() {
  const QString whole = m_head + m_tail;
  const int room = m_label->contentsRect().width() - 2 * m_label->margin();
  const QFontMetrics metrics = m_label->fontMetrics();
  // Before the label has its room (not shown yet), the whole line.
  if (room <= 0 || metrics.horizontalAdvance(whole) <= room) {
    m_label->setText(whole);
    return;
  }
  // The job's name gives way first, word by word from its end: a word cut in the middle
  // misreads (an outage note, a server's name). Its ellipsis then stands for the tail's
  // own "...". In a room too narrow for the time and the progress alone, the words at
  // their end are kept.
  QString tail = m_tail;
  if (tail.startsWith(QStringLiteral("...")))
    tail.remove(0, 3);
  const int tailWidth = metrics.horizontalAdvance(tail);
  if (tailWidth < room)
    m_label->setText(ElidedAtWord(m_head, metrics, room - tailWidth, true) + tail);
  else
    m_label->setText(ElidedAtWord(whole, metrics, room, false));
}

void ReportJobFailure(CMessageSink& panes, const QString& what, const CNetworkSide::JobEnd& end) {
  if (!end.failure.empty())
    panes.AppendError(
        QStringLiteral("%1 ended with an internal error: %2").arg(what, QString::fromStdString(end.failure)));
}
