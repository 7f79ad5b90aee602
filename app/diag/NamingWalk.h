#pragma once

#include "NamingBrowser.h"

#include <chrono>
#include <functional>
#include <optional>

// The walk of the naming service that keeps the tree in step: it makes every remote call,
// so it may run on a thread of its own; what it finds goes out through the callbacks as
// plain values, to be applied to the tree where the tree lives (CNamingTree).

// Deeper paths are not walked; a naming graph without context identities could otherwise
// recurse without end.
constexpr int kMaxNamingDepth = 64;

// The bound of one whole walk, the window's and the check's, on top of each call's own
// bound: a site too large or too slow to walk within it is said to be so.
constexpr std::chrono::seconds kNamingWalkBound{60};

// The most remote calls a walk keeps in flight at once: ZP_NSWINDOW, kMaxNamingWindow by
// default, read once per process; 1 makes one call at a time. A value that is not a whole
// number from 1 to kMaxNamingWindow gives the default. Below it the window adapts to the
// link (CNamingServiceBrowser::CallWindow), and it passes 1,024 only where the walk's
// quickest answer takes over 10 ms: over a link of 300 ms, 5,000 server checks of two
// round trips each took ten round trips at 1,024, three at 4,096, for some 4 MB more held
// meanwhile (a request, a reference and a reply a call).
constexpr int kDefaultNamingWindow = 4096;
constexpr int kMaxNamingWindow = 4096;
int NamingWalkWindow();

struct NamingWalkResult {
  bool rootListed = false;
  bool complete = true;  // false: the deadline or a stop cut the walk short
  int contexts = 0;      // listed, in part for the one whose listing was cut
  int servers = 0;
  int deadServers = 0;
  int deadContexts = 0;  // context bindings whose object failed (NamingListing::deadContext)
  int unlisted = 0;      // contexts found but not listed because the walk was cut
  // What ended the listing of the walk's first context, when a failure did.
  std::optional<NamingFailureKind> rootFailure;
};

using NamingListed = std::function<void(const NamingPath&, const NamingListing&)>;

// Lists the naming service from the root down, calling `listed` for every context listed,
// depth first, parents before children, in the order one call at a time gives, and
// `partial` with each batch of a large context. This is the one place that knows the walk's
// order. With a browser that ListsSideBySide(), sibling contexts and their bindings are
// listed side by side, each context as soon as its parent's listing has found it, within
// the browser's call window (`window` its bound) and as many listings at once as the
// browser says its link holds (CNamingBrowser::ListingsAtOnce); what each listing says in the panes is
// held and passed on with the listing, so that the panes, too, read as one call at a time.
// Stops before the next remote call (a context, a batch, a server check) once `deadline`
// has passed or `stop()` says so; waits still out are given up then, and a context whose
// listing was cut is passed on with the outcome Cut. The error lines of listings not passed
// on (after a stop) are said all the same, after the rest: the browser says each failure
// once while it lasts, and took them as said.
//
// Each context is listed once per walk: a context met again (a cycle, or a context bound
// under two names) is not listed again and no call is made for it past reaching it; it is
// passed on Complete and empty, with `metAgain` and where it was listed (the first in
// depth-first order; or one after it that was being listed already, side by side, when this
// one was reached: a context is never listed twice in one walk). One at the depth limit is passed on empty too. A context that cannot
// be listed is not passed on: what is known of it stays; but for one whose bound object
// failed (`deadContext`), which is passed on NotListed, so that it shows as dead. When the deadline cuts the walk
// short, a status line says so, and how many of the contexts found were not listed.
NamingWalkResult WalkNaming(CNamingBrowser& browser, const NamingSink& sink,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& stop,
                            const NamingListed& listed,
                            const NamingListed& partial = {}, int window = NamingWalkWindow());

// The same walk from the context at `start` down, that context counted at depth
// `startDepth`; `rootListed` then tells whether `start` was listed.
NamingWalkResult WalkNamingFrom(CNamingBrowser& browser, const NamingSink& sink, const NamingPath& start,
                                int startDepth, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stop,
                                const NamingListed& listed,
                                const NamingListed& partial = {}, int window = NamingWalkWindow());
