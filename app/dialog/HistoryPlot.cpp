#include "HistoryPlot.h"

#include "CountText.h"
#include "EchoTime.h"
#include "VarnexContext.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTime>
#include <QToolTip>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// The marks' colours, the same on a light or a dark palette. All are opaque: Qt fills an
// opaque rectangle directly, where a translucent one is blended span by span.
const QColor kLost(225, 80, 80);
const QColor kOutage(245, 160, 160);
const QColor kCut(230, 140, 20);
const QColor kEcho(30, 100, 200);
const QColor kWalkBar(90, 130, 190);
const QColor kBindings(20, 140, 60);

// The smallest of 1, 2 or 5 times a power of ten that is at least `value` (> 0), so that
// the scale's top reads as a round figure and moves only when the series outgrows it.
double NiceCeiling(double value) {
  if (!(value > 0.0))
    return 1.0;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 5.0, 10.0})
    if (step * power >= value * (1.0 - 1e-9))
      return step * power;
  return 10.0 * power;
}

// A scale's label beside the frame, its middle at height y.
void ScaleLabel(QPainter& painter, const QRect& margin, int y, const QString& text, Qt::Alignment side) {
  const int h = painter.fontMetrics().height();
  painter.drawText(QRect(margin.left(), y - h / 2, margin.width(), h), side | Qt::AlignVCenter, text);
}

void Placeholder(QPainter& painter, const QRect& plot, const QString& text, const QPalette& palette) {
  painter.setPen(palette.color(QPalette::PlaceholderText));
  painter.drawText(plot, Qt::AlignCenter, text);
}

}  // namespace

CHistoryPlot::CHistoryPlot(QWidget* parent) : QWidget(parent) {
  // Nothing behind the plot shows through, so Qt need not paint the parent under it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

int CHistoryPlot::LeftMargin() const { return fontMetrics().horizontalAdvance(QStringLiteral("888 msec")) + 6; }

int CHistoryPlot::RightMargin() const { return 4; }

QRect CHistoryPlot::PlotRect() const {
  const int top = fontMetrics().height() + 3;
  return QRect(LeftMargin(), top, std::max(1, width() - LeftMargin() - RightMargin()), std::max(1, height() - top - 2));
}

QString CHistoryPlot::ClockText(Clock::time_point at) {
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count();
  return QTime::currentTime().addMSecs(-static_cast<int>(std::min<long long>(ago, 86'400'000))).toString(QStringLiteral("HH:mm:ss"));
}

QString CHistoryPlot::ToolTipAt(QPoint pos) const {
  const QString point = PointText(pos);
  return point.isEmpty() ? Description() : point;
}

bool CHistoryPlot::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    QToolTip::showText(help->globalPos(), ToolTipAt(help->pos()), this);
    return true;
  }
  return QWidget::event(event);
}

void CHistoryPlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& pal = palette();
  painter.fillRect(rect(), pal.window());
  painter.setPen(pal.color(QPalette::WindowText));
  const QRect caption(2, 0, width() - 4, fontMetrics().height() + 2);
  painter.drawText(caption, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(Caption(), Qt::ElideRight, caption.width()));
  const QRect plot = PlotRect();
  painter.fillRect(plot, pal.base());
  painter.setPen(pal.color(QPalette::Mid));
  painter.drawRect(plot.adjusted(0, 0, -1, -1));
  PaintSeries(painter, plot);
}

// --- echo times ---

CEchoPlot::CEchoPlot(QWidget* parent) : CHistoryPlot(parent) {}

void CEchoPlot::SetHost(const QString& host) {
  if (host == m_host)
    return;
  m_host = host;
  m_samples.Clear();
  update();
}

void CEchoPlot::AddEcho(const QString& host, bool answered, double seconds, Clock::time_point at) {
  SetHost(host);
  // The ring is searched by time: a point never goes before the newest.
  if (!m_samples.Empty())
    at = std::max(at, m_samples.Newest().at);
  m_samples.Push(EchoSample{at, answered ? seconds : 0.0, !answered});
  update();
}

