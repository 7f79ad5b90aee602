#include "ServerPane.h"

#include "ActivityLine.h"
#include "Artwork.h"
#include "ExceptionText.h"
#include "ServerPanel.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>

#include <algorithm>
#include <utility>

CServerPane::CServerPane(const Controls& controls, CNetworkSide& side, CMessageSink& panes,
                         std::function<void(bool busy)> updateButtons)
    : m_controls(controls), m_side(side), m_panes(panes), m_updateButtons(std::move(updateButtons)) {
  const QStringList columns{QStringLiteral("Bin"), QStringLiteral("Name"), QStringLiteral("Part Number"),
                            QStringLiteral("Revision")};
  for (QTreeWidget* list : {m_controls.parts, m_controls.assemblies}) {
    list->setColumnCount(columns.size());
    list->setHeaderLabels(columns);
    for (int c = 0; c < columns.size(); ++c)
      list->headerItem()->setTextAlignment(c, Qt::AlignLeft | Qt::AlignVCenter);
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
}

CServerPane::~CServerPane() = default;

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

void CServerPane::OnConnect(const QString& host, const QString& serverPath) {
  EndSession();
  m_controls.repository->setEnabled(false);
  m_controls.activeServers->setEnabled(false);
  m_updateButtons(true);
  const QString server = serverPath.mid(serverPath.lastIndexOf(QLatin1Char('/')) + 1);
  m_serverName = server;
  m_host = host;
  RunServerJob(QStringLiteral("Connecting to '%1' on '%2'").arg(PrintableText(server), EchoText(host)),
               [this, host, server](CNetworkSide& side) {
    ArgumentVector& arguments = side.ServerArguments();
    const bool connected = side.Panel().ConnectVarnexServer(arguments.GetCount(), arguments.GetItems(), host, server);
    QStringList projects;
    const bool listed = connected && side.Panel().GetProjectsInDataInstallation(projects);
    side.Post([this, connected, listed, projects] { OnConnected(connected, listed, projects); });
  }, [this, server, generation = m_side.Current(CNetworkSide::kServer)](bool stopped) {
    m_controls.repository->setEnabled(true);
    // A connect stopped part way has asked nothing since; what it holds (the server's
    // lock, perhaps) is let go at once, unless a disconnect is already on its way.
    if (stopped && generation == m_side.Current(CNetworkSide::kServer))
      RunServerJob(QStringLiteral("Letting '%1' go after the stopped connect").arg(PrintableText(server)),
                   [](CNetworkSide& side) {
                     if (side.Panel().HoldsConnection())
                       side.Panel().DisconnectVarnexServer(false);
                   });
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
        QString why;
        bool alreadySaid = false;
        if (side.Panel().CheckAlive(kWatchBound, why, &alreadySaid) == CServerPanel::Liveness::Gone)
          side.Post([this, session, why, alreadySaid] {
            if (session == m_session)
              OnServerLost(why, alreadySaid);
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
                                      "lets go of it.")
                           .arg(PrintableText(m_serverName), EchoText(m_host), why);
  // A call that found the server gone has said so in the error pane already: once is enough.
  if (alreadySaid)
    m_panes.AppendStatus(line);
  else
    m_panes.AppendError(line);
  // What was listed stays to be seen, greyed; nothing more is asked of the server.
  m_controls.projects->setEnabled(false);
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
                                  .arg(PrintableText(m_serverName), EchoText(m_host)),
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
  RunServerJob(QStringLiteral("Disconnecting"), [](CNetworkSide& side) { side.Panel().DisconnectVarnexServer(false); },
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
  RunServerJob(QStringLiteral("Closing the server"), [](CNetworkSide& side) { side.Panel().DisconnectVarnexServer(true); },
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
    QStringList names;
    const bool listed = side.Panel().GetProjectsInDataInstallation(names);
    side.Post([this, listed, names] { ShowProjects(listed, names); });
  });
}

void CServerPane::ShowProjects(bool listed, const QStringList& names) {
  QTreeWidget& tree = *m_controls.projects;
  const QSignalBlocker quiet(tree);
  if (!m_connected) {
    tree.setEnabled(false);
    tree.clear();
    ClearRows(*m_controls.parts);
    ClearRows(*m_controls.assemblies);
    m_projects.clear();
    return;
  }
  tree.clear();
  if (listed) {
    QList<QTreeWidgetItem*> items;
    for (const QString& name : names) {
      auto* item = new QTreeWidgetItem(QStringList{name});
      item->setData(0, Qt::UserRole, kProjectItem);
      item->setIcon(0, ProjectTreeImage(0));
      items << item;
    }
    tree.addTopLevelItems(items);
  }
  tree.setEnabled(true);
}

void CServerPane::OnProjectSelectionChanged() {
  ClearRows(*m_controls.parts);
  ClearRows(*m_controls.assemblies);
  SetListNote(true, {});
  SetListNote(false, {});
  const QList<QTreeWidgetItem*> selected = m_controls.projects->selectedItems();
  QTreeWidgetItem* item = selected.isEmpty() ? nullptr : selected.first();
  if (!item)
    return;
  const int data = item->data(0, Qt::UserRole).toInt();
  const int kind = data & ~0xFFFF;
  const bool loaded = (data & kLoadedFlag) != 0;

  if (kind == kProjectItem) {
    if (loaded) {
      item->setExpanded(true);
      return;
    }
    m_controls.projects->setEnabled(false);
    const QString project = item->text(0);
    RunServerJob(QStringLiteral("Opening project '%1'").arg(project), [this, project](CNetworkSide& side) {
      QStringList modelFiles, libraries;
      const bool modelFilesListed = side.Panel().GetModelFilesInProject(project, modelFiles);
      const bool librariesListed = side.Panel().GetLibrariesInProject(project, libraries);
      side.Post([=, this] { OnProjectOpened(project, modelFilesListed, modelFiles, librariesListed, libraries); });
    }, [this](bool) { m_controls.projects->setEnabled(m_connected); });
    return;
  }

  const QString project = item->parent() ? item->parent()->text(0) : QString();
  ModelFileRecord record;
  record.name = item->text(0);
  record.library = kind == kLibraryItem;
  if (loaded) {
    auto cached = std::find_if(m_projects.begin(), m_projects.end(),
                               [&](const ProjectRecord& p) { return p.name == project; });
    if (cached != m_projects.end()) {
      auto found = std::find_if(cached->modelFiles.begin(), cached->modelFiles.end(), [&](const ModelFileRecord& r) {
        return r.name == record.name && r.library == record.library;
      });
      if (found != cached->modelFiles.end())
        record = *found;
    }
    ShowRows(*m_controls.parts, record.parts);
    ShowRows(*m_controls.assemblies, record.assemblies);
    return;
  }

  m_controls.projects->setEnabled(false);
  const QString what = record.library ? QStringLiteral("Reading library '%1' of '%2'").arg(record.name, project)
                                      : QStringLiteral("Reading model file '%1' of '%2'").arg(record.name, project);
  RunServerJob(what, [this, project, record](CNetworkSide& side) mutable {
    const QString name = record.name;
    const bool library = record.library;
    CServerPanel& panel = side.Panel();
    // The rows show as they arrive; the whole record follows when the listing ends.
    panel.SetRowsProgress([this, &side, project, name, library](bool parts, const ItemRowArray& batch) {
      side.Post([=, this] { OnRowsArrived(project, name, library, parts, batch); });
    });
    bool partsListed = false;
    bool assembliesListed = false;
    if (record.library) {
      partsListed = panel.GetPartsInLibrary(project, record.name, record.parts);
      assembliesListed = !CNetworkSide::StopRequested() &&
                         panel.GetAssembliesInLibrary(project, record.name, record.assemblies);
    } else {
      panel.GetItemsInModelFile(project, record.name, record.parts, record.assemblies, &partsListed,
                                &assembliesListed);
    }
    panel.SetRowsProgress({});
    side.Post([=, this] { OnItemsFetched(project, record, partsListed, assembliesListed); });
  }, [this, what, project, record](bool stopped) {
    m_controls.projects->setEnabled(m_connected);
    // A stopped listing is never kept: the lists say so, and the next selection reads again.
    if (!stopped || !IsSelectedItem(project, record.name, record.library))
      return;
    const int parts = m_controls.parts->topLevelItemCount();
    const int assemblies = m_controls.assemblies->topLevelItemCount();
    // The parts are listed before the assemblies: once assemblies arrived, the parts were whole.
    if (assemblies == 0)
      SetListNote(true, QStringLiteral("stopped at %L1").arg(parts));
    SetListNote(false, QStringLiteral("stopped at %L1").arg(assemblies));
    m_panes.AppendStatus(QStringLiteral("%1 was stopped after %L2 parts and %L3 assemblies: the lists may be "
                                        "incomplete; selecting it again reads it again.")
                             .arg(what).arg(parts).arg(assemblies));
  });
}

void CServerPane::OnProjectOpened(const QString& project, bool modelFilesListed, const QStringList& modelFiles,
                                  bool librariesListed, const QStringList& libraries) {
  QTreeWidget& tree = *m_controls.projects;
  QTreeWidgetItem* item = nullptr;
  for (int i = 0; i < tree.topLevelItemCount() && !item; ++i)
    if (tree.topLevelItem(i)->text(0) == project)
      item = tree.topLevelItem(i);
  if (!item)
    return;
  const int data = item->data(0, Qt::UserRole).toInt();
  if (data & kLoadedFlag)
    return;
  auto addChildren = [&](const QStringList& names, int kind, int image) {
    for (const QString& name : names) {
      auto* child = new QTreeWidgetItem(QStringList{name});
      child->setData(0, Qt::UserRole, kind);
      child->setIcon(0, ProjectTreeImage(image));
      item->addChild(child);
    }
  };
  // What an earlier, incomplete opening showed is replaced.
  qDeleteAll(item->takeChildren());
  if (modelFilesListed)
    addChildren(modelFiles, kModelFileItem, 1);
  if (librariesListed)
    addChildren(libraries, kLibraryItem, 2);
  // Only a project listed in full is kept; one whose listings failed in part is asked
  // again on its next selection.
  if (modelFilesListed && librariesListed) {
    item->setData(0, Qt::UserRole, data | kLoadedFlag);
    item->setToolTip(0, QString());
  } else {
    item->setToolTip(0, QStringLiteral("Incomplete: %1 could not be listed; select the project again to read it "
                                       "again.")
                            .arg(!modelFilesListed && !librariesListed ? QStringLiteral("its model files and libraries")
                                 : !modelFilesListed                   ? QStringLiteral("its model files")
                                                                       : QStringLiteral("its libraries")));
  }
  item->setExpanded(true);
}

void CServerPane::OnRowsArrived(const QString& project, const QString& name, bool library, bool parts,
                                const ItemRowArray& rows) {
  if (!IsSelectedItem(project, name, library))
    return;
  QTreeWidget& list = parts ? *m_controls.parts : *m_controls.assemblies;
  AppendRows(list, rows);
  AutoSizeColumns(list);
  m_controls.activity->SetProgress(QStringLiteral("%1 parts, %2 assemblies")
                                       .arg(m_controls.parts->topLevelItemCount())
                                       .arg(m_controls.assemblies->topLevelItemCount()));
}

void CServerPane::OnItemsFetched(const QString& project, const ModelFileRecord& record, bool partsListed,
                                 bool assembliesListed) {
  // Only a listing the server answered in full is kept; one that failed, even in part, is
  // asked again next time.
  if (partsListed && assembliesListed) {
    auto cached = std::find_if(m_projects.begin(), m_projects.end(),
                               [&](const ProjectRecord& p) { return p.name == project; });
    if (cached == m_projects.end()) {
      m_projects.push_back(ProjectRecord{project, {}});
      cached = m_projects.end() - 1;
    }
    cached->modelFiles.push_back(record);
    QTreeWidget& tree = *m_controls.projects;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
      QTreeWidgetItem* p = tree.topLevelItem(i);
      if (p->text(0) != project)
        continue;
      for (int c = 0; c < p->childCount(); ++c) {
        QTreeWidgetItem* child = p->child(c);
        const int data = child->data(0, Qt::UserRole).toInt();
        if (child->text(0) == record.name && ((data & ~0xFFFF) == kLibraryItem) == record.library)
          child->setData(0, Qt::UserRole, data | kLoadedFlag);
      }
    }
  }
  if (!IsSelectedItem(project, record.name, record.library))
    return;
  // What streamed in is already shown; only a list that differs is filled anew.
  if (partsListed && m_controls.parts->topLevelItemCount() != ShownRowCount(record.parts))
    ShowRows(*m_controls.parts, record.parts);
  if (assembliesListed && m_controls.assemblies->topLevelItemCount() != ShownRowCount(record.assemblies))
    ShowRows(*m_controls.assemblies, record.assemblies);
  // A list that failed shows what arrived before it failed, and says so.
  if (!partsListed)
    SetListNote(true, QStringLiteral("failed at %L1").arg(m_controls.parts->topLevelItemCount()));
  if (!assembliesListed)
    SetListNote(false, QStringLiteral("failed at %L1").arg(m_controls.assemblies->topLevelItemCount()));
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
  const QList<QTreeWidgetItem*> selected = m_controls.projects->selectedItems();
  if (selected.isEmpty() || !selected.first()->parent())
    return false;
  const QTreeWidgetItem* item = selected.first();
  const int kind = item->data(0, Qt::UserRole).toInt() & ~0xFFFF;
  return item->text(0) == name && item->parent()->text(0) == project && (kind == kLibraryItem) == library;
}

// The parts and assemblies lists.

void CServerPane::ClearRows(QTreeWidget& list) {
  list.clear();
  m_cellWidths.erase(&list);
}

void CServerPane::ShowRows(QTreeWidget& list, const ItemRowArray& rows) {
  ClearRows(list);
  AppendRows(list, rows);
  AutoSizeColumns(list);
}

void CServerPane::AppendRows(QTreeWidget& list, const ItemRowArray& rows) {
  QList<QTreeWidgetItem*> items;
  items.reserve(rows.size());
  // Each cell is measured once, as it arrives, so sizing the columns of a large listing
  // never measures all of it again.
  std::vector<int>& widths = m_cellWidths[&list];
  widths.resize(4, 0);
  const QFontMetrics metrics(list.font());
  for (const ItemRow& row : rows) {
    // A bin of "*" stands for no bin: such rows are counted but not shown.
    if (row.bin == QStringLiteral("*"))
      continue;
    const QStringList cells{row.bin, row.name, row.partNumber, row.revision};
    for (int c = 0; c < 4; ++c)
      widths[c] = std::max(widths[c], metrics.horizontalAdvance(cells[c]));
    items << new QTreeWidgetItem(cells);
  }
  list.addTopLevelItems(items);
}

qsizetype CServerPane::ShownRowCount(const ItemRowArray& rows) {
  return std::count_if(rows.begin(), rows.end(), [](const ItemRow& r) { return r.bin != QStringLiteral("*"); });
}

void CServerPane::AutoSizeColumns(QTreeWidget& list) {
  const int columns = list.columnCount();
  if (columns == 0)
    return;
  const QFontMetrics metrics(list.font());
  const std::vector<int>& cells = m_cellWidths[&list];
  std::vector<int> widths(columns, 1);
  int total = 0;
  for (int c = 0; c < columns; ++c) {
    const QString title = list.headerItem() ? list.headerItem()->text(c).left(256) : QString();
    int width = list.headerItem() ? metrics.horizontalAdvance(title) / 2 : 1;
    // The widest cell of the column, as measured when the rows were added.
    if (c < static_cast<int>(cells.size()) && list.topLevelItemCount() > 0)
      width = std::max(width, cells[c]);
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
