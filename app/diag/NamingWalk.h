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
// contexts found were not listed.
NamingWalkResult WalkNaming(CNamingBrowser& browser, CMessageSink& sink,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& stop,
                            const NamingListed& listed,
                            const NamingListed& partial = {});

// The same walk from the context at `start` down, that context counted at depth
// `startDepth`; `rootListed` then tells whether `start` was listed.
NamingWalkResult WalkNamingFrom(CNamingBrowser& browser, CMessageSink& sink, const NamingPath& start,
                                int startDepth, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stop,
                                const NamingListed& listed,
                                const NamingListed& partial = {});
