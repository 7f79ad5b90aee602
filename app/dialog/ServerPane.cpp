#include "ServerPane.h"

#include "CountText.h"

#include "ActivityLine.h"
#include "Artwork.h"
#include "ExceptionText.h"
#include "ServerSteps.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeView>
#include <QTreeWidget>

#include <algorithm>
#include <utility>
#include <vector>

CServerPane::CServerPane(const Controls& controls, CNetworkSide& side, CMessageSink& panes,
                         std::function<void(bool busy)> updateButtons)
    : m_controls(controls), m_side(side), m_panes(panes), m_updateButtons(std::move(updateButtons)) {
  m_projectsModel = new CProjectsModel(m_controls.projects);
  m_controls.projects->setModel(m_projectsModel);
  m_partsModel = new CItemRowsModel(m_controls.parts->font(), m_controls.parts);
  m_assembliesModel = new CItemRowsModel(m_controls.assemblies->font(), m_controls.assemblies);
  for (QTreeView* list : {m_controls.parts, m_controls.assemblies}) {
    list->setModel(&RowsOf(*list));
    list->header()->setStretchLastSection(false);
    AutoSizeColumns(*list);
  }
  if (m_controls.partsTitle)
    m_partsTitleText = m_controls.partsTitle->text();
  if (m_controls.assembliesTitle)
    m_assembliesTitleText = m_controls.assembliesTitle->text();
  m_watch.setSingleShot(true);
  m_watch.setInterval(kWatchInterval);
  connect(&m_watch, &QTimer::timeout, this, &CServerPane::OnWatchTick);
  // A zero interval: a slice in each turn of the event loop, after what waits in it.
  m_measureTimer.setInterval(0);
  connect(&m_measureTimer, &QTimer::timeout, this, &CServerPane::OnMeasureTick);
}

CServerPane::~CServerPane() {
  // The lists (children of their views) may outlive the pane; what they and the pane hold
  // goes to the side's releasing thread, which the side's end waits for only so long.
  ReleaseAll();
}

void CServerPane::LetGo(ItemListing&& listing) {
  if (listing.rows.isEmpty() && listing.shownAfter.isEmpty())
    return;
  m_side.Releaser().Release(std::move(listing));
}

void CServerPane::RunServerJob(const QString& what, CNetworkSide::Job job, std::function<void(bool)> done) {
  // A liveness check in flight gives way to what the user asked for.
  if (m_probing)
    m_side.Stop(CNetworkSide::kServer);
  m_side.Run(CNetworkSide::kServer, std::move(job), [this, what, done](const CNetworkSide::JobEnd& end) {
    OnServerJobEnded(what, end);
    if (done)
      done(end.stopped);
  });
  m_controls.activity->Begin(what);
  m_updateButtons(false);
}

void CServerPane::OnServerJobEnded(const QString& what, const CNetworkSide::JobEnd& end) {
  if (end.stopped)
    m_panes.AppendStatus(
        QStringLiteral("Stopped: %1 (after %2 s).").arg(what).arg(end.elapsed.count() / 1000.0, 0, 'f', 1));
  ReportJobFailure(m_panes, what, end);
  if (!m_side.Busy(CNetworkSide::kServer))
    m_controls.activity->End();
  m_updateButtons(false);
}

void CServerPane::StopServerJobs() { m_side.Stop(CNetworkSide::kServer); }