std::size_t CEchoPlot::FirstShown() const {
  if (m_samples.Empty())
    return 0;
  const Clock::time_point from = m_samples.Newest().at - kSpan;
  return m_samples.FirstWhere([from](const EchoSample& s) { return s.at >= from; });
}

CEchoPlot::Span CEchoPlot::ShownSpan() const {
  Span span;
  span.first = FirstShown();
  span.newest = m_samples.Newest().at;
  const double held = std::chrono::duration<double>(span.newest - m_samples[span.first].at).count();
  span.seconds = std::clamp(held, double(kLeastSpan.count()), double(kSpan.count()));
  return span;
}

double CEchoPlot::X(const Span& span, const QRect& plot, Clock::time_point at) {
  const double ago = std::chrono::duration<double>(span.newest - at).count();
  return plot.right() - 1 - ago / span.seconds * (plot.width() - 3);
}

QString CEchoPlot::Caption() const {
  if (m_samples.Empty())
    return QStringLiteral("Echo times");
  const std::size_t first = FirstShown();
  std::size_t lost = 0;
  for (std::size_t i = first; i < m_samples.Size(); ++i)
    lost += m_samples[i].lost ? 1 : 0;
  const std::size_t shown = m_samples.Size() - first;
  const EchoSample& newest = m_samples.Newest();
  // How far back the shown echoes go, in the unit a person would say it in.
  const double held = std::chrono::duration<double>(newest.at - m_samples[first].at).count();
  const QString back = held < 90.0 ? QStringLiteral("%1 s").arg(std::max(1.0, std::ceil(held)))
                                   : QStringLiteral("%1 min").arg(std::lround(held / 60.0));
  // The newest's time says how fresh the plot is once the ping pauses or stops.
  return QStringLiteral("Echo times of '%1' (%2): %3 of %4 lost; newest %5 at %6")
      .arg(m_host, back)
      .arg(lost)
      .arg(shown)
      .arg(newest.lost ? QStringLiteral("no echo") : FormatEchoTime(newest.seconds), ClockText(newest.at));
}

