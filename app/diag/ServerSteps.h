#pragma once

#include "ProjectCache.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class CNetworkSide;

// The server thread's part of the window's server pane: each step runs inside a job of the
// server thread, on the side's server session, and gives back what it found as a plain
// value; the pane shows it and words it.

struct ServerConnectOutcome {
  bool connected = false;
  bool listed = false;  // the projects were listed
  QStringList projects;
};
// Connects to `server` on `host` with the server thread's broker options, then lists the
// projects of the data installation.
ServerConnectOutcome ConnectAndListProjects(CNetworkSide& side, const QString& host, const QString& server);

struct ProjectsListing {
  bool listed = false;
  QStringList names;
};
ProjectsListing ListProjects(CNetworkSide& side);

struct ProjectContents {
  bool modelFilesListed = false;
  QStringList modelFiles;
  bool librariesListed = false;
  QStringList libraries;
};
ProjectContents ReadProject(CNetworkSide& side, const QString& project);

struct ItemsListed {
  bool parts = false;
  bool assemblies = false;
};
// Lists the parts and assemblies of the model file or library `record` names into it;
// `rows` is handed each batch of rows as it arrives (parts: of the parts list), on the
// server thread. A library's assemblies are not asked for after a stop.
ItemsListed ReadItems(CNetworkSide& side, const QString& project, ModelFileRecord& record,
                      std::function<void(bool parts, const ItemRowArray& batch)> rows);

struct ServerGone {
  QString why;
  bool alreadySaid = false;  // the session has said so in the panes already
};
// The liveness check of a connected, idle server, within `bound`; none while it answers.
std::optional<ServerGone> CheckServerGone(CNetworkSide& side, std::chrono::milliseconds bound);

// Lets the connected server go (unlocked, then the runtime's disconnect); `closeServer`
// asks the server to end as well.
void LetServerGo(CNetworkSide& side, bool closeServer);
// The same, only when the session holds a connection (a connect cut part way may hold the
// server's lock).
void LetHeldServerGo(CNetworkSide& side);
