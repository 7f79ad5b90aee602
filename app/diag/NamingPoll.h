#pragma once

#include "NamingBrowser.h"
#include "NamingWalk.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

class CNetworkSide;

// The naming thread's part of the window's naming poller and server information pane: the
// walk that keeps a tree shown on the owner's thread in step, the connect probe of the
// service's port during an outage, and the look-up of one server binding. Each runs inside a
// job of the naming thread and gives back facts as plain values; the owner words them.

// How a poll's walk ended, as it crosses to the owner's thread.
struct NamingPollEnd {
  bool rootListed = false;
  bool serviceFailed = false;  // a call on the naming service failed (see CNamingOutages)
  std::optional<NamingFailureKind> kind;
  QString text;
  std::optional<CORBA::IT_ReferenceAddress> address;  // where the failing service is
  // What the walk's listings proved of kor/varnex4 (CVarnexContext): what is missing of
  // it, or of the host's context in it; both empty while it is there or not known.
  QString varnexMissing;
  QString hostMissing;
  bool varnexFound = false;  // kor/varnex4 was listed
  bool hostKnown = false;    // ... whole, and the host's context is known
  // What the walk itself took and counted, for the walks' history.
  double seconds = 0.0;
  int servers = 0;
  int deadServers = 0;
  bool complete = true;  // false: the walk's bound cut it short
  std::optional<CORBA::IT_ReferenceAddress> service;  // of the naming service listed
};

// What the polls of one tree remember from walk to walk. Only poll jobs use it, one at a
// time on the naming thread; the owner holds it, and so does each job, so that it outlives
// a job left running. The owner hands each walk, by value, the tree's epoch: it moves on
// whenever the tree may no longer hold what was sent (cleared for a new host, a walk whose
// results were not all shown), and a walk that sees it moved sends everything again.
struct NamingPollMemory {
  // What the walks last sent to the tree, so that a walk sends only what changed.
  std::uint64_t epoch = 0;
  std::map<NamingPath, NamingListing> listings;  // by context, as last sent whole
  // The host context of the host text, as last worked out, so that a walk looks the host
  // up once per host text.
  QString host;
  bool hostKnown = false;
  std::optional<std::string> hostContext;  // none: the host does not resolve
};

// Where a poll hands on what the tree should show, on the naming thread, as it walks.
struct NamingPollFeed {
  // How often, at most, `progress` is called while nothing else goes.
  std::chrono::milliseconds progressPeriod{0};
  // The server bindings this walk has listed so far.
  std::function<void(int servers)> progress;
  // A context listed whole that differs from what the tree was last sent, with the server
  // bindings listed so far.
  std::function<void(const NamingPath& path, const NamingListing& listing, int servers)> listed;
  // What a batch of a context still being listed adds to what was sent of it.
  std::function<void(const NamingPath& path, NamingListing added, int servers)> added;
};

// One walk of the naming service through `naming` (the naming thread's browser) for the
// tree, from the root, within kNamingWalkBound and the thread's stop, its lines to
// `panes` but for the service's own failures, which the end carries; `host` is the host
// field's text, whose context under kor/varnex4 is looked for. A listing the tree already
// shows is not sent again: a walk that finds nothing changed costs the owner only its
// progress.
NamingPollEnd PollNaming(CNamingBrowser& naming, CMessageSink& panes, NamingPollMemory& memory, std::uint64_t epoch,
                         const QString& host, const NamingPollFeed& feed);

// Whether the naming service's port takes a TCP connection within `bound` (and the
// thread's stop).
bool ProbeNamingPort(const CORBA::IT_ReferenceAddress& address, std::chrono::milliseconds bound);

// The look-up of the server binding at `path`; none when a stop cut it, which says
// nothing of the server.
std::optional<BindingProbe> LookUpBinding(CNetworkSide& side, const NamingPath& path);