void CEchoPlot::PaintSeries(QPainter& painter, const QRect& plot) const {
  if (m_samples.Empty()) {
    Placeholder(painter, plot, QStringLiteral("No ping yet"), palette());
    return;
  }
  const Span span = ShownSpan();
  double top = 0.0;
  for (std::size_t i = span.first; i < m_samples.Size(); ++i)
    if (!m_samples[i].lost)
      top = std::max(top, m_samples[i].seconds);
  // With no echo at all the scale still reads as times.
  top = NiceCeiling(top > 0.0 ? top : 0.001);
  const auto y = [&](double seconds) { return plot.bottom() - 1 - seconds / top * (plot.height() - 3); };

  // A faint line at each minute back from the newest echo, and at half the scale.
  painter.setPen(QPen(palette().color(QPalette::Mid), 1, Qt::DotLine));
  for (int minute = 1; minute * 60 < span.seconds; ++minute) {
    const int x = static_cast<int>(X(span, plot, span.newest - std::chrono::minutes(minute)));
    painter.drawLine(x, plot.top() + 1, x, plot.bottom() - 1);
  }
  painter.drawLine(plot.left() + 1, static_cast<int>(y(top / 2)), plot.right() - 1, static_cast<int>(y(top / 2)));

  painter.setPen(palette().color(QPalette::WindowText));
  const QRect margin(0, plot.top(), plot.left() - 3, plot.height());
  ScaleLabel(painter, margin, plot.top() + painter.fontMetrics().height() / 2, FormatEchoTime(top), Qt::AlignRight);
  ScaleLabel(painter, margin, plot.bottom() - painter.fontMetrics().height() / 2, QStringLiteral("0"), Qt::AlignRight);

  // However many echoes are held, each pixel column of the frame costs at most one mark and
  // four points of the line, and the marks, the line and the dots are each drawn in one call:
  // a paint's work follows the plot's width, and the painter is asked only three times. (The
  // dots go as rectangles, not as one path: Qt fills a path of many small shapes spread
  // across the plot in time that grows with their number times their spread; with every
  // other echo lost, a paint took 2.7 ms so and takes 0.7 ms now.)
  QVector<QRect> marks;
  int lostColumn = std::numeric_limits<int>::min();
  for (std::size_t i = span.first; i < m_samples.Size(); ++i) {
    if (!m_samples[i].lost)
      continue;
    const int column = static_cast<int>(X(span, plot, m_samples[i].at));
    if (column != lostColumn)
      marks.append(QRect(column - 1, plot.top() + 1, 2, plot.height() - 2));
    lostColumn = column;
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(kLost);
  painter.drawRects(marks);

  // The times as a line, broken where an echo was lost; within one column the line goes
  // in at its first echo, spans the lowest to the highest and leaves at its last.
  QPainterPath line;
  QVector<QRectF> dots;
  std::size_t runPoints = 0;
  QPointF runStart;
  struct {
    int x = 0;
    double first = 0, low = 0, high = 0, last = 0;
    bool open = false;
  } column;
  const auto add = [&](QPointF p) {
    if (runPoints++ == 0) {
      line.moveTo(p);
      runStart = p;
    } else {
      line.lineTo(p);
    }
  };
  const auto closeColumn = [&] {
    if (!column.open)
      return;
    const double x = column.x + 0.5;
    add(QPointF(x, column.first));
    if (column.low != column.high) {
      add(QPointF(x, column.low));
      add(QPointF(x, column.high));
    }
    add(QPointF(x, column.last));
    column.open = false;
  };
  const auto endRun = [&] {
    closeColumn();
    // An echo alone between losses (or a run within one column that never moved) is a dot.
    if (runPoints > 0 && line.currentPosition() == runStart)
      dots.append(QRectF(runStart.x() - 1.5, runStart.y() - 1.5, 3, 3));
    runPoints = 0;
  };
  for (std::size_t i = span.first; i < m_samples.Size(); ++i) {
    const EchoSample& s = m_samples[i];
    if (s.lost) {
      endRun();
      continue;
    }
    const int x = static_cast<int>(X(span, plot, s.at));
    const double at = y(s.seconds);
    if (column.open && column.x == x) {
      column.low = std::max(column.low, at);  // screen y grows downwards
      column.high = std::min(column.high, at);
      column.last = at;
      continue;
    }
    closeColumn();
    column.x = x;
    column.first = column.low = column.high = column.last = at;
    column.open = true;
  }
  endRun();
  // A cosmetic pen one pixel wide is drawn by Qt's own line stroker; a wider one is
  // outlined as a polygon first, which costs ten times as much over a jagged line.
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  QPen pen(kEcho, 1);
  pen.setCosmetic(true);
  painter.setPen(pen);
  painter.drawPath(line);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kEcho);
  painter.drawRects(dots);
}

QString CEchoPlot::PointText(QPoint pos) const {
  const QRect plot = PlotRect();
  if (m_samples.Empty() || !plot.contains(pos))
    return QString();
  const Span span = ShownSpan();
  // The echo nearest the pointer across, if it is drawn within a few pixels of it.
  std::size_t nearest = m_samples.Size();
  double distance = 4.0;
  for (std::size_t i = span.first; i < m_samples.Size(); ++i) {
    const double d = std::abs(X(span, plot, m_samples[i].at) - pos.x());
    if (d <= distance) {
      distance = d;
      nearest = i;
    }
  }
  if (nearest == m_samples.Size())
    return QString();
  const EchoSample& s = m_samples[nearest];
  return s.lost ? QStringLiteral("%1: no echo came back").arg(ClockText(s.at))
                : QStringLiteral("%1: echo after %2").arg(ClockText(s.at), FormatEchoTime(s.seconds));
}

QString CEchoPlot::Description() const {
  return QStringLiteral("The echo time of each ping of the host in the field over the last %1 minutes, newest at "
                        "the right; a red line is a ping that got no echo. Kept in memory for this host only: "
                        "another host starts anew.")
      .arg(kSpan.count() / 60);
}

// --- naming walks ---

CWalkPlot::CWalkPlot(QWidget* parent) : CHistoryPlot(parent) {}

