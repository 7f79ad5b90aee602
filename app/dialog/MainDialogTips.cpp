// The texts of the window's tooltips, and why each control may be disabled.
#include "MainDialog.h"

#include "ActivityLine.h"
#include "ControlTips.h"
#include "LogPane.h"
#include "HistoryPlot.h"
#include "NamingTree.h"
#include "VarnexContext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

// Registers the tooltip texts of the window's controls: a text for the enabled state and, where a
// control can be disabled, usually a function that picks the reason. Those functions read the
// window's state when they are called, not when they are registered, so a reason follows the
// server session without registering again. The controls, the activity lines and the walk plot
// must exist before this runs, while the pollers and the server pane may still be null. The host
// field's text is built apart, in AddHostTips, because it depends on an address that is learned
// later.
void CMainDialog::AddTips() {
  // Must be set before AddHostTips is called near the end, since that returns at once without it.
  m_tips = new CControlTips(this);
  CControlTips& tips = *m_tips;
  const auto serverBusy = [this] { return m_serverActionBusy; };
  // Without a server pane the answer is simply "not connected", so the reasons can be asked for
  // before the window's parts are made.
  const auto connected = [this] { return m_serverPane && m_serverPane->IsConnected(); };
  // Shared by the functions for connecting, testing FTP, closing the server and translating a
  // part, which put it ahead of their other reasons.
  const QString busy = QStringLiteral(
      "Disabled while a server action runs (the server line at the bottom says which); it is enabled again when that "
      "ends, or press Stop there.");
  const QString noServer = QStringLiteral(
      "Disabled: no server is connected. Select a server binding in the Orbix Server Repository tree and press "
      "Connect to Selected Server.");
  // Makes a function for a control with two possible reasons: a running action, or the one passed
  // in. Everything is captured by value because the result outlives this method's locals;
  // capturing the texts by reference would leave it reading destroyed strings. With noServer
  // passed in, it answers with the busy text during an action and with noServer once that has
  // ended.
  const auto whileBusy = [=](QString otherwise) {
    return [=] { return serverBusy() ? busy : otherwise; };
  };
  const QString notOffered = QStringLiteral("Disabled: this version does not offer it, and nothing in this window enables it.");

  // Kept under a name because the port box and its inner edit field, added last, must give the
  // same reason.
  const auto fixedPort = [] {
    return QStringLiteral("Disabled: the port is the remembered one (Options/OrbixPort); this version does not "
                          "change it here, and nothing in this window enables it.");
  };
  tips.Add(m_port, QStringLiteral("The port of the Orbix daemon on the host."), fixedPort);
  tips.Add(m_useIiop, QStringLiteral("Use IIOP Orbix Communications: the remembered setting (Options/UseIIOPProtocol)."),
           [] { return QStringLiteral("Disabled: the window always speaks IIOP; the box shows the remembered setting "
                                      "(Options/UseIIOPProtocol), and nothing in this window enables it."); });
  tips.Add(m_runPause, QStringLiteral("Run! starts the pollers whose boxes are checked; Pause stops them."));
  tips.Add(m_ipAddress, QStringLiteral("The address of the host, as the last echo found it."));
  tips.Add(m_pingResult, QStringLiteral("The measured echo time of the host; empty while there is none."));
  tips.Add(m_brokerPingResult, QStringLiteral("The Orbix ping result: never written by this version."));
  tips.Add(m_pingBox, QStringLiteral("Enables the ping poller (while Run! is on); its text turns with each echo."));
  tips.Add(m_brokerPingBox, QStringLiteral("Enables the Orbix ping poller."),
           [] { return QStringLiteral("Disabled: this version has no Orbix ping to run, and nothing in this window "
                                      "enables it."); });
  tips.Add(m_repositoryBox,
           QStringLiteral("Enables the repository poller: the naming service is walked again and again while Run! is "
                          "on; its text turns with each walk."));
  tips.Add(m_activeServersBox, QStringLiteral("Enables the active-servers poller."),
           [] { return QStringLiteral("Disabled: this version does not list active servers, so there is nothing to "
                                      "poll; nothing in this window enables it."); });
  tips.Add(m_statusPane, QStringLiteral("Status Messages: the steps taken and their results, the last 100 lines."));
  tips.Add(m_errorPane, QStringLiteral("Error Messages: what failed, the last 100 lines."));
  // While the naming service does not answer, the tree's tooltip is the note on it.
  tips.Add(m_repository,
           QStringLiteral("The Orbix Server Repository: the naming service's bindings. Select a server binding to "
                          "connect to it; a greyed one did not answer (its tooltip says why)."),
           [] { return QStringLiteral("Disabled while a connect runs, so that the selection stays on the server "
                                      "being connected; enabled again when the connect ends."); },
           [this] { return m_pollers && m_pollers->NamingTree().IsStale(); });
  tips.Add(m_activeServers, QStringLiteral("Active Orbix Servers."),
           [] { return QStringLiteral("Disabled: this version does not list active servers; select a server in the "
                                      "Orbix Server Repository tree instead. Nothing in this window enables it."); });
  tips.Add(m_anonymous, QStringLiteral("Anonymous login: the FTP test logs in as anonymous. Clear it to log in with "
                                       "the user name and password below."));
  // Both login fields share this text, which knows one reason only. If something else came to
  // disable them, the function would have to tell the two cases apart.
  const auto needsUser = [] {
    return QStringLiteral("Disabled while Anonymous login is checked. Clear Anonymous login to log in as a user.");
  };
  tips.Add(m_ftpUser, QStringLiteral("The FTP user name for the test."), needsUser);
  tips.Add(m_ftpPassword, QStringLiteral("The FTP password for the test."), needsUser);
  // The reason spells out the need for a scratch directory, so it is written here instead of using
  // noServer.
  tips.Add(m_testFtp,
           QStringLiteral("Test Connection: sends a file by FTP to the connected server's scratch directory, reads "
                          "it back and times both."),
           whileBusy(QStringLiteral("Disabled: the test uses the connected server's scratch directory, and no server "
                                    "is connected. Select a server binding and press Connect to Selected Server.")));
  tips.Add(m_deleteServer, QStringLiteral("Delete Selected Server: not offered by this version."),
           [=] { return notOffered; });
  tips.Add(m_serverInfo, QStringLiteral("What is known of the selected server."));
  tips.Add(m_serverName, QStringLiteral("The name of a server to create."), [=] { return notOffered; });
  tips.Add(m_launchCommand, QStringLiteral("The launch command of the selected server."), [=] { return notOffered; });
  tips.Add(m_create, QStringLiteral("Create: not offered by this version."), [=] { return notOffered; });
  // Several reasons can hold at once, and the order of the tests decides which is told. The one
  // the user has to deal with first comes first: wait for the action, then let a held session go,
  // then select a server.
  tips.Add(m_connect, QStringLiteral("Connects to the selected server, locks it and lists its projects."), [=, this] {
    if (serverBusy())
      return busy;
    if (connected())
      return QStringLiteral("Disabled: a server is connected already. Press Disconnect Server first.");
    // Asked before the selection is blamed: after a loss, selecting another binding is not the
    // step needed, because the old session is still held until Disconnect Server.
    if (m_serverPane && m_serverPane->IsLost())
      return QStringLiteral("Disabled: the connection to the server was lost and its session is still held. Press "
                            "Disconnect Server to let it go; then Connect works again.");
    // Reached only with no action running and no session connected or lost, which leaves the
    // selection. A selected context ends here too, hence the words in brackets.
    return QStringLiteral("Disabled: no server is selected. Select a server binding (not a context) in the Orbix "
                          "Server Repository tree.");
  });
  // A running action is no reason here, since this button can also stop what the server thread
  // runs.
  tips.Add(m_disconnect, QStringLiteral("Lets the connected server go (unlocks it), or stops what the server thread runs."),
           [] { return QStringLiteral("Disabled: no server is connected, so there is nothing to let go. Connect to a "
                                      "server first."); });
  tips.Add(m_closeServer, QStringLiteral("Asks the connected server to exit, after a confirmation."), whileBusy(noServer));
  tips.Add(m_projectsTree, QStringLiteral("The projects of the connected server; select one to list its model files "
                                          "and libraries, then one of those to list its parts and assemblies."),
           [=, this] {
             // The loss is tested first so that the user is told to disconnect; the noServer text
             // would send them to Connect while the old session is still held.
             if (m_serverPane && m_serverPane->IsLost())
               return QStringLiteral("Disabled: the connection to the server was lost; the tree is as it last "
                                     "answered. Press Disconnect Server, then connect again.");
             // A connected server whose tree is disabled is taken to be listing a project.
             return connected() ? QStringLiteral("Disabled while the server lists the project; enabled again when "
                                                 "it answers.")
                                : noServer;
           });
  // Serves both lists and gives the loss of the connection as the only reason.
  const auto listLost = [] {
    return QStringLiteral("Disabled: the connection to the server was lost; the list is as it last answered. Press "
                          "Disconnect Server, then connect again.");
  };
  tips.Add(m_parts, QStringLiteral("The parts of the selected model file or library."), listLost);
  tips.Add(m_assemblies, QStringLiteral("The assemblies of the selected model file or library."), listLost);
  tips.Add(m_translatePart, QStringLiteral("Translate Part: not offered by this version; pressing it does nothing."),
           [=] {
             if (serverBusy())
               return busy;
             // With no action running and a server connected, the missing row in the parts list is
             // the reason left.
             return connected() ? QStringLiteral("Disabled: no part is selected. Select a row in the parts list.")
                                : noServer;
           });
  tips.Add(m_reportButton, QStringLiteral("Copy Report (Ctrl+Shift+C) or Save Report... (Ctrl+S): the whole "
                                          "diagnosis, as text or as the check program's JSON."));
  // The three lines are followed to reach their buttons, so none of them may be null here.
  for (CActivityLine* line : {m_pingActivity, m_namingActivity, m_serverActivity})
    tips.Add(line->StopButton(), QStringLiteral("Stops what this line waits for."));
  // The editable boxes' own fields say what their box says.
  AddHostTips();
  // Reads back the text registered for the box above, so it must come after that registration and
  // the wording stays in one place.
  tips.Add(m_port->lineEdit(), tips.EnabledTip(m_port), fixedPort);
}

void CMainDialog::AddHostTips() {
  // Lets this be called before AddTips has run; AddTips then adds the host texts itself.
  if (!m_tips)
    return;
  // The naming service is the broker's, from its own configuration: typing another host
  // lists the same service, under another context.
  const QString service = m_walkPlot->NamingService();
  // The text holds what the walk plot knows at this call, so an address learned later shows only
  // after another call. With no address yet, the brackets read "its NameService, its address not
  // known until a walk reaches it"; with one, they read "its NameService, at" and the address.
  const QString tip =
      QStringLiteral("The host to check: it is pinged, and its servers are looked for in their context %1/<host> of "
                     "the naming service. That naming service is the broker's own (its NameService, %2), whatever "
                     "host is typed here. Type a name or address, or choose a remembered one; Enter applies it at "
                     "once.")
          .arg(CVarnexContext::PathText(),
               service.isEmpty() ? QStringLiteral("its address not known until a walk reaches it")
                                 : QStringLiteral("at %1").arg(service));
  // The box and its inner field get the same text, and neither is given a reason for being
  // disabled.
  m_tips->Add(m_host, tip);
  m_tips->Add(m_host->lineEdit(), tip);
}
