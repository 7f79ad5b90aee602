#pragma once

#include "NamingBrowser.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>

class CNetworkSide;
class CPollers;
class CServerPane;
class QPlainTextEdit;
class QTreeWidgetItem;

// What the window knows of one selected server binding, gathered on the GUI thread from
// its parts and from the last look-up of the binding, which a naming thread job made.
struct ServerInformationFacts {
  // The naming tree's view of the binding.
  bool listed = true;        // still in the tree
  bool deadInTree = false;   // the walk's check of it failed
  QString deadFailure;       // ... with this failure
  QDateTime deadSince;       // first found so
  QString lastListed;        // clock text of the last walk that listed the root
  bool namingOutage = false;  // the tree is as last listed: the service does not answer
  // This window's session.
  enum class Session { None, Connected, Lost, OtherServer };
  Session session = Session::None;
  QString otherServer;       // the session's server, when it is another binding
  // The last look-up of this binding, none yet while the first is under way.
  std::optional<BindingProbe> probe;
  QDateTime probedAt;
  QDateTime silentSince;     // first look-up of this selection that got no answer, in the run that goes on
};

// The pane's lines, one fact each, as the window words them. Without a look-up yet the
// first says that one is under way.
QStringList ServerInformationLines(const ServerInformationFacts& facts);

// The server information pane (control 1044) while a server binding is selected: it shows
// at once what the window knows (the tree's marks, the walk's time, the session), then
// what the naming service's reference says and whether the object answers, looked up by a
// job on the naming thread (the window never waits on it). While the binding stays
// selected the pane is brought up to date every second, and the binding looked up again
// kAskPeriod after the last look-up ended, while the pollers run and the walk does not
// find it dead (then the walk's own check of it is the newer word).
class CServerInformation : public QObject {
public:
  static constexpr std::chrono::milliseconds kRedrawPeriod{1000};
  static constexpr std::chrono::milliseconds kAskPeriod{3000};

  // The parts outlive this one; the pane is the window's.
  CServerInformation(QPlainTextEdit& pane, CNetworkSide& side, const CPollers& pollers, const CServerPane& server);
  ~CServerInformation() override;

  // A server binding of the naming tree was selected (`host`: the host field's text).
  void Show(const QTreeWidgetItem& item, const QString& host);
  // No binding, or one not in the tree, is selected: the pane is left as the window leaves it.
  void Clear();
  // The selection left the binding: the pane keeps what it showed (the window leaves it
  // alone), no longer updated, and says since when.
  void Leave();
  // The selected binding's item as the tree holds it now (null: it left the tree).
  void TreeRefreshed(const QTreeWidgetItem* item);
  // Whether a look-up is queued or runs (tests).
  bool Asking() const { return m_asking; }

private:
  void Ask();
  void OnAnswer(std::uint64_t selection, const BindingProbe& probe);
  void Redraw();
  void ReadTree(const QTreeWidgetItem* item);

  QPlainTextEdit& m_pane;
  CNetworkSide& m_side;
  const CPollers& m_pollers;
  const CServerPane& m_server;

  QString m_host;  // the host field's text when it was selected
  NamingPath m_names;  // the binding's; empty: nothing selected
  std::uint64_t m_selection = 0;  // moves on with every selection
  ServerInformationFacts m_facts;
  std::chrono::steady_clock::time_point m_lastAnswer;  // the end of the last look-up
  bool m_asking = false;
  QTimer m_timer;
};