void CWalkPlot::SetService(const QString& host, int port) {
  if (host == m_host && port == m_port)
    return;
  m_host = host;
  m_port = port;
  m_samples.Clear();
  update();
}

void CWalkPlot::AddWalk(const QString& host, int port, const WalkSample& walk) {
  SetService(host, port);
  WalkSample sample = walk;
  if (!m_samples.Empty())
    sample.at = std::max(sample.at, m_samples.Newest().at);
  m_samples.Push(sample);
  update();
}

QString CWalkPlot::Service() const { return QStringLiteral("%1:%2").arg(m_host).arg(m_port); }

bool CWalkPlot::SetNamingService(const std::optional<CORBA::IT_ReferenceAddress>& address) {
  if (!address || address == m_namingService)
    return false;
  m_namingService = address;
  update();
  return true;
}

int CWalkPlot::RightMargin() const { return fontMetrics().horizontalAdvance(QStringLiteral("88888")) + 6; }

QString CWalkPlot::Caption() const {
  if (m_samples.Empty())
    return QStringLiteral("Naming walks: time (bars), server bindings (line)");
  std::size_t outages = 0;
  for (std::size_t i = 0; i < m_samples.Size(); ++i)
    outages += m_samples[i].outage ? 1 : 0;
  // The port field names nothing that is walked, and the host only a context in it.
  const QString service = NamingService();
  QString text = service.isEmpty()
                     ? QStringLiteral("Naming walks: time (bars), server bindings (line)")
                     : QStringLiteral("Naming walks of the naming service at %1: time (bars), server bindings (line)")
                           .arg(service);
  if (outages)
    text += QStringLiteral("; %1 of %2 not listed").arg(outages).arg(m_samples.Size());
  return text;
}

double CWalkPlot::ColumnWidth(const QRect& plot) const {
  const std::size_t columns = std::max(m_samples.Size(), kLeastColumns);
  return double(plot.width() - 2) / double(columns);
}

std::size_t CWalkPlot::WalkAt(const QRect& plot, int x) const {
  const double column = ColumnWidth(plot);
  // Columns are counted from the right edge: the newest walk is the last column.
  const double fromRight = (plot.right() - 1 - x) / column;
  if (fromRight < 0)
    return m_samples.Size();
  const auto back = static_cast<std::size_t>(fromRight);
  return back < m_samples.Size() ? m_samples.Size() - 1 - back : m_samples.Size();
}