void CServerPane::OnConnect(const QString& host, const NamingPath& serverPath) {
  EndSession();
  // What the lists said of the last server (incomplete, connection lost) is not this one's.
  ResetLists();
  m_controls.repository->setEnabled(false);
  m_controls.activeServers->setEnabled(false);
  m_updateButtons(true);
  m_serverPath = serverPath;
  const QString server = ServerName();
  m_host = host;
  RunServerJob(QStringLiteral("Connecting to '%1' on '%2'").arg(PrintableText(server), EchoText(host)),
               [this, host, server](CNetworkSide& side) {
    const ServerConnectOutcome outcome = ConnectAndListProjects(side, host, server);
    side.Post([this, outcome] { OnConnected(outcome.connected, outcome.listed, outcome.projects); });
  }, [this, server, generation = m_side.Current(CNetworkSide::kServer)](bool stopped) {
    m_controls.repository->setEnabled(true);
    // A connect stopped part way has asked nothing since; what it holds (the server's
    // lock, perhaps) is let go at once, unless a disconnect is already on its way.
    if (stopped && generation == m_side.Current(CNetworkSide::kServer))
      RunServerJob(QStringLiteral("Letting '%1' go after the stopped connect").arg(PrintableText(server)),
                   [](CNetworkSide& side) { LetHeldServerGo(side); });
  });
}

void CServerPane::OnConnected(bool connected, bool listed, const QStringList& projects) {
  m_connected = connected;
  m_updateButtons(false);
  ShowProjects(listed, projects);
  if (connected)
    m_watch.start();
}

void CServerPane::EndSession() {
  m_watch.stop();
  m_lost = false;
  ++m_session;
  if (m_confirmClose)
    m_confirmClose->reject();
}

void CServerPane::OnWatchTick() {
  if (!m_connected || m_lost || m_probing)
    return;
  // The check waits for the server thread to be free: a user's action is its own check.
  if (m_side.Busy(CNetworkSide::kServer)) {
    m_watch.start();
    return;
  }
  m_probing = true;
  const int session = m_session;
  m_side.Run(
      CNetworkSide::kServer,
      [this, session](CNetworkSide& side) {
        if (const std::optional<ServerGone> gone = CheckServerGone(side, kWatchBound))
          side.Post([this, session, gone = *gone] {
            if (session == m_session)
              OnServerLost(gone.why, gone.alreadySaid);
          });
      },
      [this](const CNetworkSide::JobEnd& end) {
        m_probing = false;
        ReportJobFailure(m_panes, QStringLiteral("The server's liveness check"), end);
        m_updateButtons(false);
        if (m_connected && !m_lost)
          m_watch.start();
      });
}

void CServerPane::OnServerLost(const QString& why, bool alreadySaid) {
  if (!m_connected)
    return;
  m_connected = false;
  m_lost = true;
  m_watch.stop();
  if (m_confirmClose)
    m_confirmClose->reject();
  const QString line = QStringLiteral("The connection to the Varnex server '%1' on '%2' was lost: %3. Disconnect "
                                      "lets go of it; then Connect works again.")
                           .arg(PrintableText(ServerName()), EchoText(m_host), why);
  // A call that found the server gone has said so in the error pane already: once is enough.
  if (alreadySaid)
    m_panes.AppendStatus(line);
  else
    m_panes.AppendError(line);
  // What was listed stays to be seen, greyed, its titles saying why; nothing more is asked
  // of the server.
  m_controls.projects->setEnabled(false);
  for (QTreeView* list : {m_controls.parts, m_controls.assemblies})
    if (list)
      list->setEnabled(false);
  SetListTitle(true, QStringLiteral("the connection was lost"));
  SetListTitle(false, QStringLiteral("the connection was lost"));
  m_updateButtons(false);
}

void CServerPane::AskToCloseServer(QWidget* parent) {
  if (!m_connected)
    return;
  if (m_confirmClose) {
    m_confirmClose->raise();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Close Varnex Server"),
                              QStringLiteral("Shut down the Varnex server '%1' on '%2'? The server exits, for "
                                             "every user of it.")
                                  .arg(PrintableText(ServerName()), EchoText(m_host)),
                              QMessageBox::Yes | QMessageBox::No, parent);
  box->setObjectName(QStringLiteral("confirmCloseServer"));
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  const int session = m_session;
  connect(box, &QMessageBox::finished, this, [this, box, session] {
    const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
    // Only the session the box named is closed.
    if (yes && session == m_session && m_connected)
      OnCloseServer();
  });
  m_confirmClose = box;
  box->open();
}

