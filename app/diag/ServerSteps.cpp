/*
 * Runs the server pane's steps on the side's one server session and packs what each finds into a
 * plain value. A refused or failed call shows up as a false flag beside its list, since the
 * session itself reports errors. The session keeps its connection between steps, so the listings
 * rely on an earlier successful connect.
 */
#include "ServerSteps.h"

#include "ArgumentVector.h"
#include "NetworkSide.h"
#include "ServerSession.h"
#include "call_failure.h"

#include <utility>

ServerConnectOutcome ConnectAndListProjects(CNetworkSide& side, const QString& host, const QString& server) {
  ArgumentVector& arguments = side.ServerArguments();
  ServerConnectOutcome outcome;
  outcome.connected = side.Session().ConnectVarnexServer(arguments.GetCount(), arguments.GetItems(), host, server);
  // After a failed connect the listing is skipped, so listed stays false.
  outcome.listed = outcome.connected && side.Session().GetProjectsInDataInstallation(outcome.projects);
  return outcome;
}

ProjectsListing ListProjects(CNetworkSide& side) {
  ProjectsListing listing;
  listing.listed = side.Session().GetProjectsInDataInstallation(listing.names);
  return listing;
}

ProjectContents ReadProject(CNetworkSide& side, const QString& project) {
  ProjectContents contents;
  contents.modelFilesListed = side.Session().GetModelFilesInProject(project, contents.modelFiles);
  // Asked even when the model files failed; each list has its own flag.
  contents.librariesListed = side.Session().GetLibrariesInProject(project, contents.libraries);
  return contents;
}

ItemsListed ReadItems(CNetworkSide& side, const QString& project, ModelFileRecord& record,
                      std::function<void(bool parts, const ItemRowArray& batch)> rows) {
  CServerSession& session = side.Session();
  session.SetRowsProgress(std::move(rows));
  ItemsListed listed;
  if (record.library) {
    listed.parts = session.GetPartsInLibrary(project, record.name, record.parts);
    // A stop during the parts listing leaves assemblies false, though parts may be true.
    listed.assemblies =
        !zpclient::ThreadStopped() && session.GetAssembliesInLibrary(project, record.name, record.assemblies);
  } else {
    session.GetItemsInModelFile(project, record.name, record.parts, record.assemblies, &listed.parts,
                                &listed.assemblies);
  }
  // The session outlives this call, so the callback is dropped before anything it captured can go
  // away.
  session.SetRowsProgress({});
  return listed;
}

std::optional<ServerGone> CheckServerGone(CNetworkSide& side, std::chrono::milliseconds bound) {
  ServerGone gone;
  // Unknown (a stopped check, or no session) gives none just as Alive does, so none doesn't prove
  // that the server answers.
  if (side.Session().CheckAlive(bound, gone.why, &gone.alreadySaid) == CServerSession::Liveness::Gone)
    return gone;
  return std::nullopt;
}

void LetServerGo(CNetworkSide& side, bool closeServer) { side.Session().DisconnectVarnexServer(closeServer); }

void LetHeldServerGo(CNetworkSide& side) {
  if (side.Session().HoldsConnection())
    side.Session().DisconnectVarnexServer(false);
}
