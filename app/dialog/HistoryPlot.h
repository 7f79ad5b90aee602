#pragma once

#include "History.h"
#include "NamingBrowser.h"

#include <QString>
#include <QWidget>

#include <chrono>
#include <cstddef>
#include <optional>

class QPainter;

// A small plot of one of the window's histories, drawn with QPainter alone: a caption line,
// a frame with its scale beside it, and the series inside. It paints only when a point
// comes, its subject changes or it is resized. Its tooltip tells the point under the
// pointer, or what the plot shows.
class CHistoryPlot : public QWidget {
  Q_OBJECT
public:
  explicit CHistoryPlot(QWidget* parent = nullptr);

  // The caption as it is drawn above the frame.
  virtual QString Caption() const = 0;
  // What the tooltip says at `pos`: the point there, or what the plot shows.
  QString ToolTipAt(QPoint pos) const;
  // The frame the series is drawn in.
  QRect PlotRect() const;

protected:
  using Clock = std::chrono::steady_clock;

  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

  // Draws the series and its scale's labels (beside `plot`, in the margins).
  virtual void PaintSeries(QPainter& painter, const QRect& plot) const = 0;
  // The point under `pos` in words; empty when there is none.
  virtual QString PointText(QPoint pos) const = 0;
  virtual QString Description() const = 0;
  // Width of the margins beside the frame, for the scale's labels.
  int LeftMargin() const;
  virtual int RightMargin() const;

  // The wall-clock time of a steady-clock time point in the past, as HH:mm:ss.
  static QString ClockText(Clock::time_point at);
};

// The echo times of the host in the field over the last minutes, newest at the right; a
// lost echo is a red line across the frame. The history belongs to one host: another host
// in the field starts it anew, so that a plot never shows one host's times under another's
// name.
class CEchoPlot : public CHistoryPlot {
  Q_OBJECT
public:
  // The plot shows at most the last five minutes, and at least one minute across, so that
  // the first seconds of pinging are not stretched over the whole width.
  static constexpr std::chrono::seconds kSpan{300};
  static constexpr std::chrono::seconds kLeastSpan{60};
  // Pings come every 500 ms, a failing one's retries up to every 250 ms: five minutes of
  // the fastest fit.
  static constexpr std::size_t kCapacity = 1200;

  explicit CEchoPlot(QWidget* parent = nullptr);

  // The host field's text; another host than the plot's clears its history.
  void SetHost(const QString& host);
  // A ping of `host` has ended, with an echo after `seconds` or none.
  void AddEcho(const QString& host, bool answered, double seconds, Clock::time_point at = Clock::now());

  const QString& Host() const { return m_host; }
  const CHistoryRing<EchoSample>& Samples() const { return m_samples; }
  // The index of the oldest echo the plot shows (within kSpan of the newest).
  std::size_t FirstShown() const;
  QString Caption() const override;

protected:
  void PaintSeries(QPainter& painter, const QRect& plot) const override;
  QString PointText(QPoint pos) const override;
  QString Description() const override;

private:
  // Where the shown echoes go across the frame.
  struct Span {
    std::size_t first = 0;
    Clock::time_point newest;
    double seconds = 0.0;  // the frame's width in seconds
  };
  Span ShownSpan() const;
  static double X(const Span& span, const QRect& plot, Clock::time_point at);

  QString m_host;
  CHistoryRing<EchoSample> m_samples{kCapacity};
};

// The naming walks, one column per walk, newest at the right: the walk's time as a bar
// (scale at the left), the server bindings it listed as a line (scale at the right). A walk
// that could not list the service is a red column; a walk its bound cut short, an orange
// bar. What is walked is the broker's naming service, named by its address; the host field
// only picks the servers' context in it. The history belongs to one host and port text: the
// tree is listed anew when either changes.
class CWalkPlot : public CHistoryPlot {
  Q_OBJECT
public:
  // Walks come once a second while they are quick: the last two minutes of them, or more
  // time when walks are slow or back off.
  static constexpr std::size_t kCapacity = 120;
  // Fewer walks than this are drawn at this many columns' width.
  static constexpr std::size_t kLeastColumns = 30;

  explicit CWalkPlot(QWidget* parent = nullptr);

  // The host and port fields; another service than the plot's clears its history.
  void SetService(const QString& host, int port);
  void AddWalk(const QString& host, int port, const WalkSample& walk);
  // Where the naming service the walks listed is; none (not known) keeps the last known.
  // True when that changed what the plot names.
  bool SetNamingService(const std::optional<CORBA::IT_ReferenceAddress>& address);
  // host:port of that service as the plot names it; empty while not known.
  QString NamingService() const { return ReferenceAddressText(m_namingService); }

  QString Service() const;
  const CHistoryRing<WalkSample>& Samples() const { return m_samples; }
  QString Caption() const override;

protected:
  void PaintSeries(QPainter& painter, const QRect& plot) const override;
  QString PointText(QPoint pos) const override;
  QString Description() const override;
  int RightMargin() const override;

private:
  double ColumnWidth(const QRect& plot) const;
  // The walk drawn at x, or Size() when none is.
  std::size_t WalkAt(const QRect& plot, int x) const;

  QString m_host;
  int m_port = 0;
  std::optional<CORBA::IT_ReferenceAddress> m_namingService;
  CHistoryRing<WalkSample> m_samples{kCapacity};
};