void CServerPane::OnDisconnect() {
  EndSession();
  // Whatever the server thread is doing (a connect, a listing, a command wait) stops first,
  // and what it still had to say about the connection is of no use any more.
  StopServerJobs();
  m_side.Advance(CNetworkSide::kServer);
  RunServerJob(QStringLiteral("Disconnecting"), [](CNetworkSide& side) { LetServerGo(side, false); },
               [this](bool) {
                 m_connected = false;
                 m_updateButtons(false);
                 ShowProjects(false, {});
               });
}

void CServerPane::OnCloseServer() {
  EndSession();
  m_updateButtons(true);
  StopServerJobs();
  m_side.Advance(CNetworkSide::kServer);
  RunServerJob(QStringLiteral("Closing the server"), [](CNetworkSide& side) { LetServerGo(side, true); },
               [this](bool) {
                 m_connected = false;
                 m_updateButtons(false);
                 ShowProjects(false, {});
               });
}

void CServerPane::RefreshProjects() {
  if (!m_connected) {
    ShowProjects(false, {});
    return;
  }
  RunServerJob(QStringLiteral("Listing the projects"), [this](CNetworkSide& side) {
    const ProjectsListing listing = ListProjects(side);
    side.Post([this, listing] { ShowProjects(listing.listed, listing.names); });
  });
}

void CServerPane::ShowProjects(bool listed, const QStringList& names) {
  QTreeView& tree = *m_controls.projects;
  // A refill is no selection of the user's: nothing is asked of the server for it.
  const QSignalBlocker quiet(tree.selectionModel());
  tree.selectionModel()->clear();
  if (!m_connected) {
    tree.setEnabled(false);
    m_projectsModel->SetProjects({});
    ReleaseAll();
    // Nothing of the last server is shown any more: its notes go with its rows.
    ResetLists();
    return;
  }
  m_projectsModel->SetProjects(listed ? names : QStringList());
  tree.setEnabled(true);
}

QModelIndex CServerPane::SelectedProjectItem() const {
  const QModelIndexList selected = m_controls.projects->selectionModel()->selectedIndexes();
  return selected.isEmpty() ? QModelIndex() : selected.first();
}

void CServerPane::OnProjectSelectionChanged() {
  ClearRows(*m_controls.parts);
  ClearRows(*m_controls.assemblies);
  SetListNote(true, {});
  SetListNote(false, {});
  const QModelIndex item = SelectedProjectItem();
  if (!item.isValid())
    return;
  const int kind = CProjectsModel::Kind(item);
  const bool loaded = CProjectsModel::IsLoaded(item);

  if (kind == CProjectsModel::kProjectItem) {
    if (loaded) {
      m_controls.projects->expand(item);
      return;
    }
    m_controls.projects->setEnabled(false);
    const QString project = CProjectsModel::Name(item);
    RunServerJob(QStringLiteral("Opening project '%1'").arg(project), [this, project](CNetworkSide& side) {
      const ProjectContents contents = ReadProject(side, project);
      side.Post([this, project, contents] {
        OnProjectOpened(project, contents.modelFilesListed, contents.modelFiles, contents.librariesListed,
                        contents.libraries);
      });
    }, [this](bool) { m_controls.projects->setEnabled(m_connected); });
    return;
  }

  const QString project = CProjectsModel::Name(item.parent());
  ModelFileRecord record;
  record.name = CProjectsModel::Name(item);
  record.library = kind == CProjectsModel::kLibraryItem;
  if (loaded) {
    // The kept listing is shown as it was kept: its rows, the rows it hides and its
    // column widths are shared, not gone over again.
    if (const CachedItems* cached = FindCached(project, record.name, record.library)) {
      ShowRows(*m_controls.parts, cached->parts);
      ShowRows(*m_controls.assemblies, cached->assemblies);
    }
    return;
  }

  m_controls.projects->setEnabled(false);
  const QString what = record.library ? QStringLiteral("Reading library '%1' of '%2'").arg(record.name, project)
                                      : QStringLiteral("Reading model file '%1' of '%2'").arg(record.name, project);
  RunServerJob(what, [this, project, record](CNetworkSide& side) mutable {
    const QString name = record.name;
    const bool library = record.library;
    // The rows show as they arrive; the whole record follows when the listing ends.
    const ItemsListed listed =
        ReadItems(side, project, record, [this, &side, project, name, library](bool parts, const ItemRowArray& batch) {
          side.Post([=, this] { OnRowsArrived(project, name, library, parts, batch); });
        });
    side.Post([=, this] { OnItemsFetched(project, record, listed.parts, listed.assemblies); });
  }, [this, what, project, record](bool stopped) {
    m_controls.projects->setEnabled(m_connected);
    // A stopped listing is never kept: the lists say so, and the next selection reads again.
    if (!stopped || !IsSelectedItem(project, record.name, record.library))
      return;
    const int parts = m_partsModel->rowCount();
    const int assemblies = m_assembliesModel->rowCount();
    // The parts are listed before the assemblies: once assemblies arrived, the parts were whole.
    if (assemblies == 0)
      SetListNote(true, QStringLiteral("stopped at %L1").arg(parts));
    SetListNote(false, QStringLiteral("stopped at %L1").arg(assemblies));
    m_panes.AppendStatus(QStringLiteral("%1 was stopped after %2 and %3: the lists may be incomplete; selecting "
                                        "it again reads it again.")
                             .arg(what, CountText(parts, QStringLiteral("part"), QStringLiteral("parts")),
                                  CountText(assemblies, QStringLiteral("assembly"), QStringLiteral("assemblies"))));
  });
}

