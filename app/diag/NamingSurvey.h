#pragma once

#include "NamingBrowser.h"
#include "NamingWalk.h"
#include "VarnexContext.h"

#include <chrono>

// The naming job the window's poller and the check share: one walk of the naming service
// under its bound, and what its listings prove of kor/varnex4, the part the servers bind
// under. It runs on the thread that owns the browser and hands back facts; each caller
// words them (NamingPoll.h for the window, the check's own naming line).

struct NamingSurveyRequest {
  NamingPath start;  // where the walk begins: the root (the window), kor/varnex4 (the check)
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> stop;  // as WalkNaming's; none: only the deadline
  NamingListed listed;         // as WalkNaming's
  NamingListed partial;        // as WalkNaming's
};

struct NamingSurvey {
  NamingWalkResult walk;
  double seconds = 0.0;  // what the walk took
  NamingListing start;   // the start's own listing, as passed on (NotListed when it was not)
  // What the listings proved of kor/varnex4. A walk that could not list its start, because
  // the start (or a context above it) may not be there, lists the contexts above it too,
  // within the same deadline: a walk that did not reach kor/varnex4 does not know which
  // part of it is missing.
  CVarnexContext varnex;
};

NamingSurvey SurveyNaming(CNamingBrowser& browser, const NamingSink& sink, const NamingSurveyRequest& request);
