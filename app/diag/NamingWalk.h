#pragma once

#include "NamingBrowser.h"

#include <chrono>
#include <functional>

// The walk of the naming service that keeps the tree in step: it makes every remote call,
// so it may run on a thread of its own; what it finds goes out through the callbacks as
// plain values, to be applied to the tree where the tree lives (CNamingTree).

// Deeper paths are not walked; a naming graph without context identities could otherwise
// recurse without end.
constexpr int kMaxNamingDepth = 64;

// How many of its remote calls a walk keeps in flight ahead of the listing that needs them:
// ZP_NSWINDOW, 64 by default, read once per process; 1 makes one call at a time. A value
// that is not a whole number from 1 to kMaxNamingWindow gives the default.
constexpr int kDefaultNamingWindow = 64;
constexpr int kMaxNamingWindow = 1024;
int NamingWalkWindow();

struct NamingWalkResult {
  bool rootListed = false;
  bool complete = true;  // false: the deadline or a stop cut the walk short
  int contexts = 0;      // listed, in part for the one whose listing was cut
  int servers = 0;
  int deadServers = 0;
  int unlisted = 0;      // contexts found but not listed because the walk was cut
};

using NamingListed = std::function<void(const NamingPath&, const NamingListing&)>;

// Lists the naming service from the root down (identity de-duplication and the depth limit
// as CNamingTree::ListContext does today), calling `listed` for every context listed,
// parents before children, and `partial` with each batch of a large context. Stops
// before the next remote call (a context, a batch of one, a server check) once `deadline`
// has passed or `stop()` says so; a context whose listing was cut is passed on with the
// outcome Cut.
//
// A context met again in one walk (a cycle, or a context bound under two names), and one
// at the depth limit, is passed on as listed whole and empty, so it shows without
// children. A context that cannot be listed is not passed on: what is known of it stays.
// When the deadline cuts the walk short, a status line says so, and how many of the
// contexts found were not listed. A call waiting for its answer is given up at the
// deadline.
//
// Up to NamingWalkWindow() calls are in flight at once (CNamingBrowser::BeginWalk): they go
// out in the order the walk makes them, and their answers are applied in that order, so
// the outcome is that of one call at a time.
NamingWalkResult WalkNaming(CNamingBrowser& browser, CMessageSink& sink,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& stop,
                            const NamingListed& listed,
                            const NamingListed& partial = {}, int window = NamingWalkWindow());

// The same walk from the context at `start` down, that context counted at depth
// `startDepth`; `rootListed` then tells whether `start` was listed.
NamingWalkResult WalkNamingFrom(CNamingBrowser& browser, CMessageSink& sink, const NamingPath& start,
                                int startDepth, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stop,
                                const NamingListed& listed,
                                const NamingListed& partial = {}, int window = NamingWalkWindow());