void CServerPane::OnProjectOpened(const QString& project, bool modelFilesListed, const QStringList& modelFiles,
                                  bool librariesListed, const QStringList& libraries) {
  const QModelIndex item = m_projectsModel->FindProject(project);
  if (!item.isValid() || CProjectsModel::IsLoaded(item))
    return;
  m_projectsModel->SetChildren(item, modelFilesListed, modelFiles, librariesListed, libraries);
  m_controls.projects->expand(item);
}

void CServerPane::OnRowsArrived(const QString& project, const QString& name, bool library, bool parts,
                                const ItemRowArray& rows) {
  if (!IsSelectedItem(project, name, library))
    return;
  QTreeView& list = parts ? *m_controls.parts : *m_controls.assemblies;
  RowsOf(list).Append(rows);
  AutoSizeColumns(list);
  m_controls.activity->SetProgress(
      QStringLiteral("%1, %2")
          .arg(CountText(m_partsModel->rowCount(), QStringLiteral("part"), QStringLiteral("parts")),
               CountText(m_assembliesModel->rowCount(), QStringLiteral("assembly"), QStringLiteral("assemblies"))));
}

const CServerPane::CachedItems* CServerPane::FindCached(const QString& project, const QString& name,
                                                         bool library) const {
  for (const CachedProject& p : m_cache) {
    if (p.name != project)
      continue;
    for (const CachedItems& items : p.items)
      if (items.name == name && items.library == library)
        return &items;
    return nullptr;
  }
  return nullptr;
}