void CWalkPlot::PaintSeries(QPainter& painter, const QRect& plot) const {
  if (m_samples.Empty()) {
    Placeholder(painter, plot, QStringLiteral("No walk yet"), palette());
    return;
  }
  double longest = 0.0;
  int most = 0;
  for (std::size_t i = 0; i < m_samples.Size(); ++i) {
    longest = std::max(longest, m_samples[i].seconds);
    if (!m_samples[i].outage)
      most = std::max(most, m_samples[i].servers);
  }
  const double timeTop = NiceCeiling(longest > 0.0 ? longest : 0.001);
  const double countTop = std::max(1.0, NiceCeiling(most));
  const double column = ColumnWidth(plot);
  const double inner = plot.height() - 3;
  const auto left = [&](std::size_t i) { return plot.right() - 1 - double(m_samples.Size() - i) * column; };
  const auto yOf = [&](double value, double top) { return plot.bottom() - 1 - value / top * inner; };

  painter.setPen(palette().color(QPalette::WindowText));
  const int h = painter.fontMetrics().height();
  const QRect leftMargin(0, plot.top(), plot.left() - 3, plot.height());
  ScaleLabel(painter, leftMargin, plot.top() + h / 2, FormatEchoTime(timeTop), Qt::AlignRight);
  ScaleLabel(painter, leftMargin, plot.bottom() - h / 2, QStringLiteral("0"), Qt::AlignRight);
  painter.setPen(kBindings);
  const QRect rightMargin(plot.right() + 4, plot.top(), width() - plot.right() - 4, plot.height());
  ScaleLabel(painter, rightMargin, plot.top() + h / 2, QString::number(countTop, 'f', 0), Qt::AlignLeft);
  ScaleLabel(painter, rightMargin, plot.bottom() - h / 2, QStringLiteral("0"), Qt::AlignLeft);

  // Outages behind everything, then the bars, then the bindings' line over them.
  const double barWidth = std::max(1.0, column * 0.7);
  painter.setPen(Qt::NoPen);
  for (std::size_t i = 0; i < m_samples.Size(); ++i) {
    const WalkSample& s = m_samples[i];
    if (s.outage)
      painter.fillRect(QRectF(left(i), plot.top() + 1, std::max(1.0, column), inner + 1), kOutage);
    const double top = yOf(s.seconds, timeTop);
    const QColor colour = s.outage ? kLost : s.complete ? kWalkBar : kCut;
    painter.fillRect(QRectF(left(i) + (column - barWidth) / 2, top, barWidth, plot.bottom() - 1 - top + 1), colour);
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The line goes as its segments and the dots one by one: as one path each, Qt's fill of
  // the outline took time that grows with the walks times the plot's width (with the
  // history full, 9 to 16 ms a paint after every walk, and under 1 ms drawn as now). Each
  // segment's square ends cover the joins.
  QVector<QLineF> segments;
  QVector<QPointF> dots;
  std::optional<QPointF> last;
  for (std::size_t i = 0; i < m_samples.Size(); ++i) {
    const WalkSample& s = m_samples[i];
    // A walk that could not list the service counted nothing: the line breaks there.
    if (s.outage) {
      last.reset();
      continue;
    }
    const QPointF p(left(i) + column / 2, yOf(s.servers, countTop));
    if (last)
      segments.append(QLineF(*last, p));
    last = p;
    if (column >= 5)
      dots.append(p);
  }
  constexpr double kLineWidth = 1.5;
  painter.setPen(QPen(kBindings, kLineWidth));
  painter.setBrush(Qt::NoBrush);
  painter.drawLines(segments);
  // A dot is a disc as wide as a 1.8 circle with the line's outline: filled alone, it costs
  // a fifth of the outlined circle.
  painter.setPen(Qt::NoPen);
  painter.setBrush(kBindings);
  constexpr double kDotRadius = 1.8 + kLineWidth / 2;
  for (const QPointF& dot : dots)
    painter.drawEllipse(dot, kDotRadius, kDotRadius);
}

QString CWalkPlot::PointText(QPoint pos) const {
  const QRect plot = PlotRect();
  if (!plot.contains(pos))
    return QString();
  const std::size_t i = WalkAt(plot, pos.x());
  if (i >= m_samples.Size())
    return QString();
  const WalkSample& s = m_samples[i];
  const QString at = ClockText(s.at);
  // A time too short for the clock to tell reads as none rather than as nothing.
  const QString took = s.seconds > 0.0 ? FormatEchoTime(s.seconds) : QStringLiteral("0 sec");
  if (s.outage)
    return QStringLiteral("Walk ended %1 after %2: the naming service could not be listed").arg(at, took);
  QString text = QStringLiteral("Walk ended %1 after %2: %3")
                     .arg(at, took, CountText(s.servers, QStringLiteral("server binding"), QStringLiteral("server bindings")));
  if (s.deadServers)
    text += QStringLiteral(", %1 not answering").arg(s.deadServers);
  if (!s.complete)
    text += QStringLiteral("; cut short at the walk's bound, so the count is partial");
  return text;
}

QString CWalkPlot::Description() const {
  const QString known = NamingService();
  const QString service = known.isEmpty() ? QStringLiteral("the naming service (its address not known yet)")
                                          : QStringLiteral("the naming service at %1").arg(known);
  return QStringLiteral("Each naming walk of %1, the last %2, newest at the right: the walk's time as a bar (scale "
                        "at the left) and the server bindings it listed as a line (scale at the right, in green). A "
                        "red column is a walk that could not list the naming service; an orange bar, a walk cut "
                        "short at its bound. That naming service is the broker's own (its NameService), whatever "
                        "the host field says: the host only picks the servers' context %3/<host> in it. Kept in "
                        "memory until the host or port changes.")
      .arg(service)
      .arg(kCapacity)
      .arg(CVarnexContext::PathText());
}