void CServerPane::OnItemsFetched(const QString& project, const ModelFileRecord& record, bool partsListed,
                                 bool assembliesListed) {
  const bool selected = IsSelectedItem(project, record.name, record.library);
  // What streamed in is already shown; only a list that differs is filled anew. The list
  // on screen then holds the rows the cache keeps: the record's own copy goes with it.
  // Such a list shows all its rows at once; its columns widen as they are measured.
  auto settle = [&](QTreeView& list, const ItemRowArray& rows) {
    CItemRowsModel& model = RowsOf(list);
    if (model.TotalRows() != rows.size()) {
      ShowRows(list, model.Indexed(rows));
      MeasureLater(&list == m_controls.parts, model.Listing());
    }
  };
  if (selected && partsListed)
    settle(*m_controls.parts, record.parts);
  if (selected && assembliesListed)
    settle(*m_controls.assemblies, record.assemblies);
  // Only a listing the server answered in full is kept; one that failed, even in part, is
  // asked again next time.
  if (partsListed && assembliesListed) {
    auto cached = std::find_if(m_cache.begin(), m_cache.end(), [&](const CachedProject& p) { return p.name == project; });
    if (cached == m_cache.end()) {
      m_cache.push_back(CachedProject{project, {}});
      cached = m_cache.end() - 1;
    }
    CachedItems items{record.name, record.library, {}, {}};
    // A listing not on screen is kept at once and measured after, a slice at a time: it is
    // shown as it is if selected before that is done.
    auto unseen = [&](bool parts, const ItemRowArray& rows) {
      ItemListing listing = (parts ? m_partsModel : m_assembliesModel)->Indexed(rows);
      MeasureLater(parts, listing);
      return listing;
    };
    items.parts = selected ? m_partsModel->Listing() : unseen(true, record.parts);
    items.assemblies = selected ? m_assembliesModel->Listing() : unseen(false, record.assemblies);
    cached->items.push_back(std::move(items));
    m_projectsModel->MarkLoaded(project, record.name, record.library);
  }
  if (!selected)
    return;
  // A list that failed shows what arrived before it failed, and says so.
  if (!partsListed)
    SetListNote(true, QStringLiteral("failed at %L1").arg(m_partsModel->rowCount()));
  if (!assembliesListed)
    SetListNote(false, QStringLiteral("failed at %L1").arg(m_assembliesModel->rowCount()));
}

void CServerPane::ResetLists() {
  for (QTreeView* list : {m_controls.parts, m_controls.assemblies})
    if (list)
      list->setEnabled(true);
  SetListNote(true, {});
  SetListNote(false, {});
}

void CServerPane::SetListTitle(bool parts, const QString& why) {
  QLabel* title = parts ? m_controls.partsTitle : m_controls.assembliesTitle;
  if (!title)
    return;
  QString text = parts ? m_partsTitleText : m_assembliesTitleText;
  if (text.endsWith(QLatin1Char(':')))
    text.chop(1);
  title->setText(text + QStringLiteral(" (%1):").arg(why));
  title->setToolTip(QStringLiteral("The list is as the server last answered; %1.").arg(why));
}

void CServerPane::SetListNote(bool parts, const QString& note) {
  QLabel* title = parts ? m_controls.partsTitle : m_controls.assembliesTitle;
  if (!title)
    return;
  QString text = parts ? m_partsTitleText : m_assembliesTitleText;
  if (!note.isEmpty()) {
    // "Parts in Selected Model File:" becomes "Parts in Selected Model File (incomplete: stopped at 1,200):".
    if (text.endsWith(QLatin1Char(':')))
      text.chop(1);
    text += QStringLiteral(" (incomplete: %1):").arg(note);
  }
  title->setText(text);
  title->setToolTip(note.isEmpty() ? QString()
                                   : QStringLiteral("The list is incomplete (%1); select the item again to read it "
                                                    "again.")
                                         .arg(note));
}

bool CServerPane::IsSelectedItem(const QString& project, const QString& name, bool library) const {
  const QModelIndex item = SelectedProjectItem();
  if (!item.isValid() || !item.parent().isValid())
    return false;
  return CProjectsModel::Name(item) == name && CProjectsModel::Name(item.parent()) == project &&
         (CProjectsModel::Kind(item) == CProjectsModel::kLibraryItem) == library;
}

// The parts and assemblies lists.

CItemRowsModel& CServerPane::RowsOf(const QTreeView& list) const {
  return &list == m_controls.parts ? *m_partsModel : *m_assembliesModel;
}

void CServerPane::ClearRows(QTreeView& list) { ShowRows(list, ItemListing{}); }

void CServerPane::ShowRows(QTreeView& list, const ItemListing& listing) {
  // The selection goes first, and says so: a selected row is what enables Translate Part.
  list.selectionModel()->clear();
  // What the list showed may have been its only copy (a listing not kept).
  LetGo(RowsOf(list).Show(listing));
  AutoSizeColumns(list);
}

void CServerPane::MeasureLater(bool parts, const ItemListing& listing) {
  if (!listing.Measuring())
    return;
  m_measuring.push_back(Measuring{parts, listing});
  m_measureTimer.start();
}

ItemListing* CServerPane::KeptWith(bool parts, const ItemListing& listing) {
  for (CachedProject& project : m_cache)
    for (CachedItems& items : project.items) {
      ItemListing& kept = parts ? items.parts : items.assemblies;
      if (kept.rows.SharesWith(listing.rows))
        return &kept;
    }
  return nullptr;
}

void CServerPane::OnMeasureTick() {
  auto onScreen = [this](const Measuring& m) {
    return RowsOf(m.parts ? *m_controls.parts : *m_controls.assemblies).Listing().rows.SharesWith(m.listing.rows);
  };
  auto at = std::find_if(m_measuring.begin(), m_measuring.end(), onScreen);
  const bool shown = at != m_measuring.end();
  if (!shown)
    at = m_measuring.begin();
  if (at != m_measuring.end()) {
    Measuring& measuring = *at;
    ItemListing* kept = KeptWith(measuring.parts, measuring.listing);
    if (kept || shown) {
      QTreeView& list = measuring.parts ? *m_controls.parts : *m_controls.assemblies;
      CItemRowsModel& model = RowsOf(list);
      model.MeasureMore(measuring.listing, kMeasuredPerPass);
      if (kept) {
        kept->widest = measuring.listing.widest;
        kept->measured = measuring.listing.measured;
      }
      if (model.Widen(measuring.listing))
        AutoSizeColumns(list);
    }
    // Done, or wanted by nothing any more (a list that was not kept, shown no longer).
    if (!measuring.listing.Measuring() || (!kept && !shown)) {
      LetGo(std::move(measuring.listing));
      m_measuring.erase(at);
    }
  }
  if (m_measuring.isEmpty())
    m_measureTimer.stop();
}

void CServerPane::ReleaseAll() {
  m_measureTimer.stop();
  // The lists first: the cache may hold a listing's last reference after them.
  for (QTreeView* list : {m_controls.parts, m_controls.assemblies})
    if (list && list->selectionModel())
      ClearRows(*list);
  for (Measuring& measuring : m_measuring)
    LetGo(std::move(measuring.listing));
  m_measuring.clear();
  for (CachedProject& project : m_cache)
    for (CachedItems& items : project.items) {
      LetGo(std::move(items.parts));
      LetGo(std::move(items.assemblies));
    }
  m_cache.clear();
}

void CServerPane::AutoSizeColumns(QTreeView& list) {
  const CItemRowsModel& model = RowsOf(list);
  const int columns = model.columnCount();
  const QFontMetrics metrics(list.font());
  const ItemListing& listing = model.Listing();
  std::vector<int> widths(columns, 1);
  int total = 0;
  for (int c = 0; c < columns; ++c) {
    int width = metrics.horizontalAdvance(CItemRowsModel::ColumnTitle(c).left(256)) / 2;
    // The widest cell of the column, as measured when the rows were added.
    if (model.rowCount() > 0)
      width = std::max(width, listing.widest[static_cast<std::size_t>(c)]);
    widths[c] = width;
    total += width;
  }
  if (total <= 0)
    return;
  // The frame's inside, not the viewport: before the first show the viewport has no size yet.
  const int available = list.contentsRect().width();
  int used = 0;
  for (int c = 0; c + 1 < columns; ++c) {
    const int w = (available * widths[c] + total / 2) / total;
    list.setColumnWidth(c, w);
    used += w;
  }
  list.setColumnWidth(columns - 1, available - used);
}
